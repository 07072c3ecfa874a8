// Internal helpers of the detection files.
#pragma once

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

}  // namespace orvane::detail
