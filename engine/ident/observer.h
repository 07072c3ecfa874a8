// Where the observer is: Terrestrial Time and heliocentric position of the observing site.
//
// The site comes from the settings `longitude` (degrees, positive toward west), `latitude`
// (degrees, geodetic) and `altitude_m` (metres above the WGS84 ellipsoid). With longitude and
// latitude both 0 the observer sits at the Earth's centre.
#pragma once

#include "ident/earth_ephemeris.h"
#include "session/session.h"

namespace orvane {

// One evaluation: TT Julian date of the instant and the observer's heliocentric position,
// equatorial J2000 axes, AU.
struct ObserverState {
    double tt = 0.0;
    double x = 0.0, y = 0.0, z = 0.0;
};

// A geographic site (longitude positive toward west, degrees; latitude degrees; metres).
struct Site {
    double west_longitude = 0.0;
    double latitude = 0.0;
    double altitude_m = 0.0;
    bool geocentric() const { return west_longitude == 0.0 && latitude == 0.0; }
};

Site site_from_settings(const Settings& settings);

// Greenwich mean sidereal angle in degrees [0, 360) of a UTC Julian date (UTC taken as UT1).
double greenwich_sidereal_degrees(double jd_utc);

// The site's offset from the geocentre in equatorial J2000 axes, AU: WGS84 position on the
// equator of date, carried to J2000 by the IAU 1976 precession. Zero for a geocentric site.
Vec3 site_offset(const Site& site, double jd_utc, double tt);

// Observer state at a UTC Julian date. No allocation; every input gives a result.
ObserverState observer_state(const Site& site, double jd_utc);
ObserverState observer_state(const Settings& settings, double jd_utc);

}  // namespace orvane
