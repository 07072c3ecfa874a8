// Internal helpers of the detection files.
#pragma once

#include <cstdint>
#include <vector>

#include "detect/detect.h"

namespace orvane::detail {

// Sorts 16-bit values in place (counting passes; `tmp` is scratch space).
void sort_u16(std::vector<uint16_t>& values, std::vector<uint16_t>& tmp);

// sigma_clip (same rules and results) over values already sorted ascending.
ClipResult sigma_clip_sorted(const std::vector<uint16_t>& sorted, double k, int32_t max_iterations);

}  // namespace orvane::detail
