/*
 * Evaluates a position from kEarthMoonTable by Chebyshev series and adds a short series for a
 * geocentric Moon vector, both taking a TT Julian date. earth_moon_barycentre turns the date into
 * a segment index and a scaled time in [-1, 1], and ephemeris_segment_position sums the three axis
 * series of that segment. earth_heliocentric subtracts kMoonMassShare times the Moon vector from
 * the table position.
 */
#include "ident/earth_ephemeris.h"

#include <cmath>
#include <limits>

#include "session/constants.h"

namespace orvane {

namespace {

// Clenshaw sum of c[0] T0(s) + ... + c[11] T11(s), coefficients in table units.
double chebyshev(const int64_t* c, double s) {
    double b1 = 0.0, b2 = 0.0;
    for (int k = kEphemTerms - 1; k >= 1; --k) {
        // b1 and b2 carry the two previous Clenshaw terms, so the whole sum needs one pass from
        // the highest coefficient down.
        const double b0 = static_cast<double>(c[k]) + 2.0 * s * b1 - b2;
        b2 = b1;
        b1 = b0;
    }
    // The last step uses s * b1 instead of 2 s * b1, as the T0 term of the Clenshaw recurrence
    // requires.
    return static_cast<double>(c[0]) + s * b1 - b2;
}

}  // namespace

Vec3 ephemeris_segment_position(int segment, double s) {
    // A segment row holds three consecutive blocks of kEphemTerms coefficients, one per axis, and
    // segment must be a valid row, which earth_moon_barycentre keeps by clamping.
    const int64_t* c = kEarthMoonTable[segment];
    return {chebyshev(c, s) * kEphemUnitAU, chebyshev(c + kEphemTerms, s) * kEphemUnitAU,
            chebyshev(c + 2 * kEphemTerms, s) * kEphemUnitAU};
}

Vec3 earth_moon_barycentre(double tt) {
    const double d = tt - kEphemStartTT;
    // A non-finite time yields a NaN vector rather than an index into the table.
    if (!std::isfinite(d)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan};
    }
    const double m = std::floor(d / kEphemSegmentDays);
    int segment;
    double tau;
    // Times past the end use the last segment and times before the start use segment 0, so tau
    // leaves [0, kEphemSegmentDays] and s leaves [-1, 1].
    if (m >= kEphemSegments - 1) {
        segment = kEphemSegments - 1;
        tau = d - segment * kEphemSegmentDays;
    } else if (m < 1) {
        segment = 0;
        tau = d;
    } else {
        segment = static_cast<int>(m);
        tau = d - kEphemSegmentDays * m;
    }
    // Maps tau from [0, kEphemSegmentDays] to s in [-1, 1]: half a segment gives s = 0.
    return ephemeris_segment_position(segment, 2.0 * tau / kEphemSegmentDays - 1.0);
}

Vec3 moon_geocentric(double tt) {
    // Days from the J2000.0 epoch; each angle is a mean value growing linearly in degrees per day,
    // with three longitude terms and one latitude term.
    const double days = tt - 2451545.0;
    const double mean_anomaly = (134.963 + 13.064993 * days) * kDegToRad;
    const double elongation = (297.85 + 12.190749 * days) * kDegToRad;
    const double mean_longitude = 218.316 + 13.176396 * days;
    const double latitude_argument = (93.272 + 13.22935 * days) * kDegToRad;
    const double lon = (mean_longitude + 6.289 * std::sin(mean_anomaly) +
                        1.274 * std::sin(2.0 * elongation - mean_anomaly) +
                        0.658 * std::sin(2.0 * elongation)) *
                       kDegToRad;
    const double lat = 5.128 * std::sin(latitude_argument) * kDegToRad;
    // The distance series is in km and becomes AU through kAUkm, matching the table's units after
    // kEphemUnitAU.
    const double distance = (385001.0 - 20905.0 * std::cos(mean_anomaly)) / kAUkm;
    return ecliptic_to_equatorial(distance * std::cos(lat) * std::cos(lon),
                                  distance * std::cos(lat) * std::sin(lon),
                                  distance * std::sin(lat));
}

Vec3 earth_heliocentric(double tt) {
    const Vec3 b = earth_moon_barycentre(tt);
    const Vec3 moon = moon_geocentric(tt);
    return b - kMoonMassShare * moon;
}

}  // namespace orvane
