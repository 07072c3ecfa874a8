// Small helpers shared by the accuracy-figure programs of the mover stages.
#pragma once

#include <cmath>
#include <vector>

#include "sim.h"

namespace figures {

// Magnitude of a source with the given single-frame SNR (sim::expected_snr, its trail
// included) in one exposure of the scenario.
inline double mag_for_snr(const orvane::sim::Scenario& sc, double snr, double trail_px) {
    double lo = 5.0, hi = 30.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (orvane::sim::expected_snr(sc, mid, trail_px) > snr ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// Sample standard deviation (NaN for fewer than two values).
inline double sd(const std::vector<double>& v) {
    if (v.size() < 2) return NAN;
    double m = 0, s = 0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size() - 1));
}

}  // namespace figures
