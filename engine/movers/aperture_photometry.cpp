/*
 * Measures the sky-subtracted flux in a circle about a sub-pixel position. One pass over a square
 * window around the rounded centre sorts pixels into aperture pixels, each weighted by how much of
 * it lies in the circle, and sky-annulus pixels. sigma_clip over the annulus gives the sky level,
 * its scatter and the number of pixels kept. Any failed check returns the default result, with NaN
 * values and ok false.
 */
#include "movers/aperture_photometry.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "detect/detect.h"

namespace orvane {

ApertureFlux aperture_photometry(const Image& image, double x, double y, double radius, double gain) {
    ApertureFlux out;
    const int64_t w = image.width, h = image.height;
    // A pixel count that matches w * h keeps every index j * w + i inside the pixel vector.
    if (w <= 0 || h <= 0 || image.pixels.size() != static_cast<size_t>(w * h)) return out;
    if (!std::isfinite(x) || !std::isfinite(y) || !(radius > 0.0) || radius > 1000.0) return out;
    // Bounding the centre keeps lround and the window bounds well inside int64 range.
    if (x < -1e6 || y < -1e6 || x > 1e6 + w || y > 1e6 + h) return out;

    const int64_t cx = std::lround(x), cy = std::lround(y);
    // The half-width reaches the outer sky radius; for example, radius 4 gives half 12 and a 25 x
    // 25 window.
    const int64_t half = static_cast<int64_t>(std::ceil(radius + 8.0));
    const double sky_in = radius + 3.0, sky_out = radius + 8.0, reach = radius + 1.0;
    std::vector<double> sky;
    struct Weighted {
        double value, weight;
    };
    std::vector<Weighted> aperture;
    for (int64_t j = cy - half; j <= cy + half; ++j) {
        for (int64_t i = cx - half; i <= cx + half; ++i) {
            const double d = std::hypot(i - x, j - y);
            const bool inside = i >= 0 && j >= 0 && i < w && j < h;
            // Sub-samples sit at most 0.4 px from a pixel centre on each axis, so a pixel whose
            // centre lies beyond radius + 1 cannot touch the circle.
            if (d <= reach) {
                int in = 0;
                // There are 25 sub-samples at offsets -0.4 to 0.4 px; with 13 inside, the weight
                // is 13 / 25 = 0.52.
                for (int b = -2; b <= 2; ++b)
                    for (int a = -2; a <= 2; ++a)
                        in += std::hypot(i + 0.2 * a - x, j + 0.2 * b - y) <= radius ? 1 : 0;
                if (in == 0) continue;
                // Even a partly covered pixel off the image makes the whole measurement fail.
                if (!inside) return out;  // part of the aperture is off the image
                aperture.push_back({static_cast<double>(image.pixels[static_cast<size_t>(j * w + i)]), in / 25.0});
            } else if (inside && d >= sky_in && d <= sky_out) {
                sky.push_back(image.pixels[static_cast<size_t>(j * w + i)]);
            }
        }
    }
    if (sky.size() < 10) return out;
    const ClipResult clip = sigma_clip(sky, 3.0, 10);
    if (!std::isfinite(clip.center)) return out;
    double flux = 0.0, area = 0.0;
    for (const Weighted& p : aperture) {
        flux += (p.value - clip.center) * p.weight;
        area += p.weight;
    }
    // Negative flux adds no Poisson term.
    const double source = std::max(flux, 0.0) / (gain > 0.0 ? gain : 1.0);
    // This adds sky noise over the aperture (area x sigma²), the sky-level uncertainty (area² x
    // sigma² / count) and the source term; area 50, count 200 and sigma 10 give 1.25 x 50 x 100 =
    // 6250 plus the source term.
    const double var = (area / std::max(clip.count, 1) + 1.0) * area * clip.sigma * clip.sigma + source;
    const double err = std::sqrt(var);
    if (!(err > 0.0) || !std::isfinite(err) || !std::isfinite(flux)) return out;
    out.flux = flux;
    out.error = err;
    out.ok = true;
    return out;
}

}  // namespace orvane
