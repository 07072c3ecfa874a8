// Entry points of the screens and services that plug into the shell.
//
// seams.cpp gives each a weak stand-in so that the program is complete while
// a piece is still missing; a real definition anywhere in the program (the
// viewer, the file browser, the settings window, the dialogs, the
// identification) replaces the stand-in at link time.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace orvane_app {

// Viewer screen: viewer_ready() says whether it exists, so that a finished run
// switches to it (else the run stays on the session screen showing "Done.").
bool viewer_ready();
void ui_viewer();
void delete_viewer_textures();

// "What is this?": an identify click at pixel (x, y) of the current frame opens the card
// (nothing happens on an unsolved frame); the card is drawn at the top of the sheet. Until
// the online inspection is built, the card shows the clicked position alone.
void inspect_at(double x, double y);
void ui_inspector_card();

// Identification of the movers and of the known objects in the field (worker).
void identify_movers();

// SkyBoT cone search (jd UTC, degrees): true when the service answered, even with no
// object; `out` sorted nearest first. Until the online service is built its stand-in
// answers nothing, so identification falls back to the local orbits.
struct KnownObject;
bool skybot_cone(double jd, double ra, double dec, double radius_deg, const std::string& observer,
                 std::vector<KnownObject>& out, std::atomic<bool>* cancel);

// File browser.
void pick_file(const std::string& prompt, bool multi,
               std::function<void(const std::vector<std::string>&)> on_done, bool folder_mode);
bool browser_open();
void ui_browser();

// Dialogs and windows drawn by the frame loop.
void ui_center();    // field centre
void ui_submit();    // MPC submission
void ui_settings();  // settings window (open while g_app.settings_open)

// Equipment profiles, read at start-up.
void load_profiles();

}  // namespace orvane_app
