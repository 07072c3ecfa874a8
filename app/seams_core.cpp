// Weak stand-ins for the window-free entry points of seams.h.
#include <mutex>

#include "app_state.h"
#include "seams.h"

namespace orvane_app {

__attribute__((weak)) bool viewer_ready() { return false; }

}  // namespace orvane_app
