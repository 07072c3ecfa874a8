// Interface: the run, its results and the edits of movers after a run.
#include "session/api_guard.h"
#include "orvane_engine.h"
#include "session/results_json.h"
#include "session/runner.h"

using namespace orvane;

namespace {

bool valid_frame(const Session& s, int frame) {
    return s.results_valid && frame >= 0 && static_cast<size_t>(frame) < s.frames.size();
}

bool valid_mover(const Session& s, int mover) {
    // Movers use the same combined numbering as engine_add_manual; this check does not need valid
    // results.
    return mover >= 0 && static_cast<size_t>(mover) < s.movers.size() + s.manual_movers.size();
}

// After an edit the document is rebuilt, but only while it describes valid results:
// after a failed run the error document stays.
void rebuild_after_edit(Session& s) {
    if (s.results_valid) build_results_json(s);
}

}  // namespace

extern "C" {

int engine_run(Session* s, const char* catalog_path, const char* field_ra, const char* field_dec,
               const char* designation) {
    return guarded(s, -1, [&](Session& ss) {
        return run_session(ss, catalog_path, field_ra, field_dec, designation);
    });
}

void engine_set_cancel(Session* s, int stop) {
    // This is set without the guard; any nonzero stop counts as true.
    if (s) s->cancel.value.store(stop != 0);
}

const char* engine_last_json(Session* s) {
    // Returns whatever document the last run or edit built.
    return guarded<const char*>(s, "", [](Session& ss) { return ss.json_text.c_str(); });
}

int engine_frame_count(Session* s) {
    return guarded(s, 0, [](Session& ss) {
        // Before a valid run there are no frames to report.
        return ss.results_valid ? static_cast<int>(ss.frames.size()) : 0;
    });
}

int engine_frame_size(Session* s, int frame, int* width, int* height) {
    // Null out-pointers give 0 without touching the session.
    if (!width || !height) return 0;
    return guarded(s, 0, [&](Session& ss) {
        if (!valid_frame(ss, frame)) return 0;
        const Frame& f = ss.frames[static_cast<size_t>(frame)];
        *width = f.width;
        *height = f.height;
        return 1;
    });
}

void engine_frame_rgba(Session* s, int frame, unsigned char* rgba) {
    if (!rgba) return;
    guarded_void(s, [&](Session& ss) {
        if (!valid_frame(ss, frame)) return;
        frame_preview_rgba(ss.frames[static_cast<size_t>(frame)], rgba);
    });
}

const char* engine_detections_json(Session* s, int frame) {
    return guarded<const char*>(s, "[]", [&](Session& ss) -> const char* {
        if (!valid_frame(ss, frame)) return "[]";
        try {
            // The document is built locally first, so a throw leaves the previous text in place.
            std::string doc = detections_json(ss, static_cast<size_t>(frame));
            // This buffer is shared with engine_identify_position, so either call replaces the
            // text whose pointer the other returned.
            ss.position_ident_text = std::move(doc);
        } catch (...) {
            return "[]";
        }
        return ss.position_ident_text.c_str();
    });
}

void engine_set_designation(Session* s, int mover, const char* text) {
    guarded_void(s, [&](Session& ss) {
        // Designation edits need valid results, unlike note and exclusion edits; an invalid mover
        // index still rebuilds the document.
        if (!ss.results_valid) return;
        if (valid_mover(ss, mover)) {
            const size_t k = static_cast<size_t>(mover);
            Mover& m = k < ss.movers.size() ? ss.movers[k] : ss.manual_movers[k - ss.movers.size()];
            m.designation = text ? text : "";
        }
        build_results_json(ss);
    });
}

void engine_set_note(Session* s, int mover, int frame, const char* text) {
    guarded_void(s, [&](Session& ss) {
        if (!valid_mover(ss, mover)) return;
        // Entries are keyed by the mover and frame pair, the frame is not checked, and a later
        // call replaces the earlier text.
        ss.note_overrides[{mover, frame}] = text ? text : "";
        rebuild_after_edit(ss);
    });
}

void engine_set_excluded(Session* s, int mover, int frame, int flag) {
    guarded_void(s, [&](Session& ss) {
        if (!valid_mover(ss, mover)) return;
        // Any nonzero flag excludes; zero stores false rather than removing the entry.
        ss.exclusions[{mover, frame}] = flag != 0;
        rebuild_after_edit(ss);
    });
}

}  // extern "C"
