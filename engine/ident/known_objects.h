// Offline identification: the known objects of the orbit list near a sky position at an
// instant, with their apparent place, magnitude and motion, and their JSON text.
#pragma once

#include <string>
#include <vector>

#include "ident/observer.h"
#include "ident/orbit.h"
#include "session/session.h"

namespace orvane {

// One known object found in a field.
struct OrbitHit {
    Orbit orbit;
    double ra = 0.0, dec = 0.0;  // apparent topocentric place, J2000 axes, degrees
    double vmag = 0.0;
    double delta = 0.0;          // from the observer, AU
    double r = 0.0;              // from the Sun, AU
    double sep = 0.0;            // from the search centre, degrees
    double rate = 0.0;           // arcsec per minute
    double pa = 0.0;             // position angle of the motion, degrees east of north
    double x = kNaN, y = kNaN;   // pixel position (frame search only)
};

// Angle between two sky positions (degrees in, degrees out): acos of the clamped cosine.
double angular_separation(double ra1, double dec1, double ra2, double dec2);

// Instants the Earth ephemeris covers (UTC Julian dates, a day of margin at each end). Outside
// them the observer's position is an extrapolation far from the truth, and no object is named.
bool ephemeris_covers(double jd_utc);

// Every orbit within `radius` degrees of (ra, dec) at the UTC Julian date, with V <= vmax,
// in the order of the list.
std::vector<OrbitHit> field_search(const OrbitList& list, const Site& site, double jd_utc,
                                   double ra, double dec, double radius, double vmax);

// Field search without a magnitude limit, nearest first.
std::vector<OrbitHit> identify_position(const OrbitList& list, const Site& site, double jd_utc,
                                        double ra, double dec, double radius);

// The objects on a solved frame at its mid-exposure time, brightest first, with their pixel
// positions (those more than 5 pixels off the image are dropped).
std::vector<OrbitHit> identify_frame(const OrbitList& list, const Site& site, const Frame& frame,
                                     double vmax);

// The catalogue number of an asteroid: "(433) Eros" gives 433, the packed "A0001" 100001;
// 0 for a comet or when there is none.
long long orbit_number(const Orbit& o);

// The JSON array of the hits; pixel positions only for a frame search.
std::string hits_json(const std::vector<OrbitHit>& hits, bool with_pixels);

}  // namespace orvane
