// Where the frame detection hands its matched-filter products to the trail search when the
// search runs inside the detection (no deferred holder).
#include "detect/detect.h"
#include "movers/trail_search.h"

namespace orvane {

void trail_search_inline(const Image& image, const DetectionParams& params,
                         const BackgroundMap& background, double sigma,
                         const std::vector<float>& filtered, double noise_factor,
                         std::vector<Detection>& detections) {
    // The search works on whole planes; the detection keeps the background as its mesh.
    const std::vector<float> level = background.level_plane();
    const std::vector<float> noise = background.noise_plane();
    TrailTiming timing;
    trail_search(image, params, level, noise, sigma,
                 trail_snr_image(filtered, noise, noise_factor), detections, timing);
}

}  // namespace orvane
