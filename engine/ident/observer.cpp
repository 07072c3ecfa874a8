/*
 * Gives the observer's heliocentric position in J2000 axes at a UTC instant. site_from_settings
 * reads the three site settings. observer_state converts UTC to TT, takes the Earth's heliocentric
 * position at TT from the ephemeris, and adds the site's geocentric offset. site_offset puts the
 * site on the WGS84 ellipsoid at the sidereal angle, which is computed from UTC, then precesses
 * that point from the equator of date to J2000 using TT.
 */
#include "ident/observer.h"

#include <cmath>

#include "ident/time_scales.h"
#include "session/constants.h"
#include "session/settings.h"

namespace orvane {

namespace {

constexpr double kWgs84RadiusKm = 6378.137;
constexpr double kWgs84E2 = 0.0066943799901413165;  // first eccentricity squared
// Scaling the polar component by 1 - e^2 keeps the z coordinate on the flattened ellipsoid rather
// than on a sphere.
constexpr double kWgs84OneMinusE2 = 0.9933056200098587;

// r' = R3(angle) r (rotation of the axes about z).
Vec3 rotate_z(double angle, const Vec3& r) {
    const double c = std::cos(angle), s = std::sin(angle);
    // These rotate the axes, not the vector, so a positive angle turns the point the opposite way.
    return {c * r.x + s * r.y, -s * r.x + c * r.y, r.z};
}

// r' = R2(angle) r (rotation of the axes about y).
Vec3 rotate_y(double angle, const Vec3& r) {
    const double c = std::cos(angle), s = std::sin(angle);
    return {c * r.x - s * r.z, r.y, s * r.x + c * r.z};
}

}  // namespace

Site site_from_settings(const Settings& settings) {
    Site s;
    s.west_longitude = setting_number(settings, "longitude");
    s.latitude = setting_number(settings, "latitude");
    s.altitude_m = setting_number(settings, "altitude_m");
    return s;
}

double greenwich_sidereal_degrees(double jd_utc) {
    const double d = jd_utc - 2451545.0;
    const double t = d / 36525.0;
    // Mean sidereal polynomial in days d and Julian centuries t since JD 2451545.0.
    double theta = 280.46061837 + 360.98564736629 * d + 0.000387933 * t * t - t * t * t / 38710000.0;
    // fmod keeps the sign of a date before the epoch, so a result of -30 is brought up to 330.
    theta = std::fmod(theta, 360.0);
    if (theta < 0.0) theta += 360.0;
    return theta;
}

Vec3 site_offset(const Site& site, double jd_utc, double tt) {
    // Only longitude and latitude decide this, so an altitude alone still leaves the observer at
    // the geocentre.
    if (site.geocentric()) return {};
    // West longitude is subtracted: with GMST 100 degrees and a site 70 degrees west, the local
    // angle is 30 degrees.
    const double local = (greenwich_sidereal_degrees(jd_utc) - site.west_longitude) * kDegToRad;
    const double phi = site.latitude * kDegToRad;
    const double sin_phi = std::sin(phi);
    // n is the ellipsoid's radius of curvature in the prime vertical at this latitude.
    const double n = kWgs84RadiusKm / std::sqrt(1.0 - kWgs84E2 * sin_phi * sin_phi);
    const double h = site.altitude_m / 1000.0;
    const Vec3 of_date{(n + h) * std::cos(phi) * std::cos(local),
                       (n + h) * std::cos(phi) * std::sin(local),
                       (n * kWgs84OneMinusE2 + h) * sin_phi};

    // IAU 1976 precession P = R3(-z) R2(theta) R3(-zeta) takes J2000 to the equator of date;
    // its transpose R3(zeta) R2(-theta) R3(z) takes the site back to J2000.
    const double t = (tt - 2451545.0) / 36525.0;
    const double zeta = (2306.2181 * t + 0.30188 * t * t + 0.017998 * t * t * t) / kArcsecPerRadian;
    const double z = (2306.2181 * t + 1.09468 * t * t + 0.018203 * t * t * t) / kArcsecPerRadian;
    const double theta = (2004.3109 * t - 0.42665 * t * t - 0.041833 * t * t * t) / kArcsecPerRadian;
    // The innermost rotation is applied first: R3(z), then R2(-theta), then R3(zeta).
    const Vec3 j2000 = rotate_z(zeta, rotate_y(-theta, rotate_z(z, of_date)));
    // Kilometres to AU, to match the Earth vector it is added to.
    return {j2000.x / kAUkm, j2000.y / kAUkm, j2000.z / kAUkm};
}

ObserverState observer_state(const Site& site, double jd_utc) {
    ObserverState o;
    o.tt = utc_to_tt(jd_utc);
    const Vec3 earth = earth_heliocentric(o.tt);
    const Vec3 offset = site_offset(site, jd_utc, o.tt);
    o.x = earth.x + offset.x;
    o.y = earth.y + offset.y;
    o.z = earth.z + offset.z;
    return o;
}

ObserverState observer_state(const Settings& settings, double jd_utc) {
    return observer_state(site_from_settings(settings), jd_utc);
}

}  // namespace orvane
