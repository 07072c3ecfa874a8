// Removal of movers whose brightness varies more than a real object's would.
#pragma once

#include <vector>

#include "session/session.h"

namespace orvane {

// Keeps a mover when the chi-square of its measurement fluxes about their weighted mean
// (each flux error widened by 0.2 mag when every solved, non-stacked frame has a colour
// term, else by 0.7 mag) stays below the 99 % point for its degrees of freedom; movers
// with fewer than two usable measurements are kept. The order of the kept movers stays.
void brightness_filter(const std::vector<Frame>& frames, std::vector<Mover>& movers);

}  // namespace orvane
