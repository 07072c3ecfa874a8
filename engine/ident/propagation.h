// Two-body motion of an orbit and its apparent place for an observer.
//
// Heliocentric positions are equatorial J2000 axes in AU at a TT Julian date. The Gaussian
// constant k = 0.01720209895 sets the comets' motion; asteroids move by their mean daily motion
// n. No perturbations, nutation or aberration are applied; the light time is iterated three
// times.
#pragma once

#include "ident/observer.h"
#include "ident/orbit.h"
#include "ident/vec3.h"

namespace orvane {

OrbitBasis orbit_basis(const Orbit& o);

// Position in the orbital plane (x toward perihelion), AU, at TT Julian date `tt`.
void in_plane_position(const Orbit& o, double tt, double& x, double& y);

// Heliocentric position, equatorial J2000, AU.
Vec3 heliocentric_position(const Orbit& o, const OrbitBasis& basis, double tt);
inline Vec3 heliocentric_position(const Orbit& o, double tt) {
    return heliocentric_position(o, orbit_basis(o), tt);
}

// Apparent place: RA in [0, 360) and Dec in degrees, V magnitude, distances from the observer
// (delta) and from the Sun (r) in AU. Not finite when the orbit cannot be placed.
struct ApparentPlace {
    double ra = 0.0, dec = 0.0, vmag = 0.0, delta = 0.0, r = 0.0;
};

ApparentPlace apparent_place(const Orbit& o, const OrbitBasis& basis, const ObserverState& obs);

}  // namespace orvane
