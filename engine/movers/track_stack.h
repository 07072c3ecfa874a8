// The track-and-stack image: the solved frames of a run added up along one motion, so that a
// faint mover becomes one point source on a deeper image.
#pragma once

#include <vector>

#include "session/session.h"

namespace orvane {

enum class StackMode { Sum = 0, Mean = 1, Median = 2 };

// Resamples every solved, non-stacked frame (Session order; the first is the reference)
// onto the reference frame's grid, each shifted by the motion of `rate` arcsec per minute
// towards position angle `pa_deg` (degrees east of north) between its time and the
// reference time, and combines them per pixel: the sum of the values less each frame's
// background (its median) plus the median background, the mean, or the median. Pixels no
// frame reaches take the median of the image. Returns the new frame (size, time and plate of
// the reference, summed exposure, name "stack(N)", stacked) without detections, and the
// number of frames used in `used`; false (and `used` 0) when no solved frame has pixels or
// the motion is not finite.
bool track_stack_frame(const std::vector<Frame>& frames, double rate, double pa_deg, StackMode mode, Frame& out,
                       int& used);

}  // namespace orvane
