#include "reduce.h"

namespace orvane {

// Until detection and plate solution exist the frames are handed back unreduced.
RunResult reduce_run(std::vector<Image> images, const RefCatalog&, double, double,
                     const Session& session, bool) {
    RunResult r;
    auto it = session.settings.find("gain");
    (void)it;
    for (auto& img : images) r.frames.emplace_back(std::move(img));
    return r;
}

}  // namespace orvane
