/*
 * Maps 16-bit frame pixels to 8-bit grey RGBA and to a histogram of values, both scaled between
 * two percentiles. SortedPixels replaces a sorted copy with a count per value and its running sum,
 * so at(k) is a binary search and pixel_percentile interpolates between two such look-ups.
 * display_range turns two percentiles into the lo/hi pair that render_display and
 * display_histogram share. Each public call builds its own SortedPixels and keeps nothing.
 */
#include "astrometry/display.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane {

namespace {

// Number of possible uint16_t values, so any pixel value indexes count_, cumulative_ and the grey
// level table directly.
constexpr size_t kValues = 65536;

// (lo, hi) of a percentile pair, hi raised to lo + 1 when it does not exceed lo.
void display_range(const SortedPixels& sorted, double low_pct, double high_pct, double& lo,
                   double& hi) {
    lo = pixel_percentile(sorted, low_pct);
    hi = pixel_percentile(sorted, high_pct);
    // Keeps hi - lo positive for the divisions in display_level and display_histogram. Example: a
    // flat frame whose two percentiles are both 500 gives lo 500, hi 501.
    if (!(hi > lo)) hi = lo + 1.0;
}

}  // namespace

SortedPixels::SortedPixels(const std::vector<uint16_t>& pixels)
    : count_(kValues, 0), cumulative_(kValues, 0), n_(pixels.size()) {
    for (uint16_t v : pixels) ++count_[v];
    uint64_t sum = 0;
    for (size_t v = 0; v < kValues; ++v) {
        sum += count_[v];
        cumulative_[v] = sum;
    }
}

uint16_t SortedPixels::at(size_t k) const {
    // The first value whose cumulative count passes k.
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(),
                                     static_cast<uint64_t>(k));
    // upper_bound gives the first v with more than k pixels at or below it. Example: pixels {3, 3,
    // 7} have cumulative 2 for 3...6 and 3 from 7 on, so at(1) = 3 and at(2) = 7. A k >= size()
    // finds no entry and is clamped to 65535.
    return static_cast<uint16_t>(std::min<ptrdiff_t>(it - cumulative_.begin(), kValues - 1));
}

double pixel_percentile(const SortedPixels& sorted, double p) {
    const size_t n = sorted.size();
    if (n == 0) return 0.0;
    if (!(p > 0.0)) p = 0.0;
    if (p > 100.0) p = 100.0;
    // Example: n = 5 and p = 90 give c = 3.6, so the result is at(3) + 0.6 (at(4) - at(3)). p =
    // 100 gives i = 4, which the next check returns as is.
    const double c = p / 100.0 * static_cast<double>(n - 1);
    const size_t i = static_cast<size_t>(std::floor(c));
    const double f = c - static_cast<double>(i);
    const double v0 = sorted.at(i);
    if (i + 1 >= n) return v0;
    return v0 * (1.0 - f) + static_cast<double>(sorted.at(i + 1)) * f;
}

double pixel_percentile(const std::vector<uint16_t>& pixels, double p) {
    return pixel_percentile(SortedPixels(pixels), p);
}

uint8_t display_level(double v, double lo, double hi, int stretch, bool invert) {
    double t = (v - lo) / (hi - lo);
    t = std::clamp(t, 0.0, 1.0);
    if (stretch == StretchSquareRoot)
        t = std::sqrt(t);
    else if (stretch == StretchLog)
        t = std::log10(1000.0 * t + 1.0) / 3.0;
    const double g = 255.0 * (invert ? 1.0 - t : t);
    return static_cast<uint8_t>(std::clamp(std::lround(g), 0L, 255L));
}

void render_display(const std::vector<uint16_t>& pixels, double low_pct, double high_pct,
                    int stretch, bool invert, uint8_t* rgba) {
    if (!rgba || pixels.empty()) return;
    const SortedPixels sorted(pixels);
    double lo, hi;
    display_range(sorted, low_pct, high_pct, lo, hi);
    // One grey level per possible value, then one look-up per pixel.
    uint8_t level[kValues];
    for (size_t v = 0; v < kValues; ++v)
        level[v] = display_level(static_cast<double>(v), lo, hi, stretch, invert);
    const size_t n = pixels.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t g = level[pixels[i]];
        const uint8_t px[4] = {g, g, g, 255};
        std::memcpy(rgba + 4 * i, px, 4);
    }
}

bool display_histogram(const std::vector<uint16_t>& pixels, int bins, double* counts,
                       double* range) {
    if (bins < 1 || !counts || pixels.empty()) return false;
    const SortedPixels sorted(pixels);
    double lo, hi;
    display_range(sorted, 0.1, 99.9, lo, hi);
    std::fill(counts, counts + bins, 0.0);
    // Every pixel of one value falls into the same bin: count values, not pixels.
    const size_t first = static_cast<size_t>(std::max(0.0, std::ceil(lo)));
    const size_t last = static_cast<size_t>(std::min(static_cast<double>(kValues - 1), std::floor(hi)));
    for (size_t v = first; v <= last && v < kValues; ++v) {
        const uint64_t c = sorted.count(static_cast<uint16_t>(v));
        if (c == 0) continue;
        const double u = (static_cast<double>(v) - lo) / (hi - lo) * bins;
        // u reaches bins only for v = hi, which min puts in the last bin. Example: lo 100, hi 200,
        // bins 10: v 150 gives u 5, bin 5; v 200 gives u 10, bin 9.
        const int b = std::min(static_cast<int>(std::floor(u)), bins - 1);
        counts[b] += static_cast<double>(c);
    }
    if (range) {
        range[0] = lo;
        range[1] = hi;
    }
    return true;
}

}  // namespace orvane
