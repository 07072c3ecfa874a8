// The pieces of the viewer screen (viewer.cpp) and of its sheet, shared by their files.
#pragma once

#include "imgui.h"
#include "viewer_logic.h"

namespace orvane_app {

// Leaving the viewer ("<", NEW SESSION) or reducing again hands the session back: both wait
// until the frame's drawing, which reads the session, is over.
enum class ViewerExit { None, Home, ReduceAgain };
void request_viewer_exit(ViewerExit exit);

// The status text to show in the viewer: what happened since the viewer opened ("" else).
std::string viewer_status();

// Textures (viewer_textures.cpp). Before drawing: after a new run or a contrast change
// (textures_dirty) every texture is stale; a frame without one (a new stacked plate) gets
// one. At most one texture is rendered per call, the shown frame's first, so that a change
// never stalls the window for every frame at once.
void update_viewer_textures(int shown_frame);
// A new stretch: every texture is rendered again (the frames themselves are unchanged).
void restretch_textures();
// Draws frame `frame` with its top-left corner at `origin`, `scale` screen pixels per frame
// pixel; false when it has no texture yet.
bool draw_plate(ImDrawList* dl, int frame, ImVec2 origin, float scale);

// Overlays of the current frame (viewer_overlays.cpp), in the order: detections, reference
// stars, catalogued asteroids, movers, the inspected point and the manual measurement.
void draw_overlays(ImDrawList* dl, const PlateView& view, int frame);

// The sheet (object_sheet.cpp) and its image tools (viewer_tools.cpp).
void ui_sheet();
void ui_viewer_tools();

}  // namespace orvane_app
