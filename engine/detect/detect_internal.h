// Internal helpers of the detection files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/detect.h"

// Loops over whole image rows are compiled twice on x86-64 with GCC (for AVX2 and for the
// baseline) and the loader picks the one the processor can run. Both do the same IEEE
// arithmetic in the same order (no fused multiply-add), so every result is the same.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_ADDRESS__)
#define ORVANE_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define ORVANE_ROW_LOOP
#endif

namespace orvane::detail {

// An image the detection can work on: larger than 7 x 7 pixels, with all its pixels.
inline bool image_usable(const Image& img) {
    return img.width > 7 && img.height > 7 &&
           img.pixels.size() == static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
}

// Working space of sigma_clip_u16, kept between calls to spare allocations.
struct ClipScratch {
    std::vector<uint32_t> histogram;
    std::vector<uint16_t> sorted;
    std::vector<uint16_t> run_value;
    std::vector<uint32_t> run_first;
};

// sigma_clip (same rules and results) over 16-bit values. `values` may be reordered.
ClipResult sigma_clip_u16(std::vector<uint16_t>& values, double k, int32_t max_iterations,
                          ClipScratch& scratch);

// One-dimensional kernel: 1-2-1 for width <= 0, else a Gaussian of standard deviation width,
// its half-width at most `reach`.
std::vector<double> make_kernel(double width, int32_t reach);

// The pixels whose filtered value exceeds k times the filtered noise (noise x factor): one
// bit each, and for each of them, in row order, its filtered value and whether it is a
// further candidate of its region (significance above k and a strict maximum of the filtered
// values over its 5 x 5 neighbourhood). Filled a row at a time as the filter produces them.
class AbovePixels {
public:
    AbovePixels(int32_t width, int32_t height)
        : W_(width), words_((static_cast<size_t>(width) * static_cast<size_t>(height) + 63) / 64),
          bits_(words_, 0), visited_(words_, 0) {}

    bool above(size_t i) const { return (bits_[i >> 6] >> (i & 63)) & 1u; }
    // Above the threshold and not yet walked; marks it walked.
    bool take(size_t i) {
        const uint64_t m = uint64_t(1) << (i & 63);
        if (!(bits_[i >> 6] & m) || (visited_[i >> 6] & m)) return false;
        visited_[i >> 6] |= m;
        return true;
    }
    // Position of an above pixel among all of them (row order).
    size_t rank(size_t i) const {
        const uint64_t below = bits_[i >> 6] & ((uint64_t(1) << (i & 63)) - 1);
        return before_[i >> 6] + static_cast<size_t>(std::popcount(below));
    }
    float value(size_t i) const { return value_[rank(i)]; }
    bool further_candidate(size_t i) const { return further_[rank(i)] != 0; }

    // Next above pixel not yet walked at or after i, or npos.
    size_t next_unwalked(size_t i) const {
        size_t w = i >> 6;
        if (w >= words_) return npos;
        uint64_t m = bits_[w] & ~visited_[w] & (~uint64_t(0) << (i & 63));
        while (m == 0) {
            if (++w >= words_) return npos;
            m = bits_[w] & ~visited_[w];
        }
        return w * 64 + static_cast<size_t>(std::countr_zero(m));
    }

    // Marks the above pixels of row y (filtered values F, noise N) and returns the rank of
    // its first one.
    size_t add_row(int32_t y, const float* F, const float* N, double k, double factor);

    // Decides the further candidates of row y, whose above pixels start at rank `first`:
    // rows[d] is the filtered row y - 2 + d (null outside the image), N the noise of row y.
    void mark_maxima(int32_t y, size_t first, const float* const rows[5], const float* N,
                     double k, double factor);

    // Counts of above pixels before each word; call once every row is added.
    void finish();

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    // First above pixel in [i, end), or end.
    size_t next_above(size_t i, size_t end) const;

    int32_t W_;
    size_t words_;
    std::vector<uint64_t> bits_, visited_;
    std::vector<size_t> before_;
    std::vector<float> value_;
    std::vector<uint8_t> further_;
};

// Filters the image and marks the pixels above the threshold of k times the filtered noise.
// With `filtered_out` the whole filtered image is kept there as well; otherwise only a ring
// of five filtered rows.
AbovePixels threshold_image(const Image& img, const BackgroundMap& bg,
                            const std::vector<double>& w, double k, double factor,
                            std::vector<float>* filtered_out);

}  // namespace orvane::detail
