// The Cramer-Rao limit of the position of a point source with a pixel-integrated Gaussian
// PSF on a flat sky, for the model fitter's tests and figures.
#pragma once

#include <cmath>

#include "sim.h"

namespace cramer_rao {

// Pixel-integrated 1-D Gaussian (centre c, width s) over pixel i, and its derivative by c.
inline double cell(double i, double c, double s) {
    const double k = 1.0 / (std::sqrt(2.0) * s);
    return 0.5 * (std::erf((i + 0.5 - c) * k) - std::erf((i - 0.5 - c) * k));
}
inline double cell_d(double i, double c, double s) {
    const double k = 1.0 / (std::sqrt(2.0) * s);
    const double a = (i + 0.5 - c) * k, b = (i - 0.5 - c) * k;
    return -k / std::sqrt(M_PI) * (std::exp(-a * a) - std::exp(-b * b));
}

// Smallest variances of x and y (px^2) any unbiased fit can reach for a source of flux f
// (ADU) at (x, y) with Gaussian width s (px) on a sky of b ADU per pixel, from the pixels of
// the square of half-size g around the source's nearest pixel; flux, position and
// background unknown; the scenario's gain and read noise give the pixel variances.
inline void position_variance(double x, double y, double f, double b, double s, const orvane::sim::Scenario& sc,
                              int g, double& vx, double& vy) {
    double fm[4][4] = {};
    const long cx = std::lround(x), cy = std::lround(y);
    for (long j = cy - g; j <= cy + g; ++j)
        for (long i = cx - g; i <= cx + g; ++i) {
            const double px = cell(i, x, s), py = cell(j, y, s);
            const double mu = b + f * px * py;
            const double var = (mu * sc.gain + sc.read_noise_e * sc.read_noise_e) / (sc.gain * sc.gain);
            const double d[4] = {px * py, -f * cell_d(i, x, s) * py, -f * px * cell_d(j, y, s), 1.0};
            for (int p = 0; p < 4; ++p)
                for (int q = 0; q < 4; ++q) fm[p][q] += d[p] * d[q] / var;
        }
    // Invert the Fisher matrix by Gauss-Jordan elimination (it is positive definite).
    double inv[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int c = 0; c < 4; ++c) {
        const double p = fm[c][c];
        for (int k = 0; k < 4; ++k) {
            fm[c][k] /= p;
            inv[c][k] /= p;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double m = fm[r][c];
            for (int k = 0; k < 4; ++k) {
                fm[r][k] -= m * fm[c][k];
                inv[r][k] -= m * inv[c][k];
            }
        }
    }
    vx = inv[1][1];
    vy = inv[2][2];
}

}  // namespace cramer_rao
