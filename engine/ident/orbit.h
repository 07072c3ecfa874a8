// Orbit records read from the Minor Planet Center's files (MPCORB.DAT, COMET.DAT).
//
// Angles in degrees referred to the ecliptic and equinox J2000; distances in AU; dates are TT
// Julian dates. An asteroid carries a, n, an epoch and the mean anomaly there; a comet carries
// q, e and its time of perihelion T.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ident/vec3.h"

namespace orvane {

struct Orbit {
    std::string packed;   // packed designation, trimmed
    std::string name;     // readable designation or name, trimmed
    double H = 99.0;      // absolute magnitude; a comet's total absolute magnitude M1
    double G = 0.15;      // slope parameter; 0.15 for a comet
    double epoch = 0.0;   // osculation epoch (asteroids)
    double M0 = 0.0;      // mean anomaly at the epoch, degrees
    double peri = 0.0;    // argument of perihelion (omega), degrees
    double node = 0.0;    // longitude of the ascending node (Omega), degrees
    double incl = 0.0;    // inclination, degrees
    double e = 0.0;       // eccentricity
    double a = 0.0;       // semi-major axis; for a comet q / (1 - e) when e < 1, else 0
    double q = 0.0;       // perihelion distance
    double T = 0.0;       // time of perihelion (comets only)
    double n = 0.0;       // mean daily motion, degrees per day (asteroids only)
    bool comet = false;
    double M1 = 99.0;     // comet magnitude parameters
    double K1 = 10.0;
};

// Unit vectors of the orbital plane in equatorial J2000 axes: toward perihelion (p) and 90
// degrees ahead of it in the direction of motion (q), and the speed at perihelion (AU per
// day), which no point of the orbit exceeds. Computed once per orbit.
struct OrbitBasis {
    Vec3 p, q;
    double max_speed = 0.0;
};

// Heliocentric positions of every orbit of a list at one TT (x, y, z per orbit, AU), kept
// between field searches: a search at a nearby instant bounds how far each object can have
// moved since and propagates only those that may lie in its field.
struct PositionCache {
    double tt = 0.0;
    bool valid = false;
    std::vector<float> xyz;
};

// What one orbit file gave.
struct OrbitFileCount {
    bool opened = false;
    int64_t kept = 0;     // orbits read
    int64_t skipped = 0;  // lines that are not blank and hold no acceptable orbit
    int64_t header = 0;   // lines of a header section (text up to a line of dashes)
};

// The orbits held by a session, with the plane of each orbit ready for propagation.
struct OrbitList {
    std::vector<Orbit> orbits;
    std::vector<OrbitBasis> bases;  // parallel to orbits
    OrbitFileCount mpcorb;          // what the last load read from each file
    OrbitFileCount comet;
    mutable PositionCache cache;    // filled by the field search
};

}  // namespace orvane
