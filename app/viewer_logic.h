// What the viewer and the object sheet decide without drawing: the plate's place on the
// screen, blinking and zoom steps, where a click goes, the sheet's texts and verdicts, and
// the actions behind the buttons (measuring, the manual object, stacking, time corrections).
//
// Window-free: the tests drive it with sessions built by hand. The actions run on the UI
// thread, which alone reads and edits the session while the viewer is shown.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "app_state.h"
#include "session/session.h"

namespace orvane_app {

// ------------------------------------------------------------------ movers

// The movers in the engine's combined order: the automatic movers of the run first, then the
// manual ones. mover_at is null past the end.
size_t mover_count(const Session& s);
const orvane::Mover* mover_at(const Session& s, size_t k);

// --------------------------------------------------------- plate on screen

// Where a frame is drawn: frame pixel (x, y) (centres at whole numbers) covers the screen
// square from origin + (x, y) * scale to origin + (x + 1, y + 1) * scale.
struct PlateView {
    double origin_x = 0.0, origin_y = 0.0;  // screen point of the frame's top-left corner
    double scale = 1.0;                     // screen pixels per frame pixel
    void to_screen(double x, double y, double& sx, double& sy) const;
    void to_image(double sx, double sy, double& x, double& y) const;
};

// The scale that fits a frame into an area: min(area height / frame height, area width /
// frame width); 1 for an empty frame or area.
double fit_scale(double area_w, double area_h, int frame_w, int frame_h);

// True when (x, y) falls on one of the frame's pixels.
bool on_frame(const orvane::Frame& f, double x, double y);

// The frame's 16-bit value at the pixel nearest to (x, y); 0 off the frame.
int pixel_value(const orvane::Frame& f, double x, double y);

// Tiles of a frame for textures of at most `max_edge` pixels a side: the edge of a tile and
// the number of columns and rows (one tile when the frame fits).
struct TileGrid {
    int tile = 0, cols = 0, rows = 0;
};
TileGrid tile_grid(int width, int height, int max_edge);

// -------------------------------------------------------- blinking and zoom

// Blinking cycles through the frames that are not stacked (at least one).
int blink_frame_count(const Session& s);
int next_blink_frame(const Session& s, int current);

constexpr float kZoomMin = 1.0f;
constexpr float kZoomMax = 8.0f;
// A double click: 1 from above 1, else 2.5.
float zoom_after_double_click(float zoom);
// A wheel turn with Ctrl: x 1.15 per step up, x 0.87 per step down, within [1, 8].
float zoom_after_wheel(float zoom, float wheel_steps);

// ------------------------------------------------------------------ clicks

// Index of the detection nearest to (x, y) within `radius` pixels (the first one found wins
// a tie); -1 when none is that close.
int nearest_detection(const orvane::Frame& f, double x, double y, double radius);

enum ClickMode : int { ClickIdentify = 0, ClickMeasure = 1 };

enum class ClickResult {
    NoFrames,     // no plate to click on
    Outside,      // beside the plate
    Unsolved,     // the plate has no astrometric solution
    Measured,     // measure mode: the card shows the measurement
    NotMeasured,  // measure mode: no source there
    Detection,    // identify mode: the nearest detection is inspected
    Point,        // identify mode: the clicked point is inspected
};

// A single click at frame pixel (x, y) of frame `frame`, in the viewer's click mode: measures
// (engine_measure_at; the card is shown on success and hidden otherwise, blink stops) or
// inspects (inspect_at, at the detection within 8 pixels or the point itself). A click
// beside the plate, on an unsolved plate or without plates changes nothing but the status,
// which says why.
ClickResult image_click(int frame, double x, double y);

// The measurement card's button: adds the card's measurement to the session's manual
// object (created by the first use), or says that nothing was added.
void add_card_measurement_to_manual_object();

// -------------------------------------------------------------- the tools

// The first opening of "Track & Stack" in a process: the first mover's rate and position
// angle, or 1 "/min and 0 degrees without movers. Later openings keep the fields.
void init_stack_motion(const Session& s, ViewerState& v);

// "Stack": engine_track_stack with the viewer's motion and mode. On success shows the new
// plate (blink off, a texture added for it) and says so; otherwise only the status changes.
// Returns the new frame's index or -1.
int stack_plates();

// "apply" of image `image`'s time correction: the image's time plus correction seconds
// becomes its override and the correction goes back to 0. False (nothing changed, the status
// says why) when the image's time cannot be read.
bool apply_time_correction(int image);

// --------------------------------------------------------------- the sheet

// An identification text split at every " · ": name, class, detail (further parts unused).
std::vector<std::string> label_parts(const std::string& label);

// The marker text of a mover: its identification up to the first " ·", or "new object?".
std::string marker_text(const std::string& label);

// True when a known object's name occurs in a mover's label (it is drawn as that mover).
bool shown_as_mover(const KnownObject& k, const std::map<int, std::string>& labels);

// "(number) name", or the name alone.
std::string known_object_name(const KnownObject& k);

enum class Verdict { FewStars, Excellent, Good, Poor };
struct PlateQuality {
    double q = 0.0;        // (RA residual + Dec residual) / 2, arcsec
    Verdict verdict = Verdict::FewStars;
    double fill = 0.05;    // bar fraction 1 - q within [0.05, 1]
};
PlateQuality plate_quality(const orvane::Frame& f);
const char* verdict_text(Verdict v);  // English, translated when drawn

// Per detection of the frame: matched to a reference star.
std::vector<bool> reference_matches(const orvane::Frame& f);
// Type letter of the detection list: R reference, L trail, T trail fragment, S star, ? loose.
char detection_type(const orvane::Frame& f, size_t i, const std::vector<bool>& reference);
// Arcsec per pixel: the plate's mean scale, or the nominal scale of the settings when the
// frame is not solved.
double frame_arcsec_per_pixel(const Session& s, const orvane::Frame& f);

// The note override and the exclusion stored for (mover, frame); "" and false when none.
std::string note_override(const Session& s, int mover, int frame);
bool is_excluded(const Session& s, int mover, int frame);

// printf of one number, or "—" when it is not finite (a magnitude without flux, a residual of
// an unsolved plate).
std::string format_number(const char* format, double value);

// The time of day of a Julian Date: the ISO time without its date ("hh:mm:ss").
std::string time_of_day(double jd);

}  // namespace orvane_app
