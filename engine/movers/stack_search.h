// Shift-and-stack search: movers too faint for single images, found by adding the frames
// along a grid of trial motions, confirmed by forced photometry on every single frame; and
// pairs of detections on two frames confirmed by forced photometry on the others.
#pragma once

#include <string>
#include <vector>

#include "session/session.h"

namespace orvane {

// Searches the solved, non-stacked frames and appends the movers it confirms to `movers`
// (which holds the linked movers: their detections and tracks are not reported again).
// Settings: stack_search, pair_tracks, stack_clip, min_rate, stack_min_rate, max_rate,
// stack_max_rate, stack_far, stack_frame_snr, stack_frame_snr_extra, stack_min_frames,
// stack_fixed_pos, stack_budget, stack_min_snr, stack_loo, stack_debug, stack_probe (and the
// detection parameters). Writes its summary, candidate and confirmation lines to `log`, and
// a line for every input it had to skip or clamp. Never fails; finding nothing is valid.
void stack_search(std::vector<Frame>& frames, const RefCatalog& stars, const Settings& settings,
                  std::vector<Mover>& movers, std::vector<std::string>& log);

}  // namespace orvane
