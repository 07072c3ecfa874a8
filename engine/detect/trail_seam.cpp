// Where the frame detection hands its matched-filter products to the trail search when the
// search runs inside the detection (no deferred holder).
#include "detect/detect.h"
#include "movers/trail_search.h"

namespace orvane {

void trail_search_inline(const Image& image, const DetectionParams& params,
                         const std::vector<float>& background, const std::vector<float>& noise,
                         double sigma, const std::vector<float>& filtered, double noise_factor,
                         std::vector<Detection>& detections) {
    TrailTiming timing;
    trail_search(image, params, background, noise, sigma, trail_snr_image(filtered, noise, noise_factor),
                 detections, timing);
}

}  // namespace orvane
