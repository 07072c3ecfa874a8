// Weak stand-ins for the window-free entry points of seams.h.
#include <mutex>

#include "app_state.h"
#include "seams.h"

namespace orvane_app {

__attribute__((weak)) bool viewer_ready() { return false; }

// No online service yet: SkyBoT does not answer.
__attribute__((weak)) bool skybot_cone(double, double, double, double, const std::string&,
                                       std::vector<KnownObject>&, std::atomic<bool>*) {
    return false;
}

// No lookup yet: the card opens with the clicked position.
__attribute__((weak)) void inspect_at(double x, double y) {
    double ra = 0.0, dec = 0.0;
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    ViewerState& v = g_app.viewer;
    if (!engine_pixel_to_sky(g_app.session, v.current_frame, x, y, &ra, &dec)) return;
    v.inspector_open = true;
    v.inspector_x = x;
    v.inspector_y = y;
    v.inspector_ra = ra;
    v.inspector_dec = dec;
    v.inspector_title.clear();
    v.inspector_text.clear();
    v.inspector_color = {0.93f, 0.91f, 0.86f, 0.55f};  // InkDim
    v.blink = false;
}

}  // namespace orvane_app
