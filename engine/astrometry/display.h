// Display stretch and histogram of a frame: 16-bit pixels to 8-bit grey RGBA between two
// percentiles, on a linear, square-root or logarithmic curve, and the histogram of the
// pixel values between the 0.1 and 99.9 percentiles.
//
// The pixels are put in ascending order by counting each of the 65536 possible values
// (a counting sort: the same order as sorting a copy, in one pass and 512 KB); each call
// counts once and keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

// The pixels of a frame in ascending order, held as the count of each 16-bit value.
class SortedPixels {
public:
    explicit SortedPixels(const std::vector<uint16_t>& pixels);
    size_t size() const { return n_; }
    // The value at position k of the ascending order (k < size()).
    uint16_t at(size_t k) const;
    // Number of pixels whose value is v.
    uint64_t count(uint16_t v) const { return static_cast<uint64_t>(count_[v]); }

private:
    std::vector<uint64_t> count_;       // pixels per value
    std::vector<uint64_t> cumulative_;  // pixels with value <= v
    size_t n_ = 0;
};

// Percentile p (percent; below 0 or NaN counts as 0, above 100 as 100) of n ascending values: position c = p / 100 (n - 1), interpolated linearly between the values
// at floor(c) and floor(c) + 1 (the value at floor(c) when that is the last). 0 when empty.
double pixel_percentile(const SortedPixels& sorted, double p);
double pixel_percentile(const std::vector<uint16_t>& pixels, double p);

// Display curves: 1 square root, 2 logarithmic (log10(1000 t + 1) / 3), anything else linear.
enum DisplayStretch : int { StretchLinear = 0, StretchSquareRoot = 1, StretchLog = 2 };

// Grey level 0...255 of a pixel value v between lo and hi (hi > lo): t = (v - lo) / (hi - lo)
// clamped to [0, 1], the curve, then 255 t (255 (1 - t) when inverted) to the nearest integer.
uint8_t display_level(double v, double lo, double hi, int stretch, bool invert);

// Fills rgba (4 bytes per pixel, row order; `pixels.size()` pixels) with grey levels between
// the low_pct and high_pct percentiles (hi = lo + 1 when hi <= lo), alpha 255.
void render_display(const std::vector<uint16_t>& pixels, double low_pct, double high_pct,
                    int stretch, bool invert, uint8_t* rgba);

// Counts the pixel values v with lo <= v <= hi into `bins` bins (lo, hi the 0.1 and 99.9
// percentiles, hi = lo + 1 when hi <= lo): bin floor((v - lo) / (hi - lo) bins), the last bin
// for v = hi. Writes (lo, hi) into range[0], range[1] when range is given. False, writing
// nothing, when bins < 1, counts is null or there are no pixels.
bool display_histogram(const std::vector<uint16_t>& pixels, int bins, double* counts,
                       double* range);

}  // namespace orvane
