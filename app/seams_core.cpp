// Weak stand-ins for the window-free entry points of seams.h.
#include "app_state.h"
#include "seams.h"

namespace orvane_app {

__attribute__((weak)) bool viewer_ready() { return false; }

// No online service yet: SkyBoT does not answer.
__attribute__((weak)) bool skybot_cone(double, double, double, double, const std::string&,
                                       std::vector<KnownObject>&, std::atomic<bool>*) {
    return false;
}

}  // namespace orvane_app
