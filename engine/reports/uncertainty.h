// Positional uncertainty of one measurement of a mover: the plate's error model with
// the measurement's own covariance or centroid error.
#pragma once

#include <vector>

#include "session/session.h"

namespace orvane {

struct PositionUncertainty {
    double sig_ra = kNaN;   // arcsec
    double sig_dec = kNaN;  // arcsec
    double own_ra = kNaN;   // the measurement's own part, arcsec
    double own_dec = kNaN;
};

// The uncertainty of measurement `m` of `mover` (the frame index must be valid).
// Reads the session's run gain and the `trail_cov` and `gain` settings.
PositionUncertainty position_uncertainty(const std::vector<Frame>& frames, const Mover& mover,
                                         const Measurement& m, const Session& session);

}  // namespace orvane
