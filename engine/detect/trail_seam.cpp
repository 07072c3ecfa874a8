// Where the frame detection hands its matched-filter products to the trail search when the
// search runs inside the detection (no deferred holder). The trail stage plugs in here; until
// it does, the detection list passes through unchanged.
#include "detect/detect.h"

namespace orvane {

void trail_search_inline(const Image& /*image*/, const DetectionParams& /*params*/,
                         const BackgroundMap& /*background*/, double /*sigma*/,
                         const std::vector<float>& /*filtered*/, double /*noise_factor*/,
                         std::vector<Detection>& /*detections*/) {}

}  // namespace orvane
