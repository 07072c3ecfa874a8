// Interface: orbit files and the offline identification of known objects.
#include <exception>
#include <string>

#include "ident/known_objects.h"
#include "ident/orbit_files.h"
#include "orvane_engine.h"
#include "session/api_guard.h"

using namespace orvane;

extern "C" {

int engine_load_orbits(Session* s, const char* mpcorb_path, const char* comet_path) {
    return guarded(s, 0, [&](Session& ss) {
        try {
            // Null paths are passed on as empty strings.
            load_orbit_files(ss.orbits, mpcorb_path ? mpcorb_path : "", comet_path ? comet_path : "");
        } catch (...) {
            // A load that cannot finish holds nothing rather than a part of the files.
            ss.orbits = OrbitList{};
            return 0;
        }
        // The count of loaded orbits, so 0 can mean either empty files or a failed load.
        return static_cast<int>(ss.orbits.orbits.size());
    });
}

const char* engine_identify_position(Session* s, double jd, double ra, double dec, double radius) {
    // The fallbacks are string literals; successful results are kept in the session and stay valid
    // until the same call runs again.
    if (!s) return "[]";
    try {
        s->position_ident_text =
            hits_json(identify_position(s->orbits, site_from_settings(s->settings), jd, ra, dec, radius), false);
    } catch (...) {
        return "[]";
    }
    return s->position_ident_text.c_str();
}

const char* engine_identify_frame(Session* s, int frame, double vmag_limit) {
    if (!s) return "[]";
    try {
        if (!s->results_valid || frame < 0 || static_cast<size_t>(frame) >= s->frames.size()) return "[]";
        const Frame& f = s->frames[static_cast<size_t>(frame)];
        // This is the same test as the plate conversions' solved-frame check, since identification
        // needs the frame's plate.
        if (!f.solved || f.plate.xi_terms.size() < 3 || f.plate.eta_terms.size() < 3) return "[]";
        s->frame_ident_text =
            hits_json(identify_frame(s->orbits, site_from_settings(s->settings), f, vmag_limit), true);
    } catch (...) {
        return "[]";
    }
    return s->frame_ident_text.c_str();
}

}  // extern "C"
