// Weak stand-ins for the windowed entry points of seams.h, used until the
// viewer and the dialogs are built.
#include "screens.h"
#include "seams.h"

namespace orvane_app {

__attribute__((weak)) void ui_viewer() { ui_session(); }
__attribute__((weak)) void delete_viewer_textures() {}

__attribute__((weak)) void ui_center() {}
__attribute__((weak)) void ui_submit() {}

}  // namespace orvane_app
