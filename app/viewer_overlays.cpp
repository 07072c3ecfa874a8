// What the engine found, drawn over the current plate: detections, reference stars,
// catalogued asteroids, the movers' tracks and markers, the inspected point and the manual
// measurement. Sizes scale with the plate's display scale s.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "app_state.h"
#include "look.h"
#include "orvane_engine.h"
#include "viewer.h"

namespace orvane_app {

namespace {

// Bundles the draw list, view, scale and clip rectangle so each draw helper converts and culls the
// same way. view is a reference, so an Overlay must not outlive the PlateView given to
// draw_overlays.
struct Overlay {
    ImDrawList* dl;
    const PlateView& view;
    float s;      // display scale
    ImVec2 clip0, clip1;

    ImVec2 at(double x, double y) const {
        double sx, sy;
        view.to_screen(x, y, sx, sy);
        return ImVec2(static_cast<float>(sx), static_cast<float>(sy));
    }
    // Whether a mark of half-size `reach` around p can be seen.
    bool visible(ImVec2 p, float reach) const {
        // A mark is culled only when its box lies wholly outside the clip rectangle.
        return p.x + reach >= clip0.x && p.x - reach <= clip1.x && p.y + reach >= clip0.y &&
               p.y - reach <= clip1.y;
    }
    void text_centred(ImVec2 centre_top, float size, ImU32 color, const std::string& text) const {
        ImFont* f = mono(size);
        // The text is measured at the requested size to centre it horizontally; centre_top.y
        // becomes its top edge.
        const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
        dl->AddText(f, size, ImVec2(centre_top.x - ts.x / 2, centre_top.y), color, text.c_str());
    }
};

void draw_detections(const Overlay& o, const orvane::Frame& f) {
    const ImU32 color = col32(with_alpha(Sky, 0.35f));
    for (const orvane::Detection& d : f.detections) {
        const ImVec2 p = o.at(d.x, d.y);
        if (o.visible(p, 3 * o.s)) o.dl->AddCircle(p, 3 * o.s, color, 12, 1.0f);
    }
}

void draw_references(const Overlay& o, const orvane::Frame& f) {
    const orvane::PlateSolution& plate = f.plate;
    const ImU32 used = col32(with_alpha(Leaf, 0.7f)), unused = col32(with_alpha(Coral, 0.7f));
    // k indexes the match list and match_used runs parallel to it. A match without a match_used
    // entry counts as left out of the fit and is drawn in the unused colour.
    for (size_t k = 0; k < plate.matched_detections.size(); ++k) {
        const int32_t d = plate.matched_detections[k];
        if (d < 0 || static_cast<size_t>(d) >= f.detections.size()) continue;
        const orvane::Detection& det = f.detections[static_cast<size_t>(d)];
        const ImVec2 p = o.at(det.x, det.y);
        if (!o.visible(p, 5 * o.s)) continue;
        const bool in_fit = k < plate.match_used.size() && plate.match_used[k];
        corner_marks(o.dl, p, 5 * o.s, 1.0f, 0.5f, in_fit ? used : unused);
    }
}

void draw_known_objects(const Overlay& o, const orvane::Frame& f, int frame,
                        const std::vector<KnownObject>& known,
                        const std::map<int, std::string>& labels) {
    const ImU32 marks = col32(with_alpha(Sky, 0.7f)), name = col32(with_alpha(Sky, 0.85f));
    for (const KnownObject& k : known) {
        // Objects already labelled as a mover are skipped, so they are not marked twice.
        if (shown_as_mover(k, labels)) continue;
        double x, y;
        // Objects that cannot be projected through this plate, or that fall off the frame, are
        // skipped.
        if (!engine_sky_to_pixel(g_app.session, frame, k.ra, k.dec, &x, &y) || !on_frame(f, x, y))
            continue;
        const ImVec2 p = o.at(x, y);
        // The extra 60 screen pixels keep the name above the marks drawable while the marks
        // themselves are just outside the clip.
        if (!o.visible(p, 7 * o.s + 60)) continue;
        corner_marks(o.dl, p, 7 * o.s, 1.0f, 0.35f, marks);
        o.text_centred(ImVec2(p.x, p.y - (12 * o.s + 10)), 10, name, k.name);
    }
}

// A measurement's place on the shown frame: its sky position through the shown plate, or its
// own pixel position when either plate is unsolved.
ImVec2 measurement_on(const Overlay& o, int frame, const orvane::Measurement& m) {
    double x = m.x, y = m.y;
    // Measurements from other frames are carried onto this plate through their sky position. A
    // non-finite RA or Dec, or a failed conversion, falls back to the measurement's own pixel
    // position.
    if (m.frame != frame && std::isfinite(m.ra) && std::isfinite(m.dec)) {
        double px, py;
        if (engine_sky_to_pixel(g_app.session, frame, m.ra, m.dec, &px, &py)) {
            x = px;
            y = py;
        }
    }
    return o.at(x, y);
}

void draw_movers(const Overlay& o, int frame, bool track, const std::map<int, std::string>& labels) {
    const Session& s = *g_app.session;
    const ImU32 line = col32(with_alpha(Amber, 0.5f)), marker = col32(Amber);
    // k is the combined mover index, the same key as labels and the trace ids.
    for (size_t k = 0; k < mover_count(s); ++k) {
        const orvane::Mover& m = *mover_at(s, k);
        const std::string id = std::to_string(k);
        // A track needs at least two points. lo and hi grow to the track's bounding box for the
        // trace rectangle.
        if (track && m.measurements.size() >= 2) {
            ImVec2 prev = measurement_on(o, frame, m.measurements.front());
            ImVec2 lo = prev, hi = prev;
            for (size_t i = 1; i < m.measurements.size(); ++i) {
                const ImVec2 p = measurement_on(o, frame, m.measurements[i]);
                o.dl->AddLine(prev, p, line, 1.2f);
                prev = p;
                lo = ImVec2(std::min(lo.x, p.x), std::min(lo.y, p.y));
                hi = ImVec2(std::max(hi.x, p.x), std::max(hi.y, p.y));
            }
            trace_rect("mover_track_" + id, lo, ImVec2(hi.x - lo.x, hi.y - lo.y));
        }
        // Only the first measurement on the shown frame gets a marker and label; the break skips
        // any later ones.
        for (const orvane::Measurement& ms : m.measurements) {
            if (ms.frame != frame) continue;
            const ImVec2 p = o.at(ms.x, ms.y);
            corner_marks(o.dl, p, 10 * o.s, 1.8f, 0.45f, marker);
            trace_rect("mover_marker_" + id, ImVec2(p.x - 10 * o.s, p.y - 10 * o.s),
                       ImVec2(20 * o.s, 20 * o.s));
            const auto it = labels.find(static_cast<int>(k));
            o.text_centred(ImVec2(p.x, p.y + 14 * o.s), 12, marker,
                           marker_text(it == labels.end() ? std::string() : it->second));
            break;
        }
    }
}

}  // namespace

void draw_overlays(ImDrawList* dl, const PlateView& view, int frame) {
    const Session* s = g_app.session;
    // With no session or a frame out of range, nothing is drawn and the lock is never taken.
    if (!s || frame < 0 || static_cast<size_t>(frame) >= s->frames.size()) return;
    const orvane::Frame& f = s->frames[static_cast<size_t>(frame)];
    const Overlay o{dl, view, static_cast<float>(view.scale), dl->GetClipRectMin(),
                    dl->GetClipRectMax()};

    // The lock covers all remaining drawing because the layer flags, labels and known objects are
    // read from g_app throughout.
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    const ViewerState& v = g_app.viewer;
    if (v.layer_all) draw_detections(o, f);
    if (v.layer_refs) draw_references(o, f);
    if (v.layer_known) draw_known_objects(o, f, frame, g_app.known_objects, g_app.labels);
    draw_movers(o, frame, v.layer_track, g_app.labels);
    // The inspected point and the measurement are drawn last, so their marks lie above the others.
    // The measurement's mark appears only on the frame it was measured on.
    if (v.inspector_open)
        corner_marks(dl, o.at(v.inspector_x, v.inspector_y), 8 * o.s, 1.4f, 0.6f, white(1.0f));
    if (v.measurement_shown && v.measurement_frame == frame)
        corner_marks(dl, o.at(v.measurement.x, v.measurement.y), 8 * o.s, 1.4f, 0.6f, col32(Leaf));
}

}  // namespace orvane_app
