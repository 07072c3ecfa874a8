// Fits the Earth–Moon barycentre table of the engine to ERFA, the IAU's reference routines:
// eraEpv00 for the heliocentric Earth and eraMoon98 for the geocentric Moon, combined with
// the Moon's share of the Earth–Moon mass (mass ratio 81.30056) into the barycentre.
//
// Build-time tool only: the engine carries the fitted integers, never ERFA itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::ephem {

// Heliocentric Earth–Moon barycentre at a TT Julian date from ERFA; AU, equatorial J2000.
std::array<double, 3> erfa_barycentre(double tt);

// Heliocentric position of the Earth's centre at a TT Julian date from ERFA; AU.
std::array<double, 3> erfa_earth(double tt);

using Segment = std::array<int64_t, 36>;

// Chebyshev coefficients of one 32-day segment (12 per axis, units of 1e-11 AU), by
// interpolation at the 12 Chebyshev nodes of the segment.
Segment fit_segment(int segment);

// Every segment of the table.
std::vector<Segment> fit_table();

// C++ source that defines orvane::kEarthMoonTable with the given segments.
std::string table_source(const std::vector<Segment>& table);

}  // namespace orvane::ephem
