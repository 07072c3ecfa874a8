/*
 * Evaluates the unit-flux source model at pixel offsets, for one pixel or a whole window.
 * point_value gives the Gaussian, or its mean along a trail segment. pixel_value averages that
 * over a pixel, either by widening the widths or by sampling 3 x 3 points. window_profile does the
 * same for each listed pixel, using separate column and row factors when the shape has no trail.
 */
#include "movers/psf_profile.h"

#include <cmath>

#include "session/constants.h"

namespace orvane {

namespace {

// Unit-flux Gaussian (widths sx, sy), smeared along (ux, uy) over a length `len` when that
// is at least 0.001 px, at the offset (dx, dy); not integrated over the pixel.
double point_value(double sx, double sy, double len, double ux, double uy, double dx, double dy) {
    const double ix2 = 1.0 / (sx * sx), iy2 = 1.0 / (sy * sy);
    const double q = dx * dx * ix2 + dy * dy * iy2;
    const double norm = 1.0 / (kTwoPi * sx * sy);
    // The negated test also sends a NaN length to the plain Gaussian.
    if (!(len >= 0.001)) return std::exp(-0.5 * q) * norm;
    const double a = dx * ix2 * ux + dy * iy2 * uy;
    const double r = ux * ux * ix2 + uy * uy * iy2;
    // The offset is split along the trail: h is the quadratic form without its trail component,
    // and c is the trail coordinate where the Gaussian peaks.
    const double h = q - a * a / r;
    const double c = a / r;
    const double k = std::sqrt(0.5 * r);
    // The erf difference integrates the Gaussian along the segment from -len/2 to +len/2; dividing
    // by len gives its mean.
    const double span = std::erf((0.5 * len - c) * k) - std::erf((-0.5 * len - c) * k);
    return std::exp(-0.5 * h) * norm * std::sqrt(kPi / (2.0 * r)) * span / len;
}

// The same integrated over one pixel: by the variance rule or by 3 x 3 sub-samples.
double pixel_value(double sx, double sy, double len, double ux, double uy, bool integrate,
                   double dx, double dy) {
    if (integrate) {
        // A uniform 1 px box has variance 1/12, so adding it to each sigma squared approximates
        // integration over the pixel.
        return point_value(std::sqrt(sx * sx + 1.0 / 12.0), std::sqrt(sy * sy + 1.0 / 12.0), len, ux,
                           uy, dx, dy);
    }
    constexpr double kThird = 1.0 / 3.0;
    double sum = 0.0;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            sum += point_value(sx, sy, len, ux, uy, dx + i * kThird, dy + j * kThird);
    return sum / 9.0;
}

}  // namespace

double psf_profile(const PsfShape& s, double dx, double dy) {
    return pixel_value(s.sigma_x, s.sigma_y, s.length, s.ux, s.uy, s.pixel_integration, dx, dy);
}

void window_profile(const PixelWindow& w, const PsfShape& s, double x, double y, std::vector<double>& out) {
    const size_t n = w.ix.size();
    out.resize(n);
    // A trail couples x and y, so each pixel goes through psf_profile.
    if (s.length >= 0.001) {
        for (size_t i = 0; i < n; ++i)
            out[i] = psf_profile(s, w.x_lo + w.ix[i] - x, w.y_lo + w.iy[i] - y);
        return;
    }
    double sx = s.sigma_x, sy = s.sigma_y;
    if (s.pixel_integration) {
        sx = std::sqrt(sx * sx + 1.0 / 12.0);
        sy = std::sqrt(sy * sy + 1.0 / 12.0);
    }
    const int taps = s.pixel_integration ? 1 : 3;
    auto factors = [&](double lo, int count, double centre, double sigma) {
        std::vector<double> f(static_cast<size_t>(count));
        const double k = -0.5 / (sigma * sigma);
        for (int i = 0; i < count; ++i) {
            const double d = lo + i - centre;
            double sum = 0.0;
            for (int t = 0; t < taps; ++t) {
                // The taps at d - 1/3, d and d + 1/3 match pixel_value's sub-samples; their
                // product over x and y equals the 3 x 3 mean.
                const double e = taps == 1 ? d : d + (t - 1) / 3.0;
                sum += std::exp(k * e * e);
            }
            f[static_cast<size_t>(i)] = sum / taps;
        }
        return f;
    };
    const std::vector<double> fx = factors(w.x_lo, w.nx, x, sx), fy = factors(w.y_lo, w.ny, y, sy);
    // For sigma 1 and no integration, norm is 1 / (2 pi), about 0.159.
    const double norm = 1.0 / (kTwoPi * sx * sy);
    for (size_t i = 0; i < n; ++i)
        out[i] = norm * fx[static_cast<size_t>(w.ix[i])] * fy[static_cast<size_t>(w.iy[i])];
}

}  // namespace orvane
