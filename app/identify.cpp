// identify_movers: names the moving objects and lists the known objects of the field, from
// SkyBoT when it answers and from the local orbit files otherwise (worker thread).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_state.h"
#include "i18n.h"
#include "seams.h"
#include "session/session.h"
#include "session_run.h"

namespace orvane_app {

namespace {

// True once the shared cancel flag is set; it is checked between network calls so that a stop
// request ends the job early.
bool cancelled() { return g_app.cancel.load(); }

// The number after the first "key": of a JSON text, 0 when the key is absent.
double json_number(const std::string& json, const std::string& key) {
    // The number starts key.size() + 3 characters after the match (two quotes and the colon): for
    // key "ra" the pattern is 5 characters. Only the first match counts, whatever its nesting
    // depth.
    const size_t p = json.find("\"" + key + "\":");
    return p == std::string::npos ? 0.0 : std::strtod(json.c_str() + p + key.size() + 3, nullptr);
}

// The known objects of an engine frame identification (local orbits).
std::vector<KnownObject> local_field(int frame) {
    std::vector<KnownObject> out;
    const std::string json = engine_identify_frame(g_app.session, frame, 21.0);
    // Each object is cut from its opening name to the first '}' after it, so objects are read as
    // flat; an unclosed last object runs to the end of the text.
    for (size_t p = json.find("{\"name\""); p != std::string::npos; p = json.find("{\"name\"", p + 1)) {
        const size_t end = json.find('}', p);
        const std::string item = json.substr(p, end == std::string::npos ? std::string::npos : end - p + 1);
        KnownObject k;
        k.name = json_str(item, "name");
        k.cls = tr("local orbit");
        k.ra = json_number(item, "ra");
        k.dec = json_number(item, "dec");
        k.vmag = json_number(item, "vmag");
        out.push_back(k);
    }
    return out;
}

// The local-orbit label of a position, "" when no known object is within 2'.
std::string local_label(double jd, double ra, double dec, std::string& name) {
    // 1/30 of a degree is the 2' radius; an answer without a "name" key means nothing matched.
    const std::string json = engine_identify_position(g_app.session, jd, ra, dec, 1.0 / 30.0);
    if (json.find("\"name\":") == std::string::npos) return "";
    name = json_str(json, "name");
    char buf[512];
    // The format itself goes through tr so that the translation can reorder it; the separation is
    // rounded to a whole number.
    std::snprintf(buf, sizeof buf, tr("%s · local orbit · %.0f\""), name.c_str(), json_number(json, "sep_arcsec"));
    return buf;
}

// Builds "(number) name · class · V mag · separation", leaving the number part out when it is
// empty.
std::string skybot_label(const KnownObject& k) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s%s · %s · V %.1f · %.0f\"",
                  k.number.empty() ? "" : ("(" + k.number + ") ").c_str(), k.name.c_str(), k.cls.c_str(),
                  k.vmag, k.separation);
    return buf;
}

}  // namespace

void identify_movers() {
    Session* s = g_app.session;
    if (!s || s->frames.empty()) return;
    const std::string observer = get_setting("mpc_code");
    // The local orbits count as usable only once some have been loaded.
    const bool local = g_app.orbits_loaded.load() > 0;

    int solved = -1;
    double ra = 0.0, dec = 0.0;
    // The field cone uses the first frame whose centre the engine can give; later frames are not
    // tried.
    for (int f = 0; f < static_cast<int>(s->frames.size()) && solved < 0; ++f)
        if (engine_frame_center(s, f, &ra, &dec)) solved = f;

    std::vector<KnownObject> field;
    bool answered = false;
    if (solved < 0) {
        set_status(tr("No plate solved — SkyBoT not queried."));
    } else {
        const auto& fr = s->frames[static_cast<size_t>(solved)];
        // Worked number: a frame 2000 wide and 1500 high gives 2000 × 1.1 / 3600 × 0.75 ≈ 0.458
        // degrees.
        const double radius = std::max(fr.width, fr.height) * 1.1 / 3600.0 * 0.75;
        answered = skybot_cone(fr.jd, ra, dec, radius, observer, field, &g_app.cancel);
        if (!answered)
            set_status(tr(local ? "SkyBoT did not answer (no internet?) — using the local orbits."
                                : "SkyBoT did not answer (no internet?) — no identification."));
    }
    if (cancelled()) return;
    // Per-mover SkyBoT lookups run only when SkyBoT answered and its field is kept. An empty
    // SkyBoT field with local orbits loaded is replaced below, and the movers are then labelled
    // from the local orbits alone.
    const bool skybot_in_use = answered && !(field.empty() && local);
    // With no solved frame, the local field comes from frame 0.
    if (field.empty() && local) field = local_field(solved >= 0 ? solved : 0);
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.known_objects = field;
    }

    for (size_t k = 0; k < s->movers.size(); ++k) {
        // A cancel stops the loop; the labels already written stay.
        if (cancelled()) return;
        const auto& ms = s->movers[k].measurements;
        std::string label;
        if (!ms.empty()) {
            // Only the first measurement of a mover is looked up.
            const auto& m = ms.front();
            if (skybot_in_use) {
                std::vector<KnownObject> near;
                if (skybot_cone(m.jd, m.ra, m.dec, 1.0 / 30.0, observer, near, &g_app.cancel) && !near.empty()) {
                    label = skybot_label(near.front());
                    // The engine gets the number when SkyBoT has one, and the name otherwise.
                    const std::string designation = near.front().number.empty() ? near.front().name : near.front().number;
                    engine_set_designation(s, static_cast<int>(k), designation.c_str());
                }
            }
            if (label.empty() && local) {
                std::string name;
                label = local_label(m.jd, m.ra, m.dec, name);
                if (!label.empty()) engine_set_designation(s, static_cast<int>(k), name.c_str());
            }
        }
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // The label is written even when it is empty, so a mover without a match replaces any
        // earlier label.
        g_app.labels[static_cast<int>(k)] = label;
    }
}

}  // namespace orvane_app
