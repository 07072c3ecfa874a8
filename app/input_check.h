// Files the user chose in the browser or dropped onto the window are looked
// at before a session starts with them, so that a folder or a file the
// program cannot use is named at once rather than failing a later step.
#pragma once

#include <string>
#include <vector>

namespace orvane_app {

// "" when every path is a readable file of a kind the program uses (a FITS
// file by its name, an SBIG file by its text header, a .cfg, a catalogue or
// an orbit file); else the message (translated) about the first one that is not.
std::string check_inputs(const std::vector<std::string>& paths);

// Starts a session with the paths when check_inputs finds nothing wrong;
// otherwise nothing starts and the status line says why.
void open_user_files(const std::vector<std::string>& paths);

}  // namespace orvane_app
