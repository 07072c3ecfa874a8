// The inspection job behind an identify click, and the choice of what the card shows.
#include "inspector.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "i18n.h"
#include "look.h"
#include "seams.h"
#include "session/session.h"

namespace orvane_app {

namespace {

std::array<float, 4> rgba(const ImVec4& c) { return {c.x, c.y, c.z, c.w}; }

// A missing column reads as "", so short rows never index past their end.
std::string field(const TextRow& row, size_t i) { return i < row.size() ? row[i] : std::string(); }

std::string joined(const std::string& a, const std::string& b) { return b.empty() ? a : a + " · " + b; }

// Returns the first row whose first column (the name) is not empty, or null when no row has one.
const TextRow* first_named(const std::vector<TextRow>& rows) {
    for (const TextRow& r : rows)
        if (!field(r, 0).empty()) return &r;
    return nullptr;
}

}  // namespace

// Only the first SkyBoT hit, the first named VSX row, the first SIMBAD row or the first Gaia row
// with a G value can give the title, tried in that order.
InspectionResult explain_position(const InspectionAnswers& a) {
    InspectionResult r;
    const TextRow* vsx = first_named(a.vsx);
    const TextRow* gaia = !a.gaia.empty() && !field(a.gaia.front(), 1).empty() ? &a.gaia.front() : nullptr;
    if (!a.skybot.empty()) {
        const KnownObject& k = a.skybot.front();
        r.title = k.number.empty() ? k.name : "(" + k.number + ") " + k.name;
        r.subtitle = tr("Asteroid · ") + k.cls;
        r.color = rgba(Amber);
    } else if (vsx) {
        r.title = field(*vsx, 0);
        if (!field(*vsx, 1).empty()) r.subtitle = tr("Variable star ") + field(*vsx, 1);
        r.color = rgba(Coral);
    } else if (!a.simbad.empty()) {
        r.title = field(a.simbad.front(), 0);
        r.subtitle = "SIMBAD · " + field(a.simbad.front(), 1);
        r.color = rgba(Sky);
    } else if (gaia) {
        r.title = tr("Gaia DR3 star");
        r.subtitle = "G " + field(*gaia, 1);
        r.color = rgba(Leaf);
    } else if (!a.skybot_answered && !a.vsx_answered && !a.gaia_answered && !a.simbad_answered) {
        r.title = tr("No network answer");
        r.subtitle = tr("SkyBoT, VizieR and SIMBAD did not answer (no internet?).");
        r.color = rgba(Coral);
    } else {
        r.title = tr("Nothing known here");
        r.subtitle = tr("No catalogued object within 6\".");
        r.color = rgba(InkDim);
    }

    // The rows list every source, whichever one gave the title; for example, G "12.3" with BP-RP
    // "0.8" gives "G 12.3 · BP-RP 0.8".
    if (!a.skybot.empty()) r.rows.emplace_back("SkyBoT", a.skybot.front().name);
    for (const TextRow& v : a.vsx)
        if (!field(v, 0).empty()) r.rows.emplace_back("VSX", joined(field(v, 0), field(v, 1)));
    for (const TextRow& s : a.simbad) r.rows.emplace_back("SIMBAD", field(s, 0) + " · " + field(s, 1));
    if (gaia) r.rows.emplace_back("Gaia DR3", joined("G " + field(*gaia, 1), field(*gaia, 2).empty() ? "" : "BP-RP " + field(*gaia, 2)));
    return r;
}

InspectionAnswers inspect_position(double jd, double ra, double dec, const std::string& observer,
                                   std::atomic<bool>* cancel) {
    InspectionAnswers a;
    // 1/360 of a degree is a 10" SkyBoT cone. The cancel flag, which must not be null, is read
    // after each service, so a cancelled lookup returns the answers gathered so far.
    a.skybot_answered = skybot_cone(jd, ra, dec, 1.0 / 360.0, observer, a.skybot, cancel);
    if (cancel->load()) return a;
    vizier_cone("B/vsx/vsx", "Name,Type,max,min,Period", ra, dec, 8.0, a.vsx, a.vsx_answered, cancel);
    if (cancel->load()) return a;
    vizier_cone("I/355/gaiadr3", "_r,Gmag,BP-RP,Plx", ra, dec, 6.0, a.gaia, a.gaia_answered, cancel);
    if (cancel->load()) return a;
    simbad_near(ra, dec, a.simbad, a.simbad_answered, cancel);
    return a;
}

void inspect_at(double x, double y) {
    double ra = 0.0, dec = 0.0;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    unsigned request = 0;
    double jd = 0.0;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        ViewerState& v = g_app.viewer;
        // When the pixel has no sky position, the card is left as it was and no lookup starts.
        if (!engine_pixel_to_sky(g_app.session, v.current_frame, x, y, &ra, &dec)) return;
        const auto& frames = g_app.session->frames;
        // jd stays 0 when the current frame index lies outside the frames.
        if (v.current_frame >= 0 && static_cast<size_t>(v.current_frame) < frames.size())
            jd = frames[static_cast<size_t>(v.current_frame)].jd;
        v.inspector_title.clear();
        v.inspector_text.clear();
        v.inspector_rows.clear();
        v.inspector_color = rgba(InkDim);
        v.blink = false;
        v.inspector_x = x;
        v.inspector_y = y;
        v.inspector_ra = ra;
        v.inspector_dec = dec;
        v.inspector_open = true;
        v.inspector_busy = true;
        // Each click gets a new request number and raises the previous lookup's flag, so only the
        // newest lookup can fill the card.
        request = ++v.inspector_request;
        if (v.inspector_cancel) *v.inspector_cancel = true;
        v.inspector_cancel = cancel;
    }
    const std::string observer = get_setting("mpc_code");
    trace_timed("inspect", request);

    // The count is raised before the thread exists and lowered at the thread's end or when it
    // cannot start, so it covers every lookup in flight.
    g_app.background_threads.fetch_add(1);
    try {
        // The lambda captures copies, the shared_ptr among them, so the flag outlives this call
        // and a later close or click can still set it.
        std::thread([=] {
            const InspectionAnswers answers = inspect_position(jd, ra, dec, observer, cancel.get());
            const InspectionResult r = explain_position(answers);
            bool shown = false;
            {
                std::lock_guard<std::recursive_mutex> g(g_app.lock);
                ViewerState& v = g_app.viewer;
                // The result is dropped when the program is quitting, the lookup was cancelled,
                // the card was closed or a newer click took over.
                if (!g_app.quitting.load() && !cancel->load() && v.inspector_open &&
                    v.inspector_request == request) {
                    v.inspector_title = r.title;
                    v.inspector_text = r.subtitle;
                    v.inspector_rows = r.rows;
                    v.inspector_color = r.color;
                    v.inspector_busy = false;
                    shown = true;
                }
            }
            if (shown) trace_timed("inspected", request);
            trace_timed("inspect_end", request);
            g_app.background_threads.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        g_app.background_threads.fetch_sub(1);
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.viewer.inspector_busy = false;
        g_app.viewer.inspector_title = tr("No network answer");
    }
}

// Closes the card; a lookup still on its way is stopped and its result dropped.
void close_inspector() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    ViewerState& v = g_app.viewer;
    v.inspector_open = false;
    v.inspector_busy = false;
    // Raising the flag stops further service calls in inspect_position and also makes the thread
    // drop its result.
    if (v.inspector_cancel) *v.inspector_cancel = true;
    v.inspector_cancel.reset();
    trace_timed("inspector_closed", v.inspector_request);
}

}  // namespace orvane_app
