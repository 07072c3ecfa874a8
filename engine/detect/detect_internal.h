// Internal helpers of the detection files.
#pragma once

#include <cstdint>
#include <vector>

#include "detect/detect.h"

namespace orvane::detail {

// An image the detection can work on: larger than 7 x 7 pixels, with all its pixels.
inline bool image_usable(const Image& img) {
    return img.width > 7 && img.height > 7 &&
           img.pixels.size() == static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
}

// Sorts 16-bit values in place (counting passes; `tmp` is scratch space).
void sort_u16(std::vector<uint16_t>& values, std::vector<uint16_t>& tmp);

// sigma_clip (same rules and results) over values already sorted ascending.
ClipResult sigma_clip_sorted(const std::vector<uint16_t>& sorted, double k, int32_t max_iterations);

}  // namespace orvane::detail
