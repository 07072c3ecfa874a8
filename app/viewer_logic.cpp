/*
 * Implements the viewer's window-free decisions: converting between frame pixels and the screen,
 * routing clicks, stacking, time corrections and the sheet's texts. Each action copies the viewer
 * fields it needs while holding g_app.lock and releases the lock before calling the engine on
 * g_app.session. It then takes the lock again to store the result, and reports the outcome through
 * set_status and a JSON trace line. Movers are addressed by one combined index, with the automatic
 * movers before the manual ones.
 */
#include "viewer_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "astrometry/plate.h"
#include "i18n.h"
#include "image/obs_time.h"
#include "orvane_engine.h"
#include "seams.h"

namespace orvane_app {

using orvane::Frame;
using orvane::Mover;

// ------------------------------------------------------------------ movers

size_t mover_count(const Session& s) { return s.movers.size() + s.manual_movers.size(); }

// With 3 automatic and 2 manual movers, k = 4 becomes manual_movers[1] and k = 5 gives null.
const Mover* mover_at(const Session& s, size_t k) {
    if (k < s.movers.size()) return &s.movers[k];
    k -= s.movers.size();
    return k < s.manual_movers.size() ? &s.manual_movers[k] : nullptr;
}

// --------------------------------------------------------- plate on screen

void PlateView::to_screen(double x, double y, double& sx, double& sy) const {
    // The +0.5 moves from a pixel centre to the pixel's top-left edge: at scale 2, pixel 0 has its
    // centre at origin + 1 and covers origin to origin + 2.
    sx = origin_x + (x + 0.5) * scale;
    sy = origin_y + (y + 0.5) * scale;
}

// This is the exact inverse of to_screen, so the screen point at the origin maps to -0.5, the
// frame's outer edge.
void PlateView::to_image(double sx, double sy, double& x, double& y) const {
    x = (sx - origin_x) / scale - 0.5;
    y = (sy - origin_y) / scale - 0.5;
}

double fit_scale(double area_w, double area_h, int frame_w, int frame_h) {
    // The negated comparisons also reject NaN area sizes. A 1000x500 area and a 2000x2000 frame
    // give min(0.25, 0.5) = 0.25.
    if (frame_w <= 0 || frame_h <= 0 || !(area_w > 0.0) || !(area_h > 0.0)) return 1.0;
    return std::min(area_h / frame_h, area_w / frame_w);
}

bool on_frame(const Frame& f, double x, double y) {
    // The bounds are pixel edges: with width 4, x from -0.5 up to but not including 3.5 lands on
    // pixels 0 to 3.
    return x >= -0.5 && y >= -0.5 && x < f.width - 0.5 && y < f.height - 0.5;
}

int pixel_value(const Frame& f, double x, double y) {
    if (!on_frame(f, x, y)) return 0;
    // floor(x + 0.5) rounds to the nearest pixel centre, with halves going up, so x = 2.5 reads
    // pixel 3. on_frame has already made px and py non-negative.
    const long px = static_cast<long>(std::floor(x + 0.5)), py = static_cast<long>(std::floor(y + 0.5));
    const size_t i = static_cast<size_t>(py) * static_cast<size_t>(f.width) + static_cast<size_t>(px);
    // A pixel buffer shorter than width * height reads as 0 instead of indexing past its end.
    return i < f.pixels.size() ? f.pixels[i] : 0;
}

TileGrid tile_grid(int width, int height, int max_edge) {
    TileGrid g;
    if (width <= 0 || height <= 0 || max_edge <= 0) return g;
    // A frame that fits gets one square tile as wide as its longer edge; otherwise every tile is
    // max_edge square. For example, 5000x3000 with max_edge 4096 gives tile 4096, cols 2, rows 1.
    g.tile = (width <= max_edge && height <= max_edge) ? std::max(width, height) : max_edge;
    // Ceiling division, so a partial tile at the right or bottom is counted.
    g.cols = (width + g.tile - 1) / g.tile;
    g.rows = (height + g.tile - 1) / g.tile;
    return g;
}

// -------------------------------------------------------- blinking and zoom

int blink_frame_count(const Session& s) {
    // The max(1) keeps the modulo in next_blink_frame from dividing by zero when no frames exist
    // or all are stacked.
    const auto n = std::count_if(s.frames.begin(), s.frames.end(),
                                 [](const Frame& f) { return !f.stacked; });
    return std::max(1, static_cast<int>(n));
}

int next_blink_frame(const Session& s, int current) {
    // A negative current counts as 0. With 3 unstacked frames, 2 wraps to 0.
    return (std::max(current, 0) + 1) % blink_frame_count(s);
}

// Any zoom above 1 resets to 1; a zoom of exactly 1 jumps to 2.5.
float zoom_after_double_click(float zoom) { return zoom > 1.0f ? 1.0f : 2.5f; }

float zoom_after_wheel(float zoom, float wheel_steps) {
    // Steps may be fractional. Two steps up from 2 give 2 * 1.15^2 ≈ 2.645. Because 1.15 * 0.87 ≈
    // 1.0005, one step up and one down do not return exactly to the start.
    if (wheel_steps > 0) zoom *= std::pow(1.15f, wheel_steps);
    if (wheel_steps < 0) zoom *= std::pow(0.87f, -wheel_steps);
    return std::clamp(zoom, kZoomMin, kZoomMax);
}

// ------------------------------------------------------------------ clicks

int nearest_detection(const Frame& f, double x, double y, double radius) {
    // best < 0 means none found yet. The strict < keeps the earlier detection on a tie, and a
    // distance exactly equal to radius still counts.
    int best = -1;
    double best_d = 0.0;
    for (size_t i = 0; i < f.detections.size(); ++i) {
        const double d = std::hypot(f.detections[i].x - x, f.detections[i].y - y);
        if (d <= radius && (best < 0 || d < best_d)) {
            best = static_cast<int>(i);
            best_d = d;
        }
    }
    return best;
}

namespace {

const char* click_result_name(ClickResult r) {
    switch (r) {
        case ClickResult::NoFrames: return "no_frames";
        case ClickResult::Outside: return "outside";
        case ClickResult::Unsolved: return "unsolved";
        case ClickResult::Measured: return "measured";
        case ClickResult::NotMeasured: return "not_measured";
        case ClickResult::Detection: return "detection";
        case ClickResult::Point: return "point";
    }
    return "?";
}

// Writes one JSON trace line for the click and passes r through, so each return in image_click
// both traces and returns. Any mode other than ClickMeasure is reported as "identify".
ClickResult traced(ClickResult r, int mode, int frame, double x, double y) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "{\"click\":\"%s\",\"frame\":%d,\"x\":%.2f,\"y\":%.2f,\"result\":\"%s\"}",
                  mode == ClickMeasure ? "measure" : "identify", frame, x, y, click_result_name(r));
    trace_line(buf);
    return r;
}

// Takes the lock itself, so image_click can call it between its own locked sections.
void hide_measurement_card() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    g_app.viewer.measurement_shown = false;
}

}  // namespace

ClickResult image_click(int frame, double x, double y) {
    Session* s = g_app.session;
    int mode;
    {
        // Only the mode is copied under the lock; the engine calls below run without it.
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        mode = g_app.viewer.click_mode;
    }
    const int count = engine_frame_count(s);
    // The checks run in order: no plates, off the image, then unsolved. Each failure sets the
    // status and returns before the viewer state changes.
    if (!s || count <= 0 || frame < 0 || frame >= count) {
        set_status(tr("No plate to click on."));
        return traced(ClickResult::NoFrames, mode, frame, x, y);
    }
    const Frame& f = s->frames[static_cast<size_t>(frame)];
    if (!on_frame(f, x, y)) {
        set_status(tr("Outside the plate — click on the image."));
        return traced(ClickResult::Outside, mode, frame, x, y);
    }
    double ra = 0.0, dec = 0.0;
    if (!engine_pixel_to_sky(s, frame, x, y, &ra, &dec)) {
        // In measure mode, a card left from an earlier measurement is hidden rather than left
        // standing beside an unsolved plate.
        if (mode == ClickMeasure) hide_measurement_card();
        char buf[256];
        // Plate numbers in the status count from 1.
        std::snprintf(buf, sizeof buf, tr("Plate %d is not solved: it has no sky positions."),
                      frame + 1);
        set_status(buf);
        return traced(ClickResult::Unsolved, mode, frame, x, y);
    }
    if (mode == ClickMeasure) {
        PointMeasurement pm{};
        // Only an engine result of exactly 1 counts as a measurement.
        const bool ok = engine_measure_at(s, frame, x, y, &pm) == 1;
        {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            ViewerState& v = g_app.viewer;
            // On failure the card is hidden, but its old measurement and frame stay stored. Blink
            // stops on every measure click.
            v.measurement_shown = ok;
            v.blink = false;
            if (ok) {
                v.measurement = pm;
                v.measurement_frame = frame;
            }
        }
        if (!ok) set_status(tr("No source to measure there."));
        return traced(ok ? ClickResult::Measured : ClickResult::NotMeasured, mode, frame, x, y);
    }
    // Identify mode snaps to the nearest detection within 8 frame pixels, and both the inspection
    // and the trace use that detection's position.
    const int d = nearest_detection(f, x, y, 8.0);
    if (d >= 0) {
        const orvane::Detection& det = f.detections[static_cast<size_t>(d)];
        inspect_at(det.x, det.y);
        return traced(ClickResult::Detection, mode, frame, det.x, det.y);
    }
    inspect_at(x, y);
    return traced(ClickResult::Point, mode, frame, x, y);
}

void add_card_measurement_to_manual_object() {
    int mover, frame;
    double x, y;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        const ViewerState& v = g_app.viewer;
        // Without a shown card nothing happens: no engine call, status or trace.
        if (!v.measurement_shown) return;
        mover = v.manual_mover;
        frame = v.measurement_frame;
        x = v.measurement.x;
        y = v.measurement.y;
    }
    // The returned index replaces manual_mover even when it is negative, and the next add passes
    // that value back to the engine.
    const int index = engine_add_manual(g_app.session, mover, frame, x, y);
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.viewer.manual_mover = index;
    }
    set_status(index >= 0 ? tr("Measurement added to the manual object.")
                          : tr("Could not add the measurement — nothing changed."));
    trace_line("{\"manual_mover\":" + std::to_string(index) + ",\"frame\":" +
               std::to_string(frame) + "}");
}

// -------------------------------------------------------------- the tools

void init_stack_motion(const Session& s, ViewerState& v) {
    // A negative stack_rate marks fields that were never filled. After that, the user's values are
    // kept.
    if (v.stack_rate >= 0.0f) return;
    const Mover* m = mover_at(s, 0);
    // mover_at(s, 0) is the first automatic mover, or the first manual one when the run found
    // none.
    v.stack_rate = m ? static_cast<float>(m->rate) : 1.0f;
    v.stack_pa = m ? static_cast<float>(m->position_angle) : 0.0f;
}

int stack_plates() {
    float rate, pa;
    int mode;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        rate = g_app.viewer.stack_rate;
        pa = g_app.viewer.stack_pa;
        mode = g_app.viewer.stack_mode;
    }
    // Rate, angle and mode are copies, so the engine runs without the lock.
    const int index = engine_track_stack(g_app.session, rate, pa, mode);
    trace_line("{\"stack\":" + std::to_string(index) + "}");
    if (index < 0) {
        set_status(tr("Could not stack the plates: no solved plate."));
        return -1;
    }
    {
        // The frames before it are unchanged: only the new plate's texture is added.
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // The view jumps to the new plate, with blinking off so it stays shown.
        g_app.viewer.current_frame = index;
        g_app.viewer.blink = false;
    }
    set_status(tr("Stacked: plate ") + std::to_string(index + 1) + ".");
    return index;
}

bool apply_time_correction(int image) {
    Session* s = g_app.session;
    if (image < 0 || image >= engine_image_count(s)) return false;
    const double jd = engine_image_time(s, image);
    // The negated test rejects NaN as well as zero and negative times.
    if (!(jd > 0.0)) {
        set_status(tr("The time of this image cannot be read — nothing changed."));
        return false;
    }
    double correction;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // Corrections sit in a 64-slot array indexed by the image number modulo 64. A non-finite
        // value counts as 0, and the slot is reset to 0 once it is read.
        double& c = g_app.viewer.time_correction[static_cast<size_t>(image) % 64];
        correction = std::isfinite(c) ? c : 0.0;
        c = 0.0;
    }
    // The correction is in seconds and the time is a Julian Date in days, so +30 s adds 30 / 86400
    // ≈ 0.000347.
    engine_set_image_time(s, image, jd + correction / 86400.0);
    set_status(tr("Time changed — reduce again to apply."));
    return true;
}

// --------------------------------------------------------------- the sheet

std::vector<std::string> label_parts(const std::string& label) {
    // "Ceres · asteroid · known" gives three parts. A label without the separator gives one part,
    // and an empty label gives one empty part.
    std::vector<std::string> parts;
    const std::string sep = " · ";
    size_t start = 0;
    for (;;) {
        const size_t p = label.find(sep, start);
        parts.push_back(label.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + sep.size();
    }
    return parts;
}

std::string marker_text(const std::string& label) {
    if (label.empty()) return tr("new object?");
    // The search is for " ·" without the trailing space. When it is absent, npos makes substr
    // return the whole label.
    return label.substr(0, label.find(" ·"));
}

bool shown_as_mover(const KnownObject& k, const std::map<int, std::string>& labels) {
    // An empty name would be found in every label, so it never counts. The match is by substring,
    // so a name found anywhere in a label counts.
    if (k.name.empty()) return false;
    return std::any_of(labels.begin(), labels.end(), [&](const auto& entry) {
        return entry.second.find(k.name) != std::string::npos;
    });
}

std::string known_object_name(const KnownObject& k) {
    return k.number.empty() ? k.name : "(" + k.number + ") " + k.name;
}

PlateQuality plate_quality(const Frame& f) {
    PlateQuality pq;
    // Residuals 0.2 and 0.4 give q = 0.3, verdict Good and fill 0.7. With 5 or fewer reference
    // stars the verdict is FewStars whatever q is, but fill still follows q.
    pq.q = (f.plate.rms_ra + f.plate.rms_dec) / 2.0;
    if (f.plate.nref <= 5)
        pq.verdict = Verdict::FewStars;
    else if (pq.q < 0.25)
        pq.verdict = Verdict::Excellent;
    else if (pq.q < 0.6)
        pq.verdict = Verdict::Good;
    else
        pq.verdict = Verdict::Poor;
    const double fill = 1.0 - pq.q;
    // A NaN q gives the minimum fill of 0.05, and so does any q of 0.95 or more.
    pq.fill = std::isfinite(fill) ? std::clamp(fill, 0.05, 1.0) : 0.05;
    return pq;
}

const char* verdict_text(Verdict v) {
    switch (v) {
        case Verdict::FewStars: return "few stars";
        case Verdict::Excellent: return "excellent";
        case Verdict::Good: return "good";
        case Verdict::Poor: return "poor";
    }
    return "";
}

std::vector<bool> reference_matches(const Frame& f) {
    std::vector<bool> ref(f.detections.size(), false);
    // Negative or out-of-range match entries are skipped.
    for (int32_t d : f.plate.matched_detections)
        if (d >= 0 && static_cast<size_t>(d) < ref.size()) ref[static_cast<size_t>(d)] = true;
    return ref;
}

char detection_type(const Frame& f, size_t i, const std::vector<bool>& reference) {
    // The letters take priority in order: a reference match beats a trail, and a trail beats the
    // status class. A detection without a status entry counts as class 0 and gets '?'.
    if (i < reference.size() && reference[i]) return 'R';
    if (i < f.detections.size() && f.detections[i].trail_length > 0.0) return 'L';
    const int cls = i < f.detection_status.size() ? f.detection_status[i] : 0;
    if (cls == 3) return 'T';
    if (cls == 1 || cls == 2) return 'S';
    return '?';
}

double frame_arcsec_per_pixel(const Session& s, const Frame& f) {
    if (f.solved) {
        // The mean of the x and y scales is used; a non-positive mean falls back to the settings.
        const double scale = 0.5 * (orvane::pixel_scale_x(f.plate) + orvane::pixel_scale_y(f.plate));
        if (scale > 0.0) return scale;
    }
    // Builds a plate-fit configuration from the session settings and returns the mean of its two
    // scales.
    const orvane::PlateFitConfig c = orvane::make_plate_fit_config(s.settings, 0.0, 0.0, 0.0, 1.0);
    return 0.5 * (c.scale_x + c.scale_y);
}

std::string note_override(const Session& s, int mover, int frame) {
    const auto it = s.note_overrides.find({mover, frame});
    return it == s.note_overrides.end() ? std::string() : it->second;
}

bool is_excluded(const Session& s, int mover, int frame) {
    const auto it = s.exclusions.find({mover, frame});
    // An entry stored as false counts as not excluded.
    return it != s.exclusions.end() && it->second;
}

std::string format_number(const char* format, double value) {
    // NaN and infinities give the dash. The output is cut to fit 63 characters.
    if (!std::isfinite(value)) return "—";
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string time_of_day(double jd) {
    const std::string iso = orvane::iso_time(jd);
    // The first 11 characters are the ISO 8601 date and its 'T'. A string of 11 characters or
    // fewer is returned whole.
    return iso.size() > 11 ? iso.substr(11) : iso;
}

}  // namespace orvane_app
