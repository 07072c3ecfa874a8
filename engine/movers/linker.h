// Linking of the detections of a reduced image series into movers: objects found at
// positions consistent with uniform straight-line motion on three or more solved frames.
#pragma once

#include <string>
#include <vector>

#include "session/session.h"

namespace orvane {

// Links the detections of the solved, non-stacked frames (at least three) into movers.
// May move detections that it separates from a brighter neighbour and sets status 1 on
// detections it finds stationary. Settings: motion_sigma, link_stat_blend, min_rate,
// max_rate, false_alarm, link_extended, link_mag_e, link_trail_e, trail_debug, link_probe
// (and gain, saturation, aperture_radius for the measurements). Appends diagnostic lines
// (probe, trail_debug) and the reasons for frames or detections it had to leave out to
// `log`. Never fails; an empty list is a valid result.
std::vector<Mover> link_movers(std::vector<Frame>& frames, const RefCatalog& stars,
                               const Settings& settings, std::vector<std::string>& log);

}  // namespace orvane
