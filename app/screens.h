// The home screen and the session screen.
#pragma once

namespace orvane_app {

void ui_home();
void ui_session();

}  // namespace orvane_app
