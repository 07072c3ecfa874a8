// Weak stand-ins for the window-free entry points of seams.h.
#include "app_state.h"
#include "seams.h"

namespace orvane_app {

__attribute__((weak)) bool viewer_ready() { return false; }

// Without an identifier the field has no known objects and the movers no labels.
__attribute__((weak)) void identify_movers() {}

}  // namespace orvane_app
