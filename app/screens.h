// The home screen and the session screen.
#pragma once

namespace orvane_app {

void ui_home();
void ui_session();

// What the next frame shows, as a number that changes whenever a click could change what
// sits under the pointer: the screen, the session's outcome (running, failed, finished)
// and the windows open over it.
long view_key();

}  // namespace orvane_app
