// Interface: the run, its results and the edits of movers after a run.
#include "api_guard.h"
#include "orvane_engine.h"

using namespace orvane;

extern "C" {

int engine_run(Session*, const char*, const char*, const char*, const char*) { return -1; }

const char* engine_last_json(Session* s) {
    // The pointer refers into the session's json_text, so it lasts only until that string changes
    // or the session is destroyed.
    return guarded<const char*>(s, "", [](Session& ss) { return ss.json_text.c_str(); });
}

int engine_frame_count(Session* s) {
    return guarded(s, 0, [](Session& ss) {
        // Reports frames only while results_valid holds, so after engine_clear_images this gives 0
        // even if frames still has entries.
        return ss.results_valid ? static_cast<int>(ss.frames.size()) : 0;
    });
}

int engine_frame_size(Session*, int, int*, int*) { return 0; }
void engine_frame_rgba(Session*, int, unsigned char*) {}
const char* engine_detections_json(Session*, int) { return "[]"; }
void engine_set_designation(Session*, int, const char*) {}
void engine_set_note(Session*, int, int, const char*) {}
void engine_set_excluded(Session*, int, int, int) {}

}  // extern "C"
