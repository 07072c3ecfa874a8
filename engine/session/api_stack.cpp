// Interface: the track-and-stack image, appended to the session's frames.
#include <utility>

#include "detect/detect.h"
#include "movers/track_stack.h"
#include "orvane_engine.h"
#include "session/api_guard.h"
#include "session/constants.h"
#include "session/results_json.h"
#include "session/settings.h"

using namespace orvane;

extern "C" {

int engine_track_stack(Session* s, double rate, double pa, int mode) {
    return guarded(s, -1, [&](Session& ss) {
        if (!ss.results_valid || mode < 0 || mode > 2) return -1;
        Frame stacked;
        int used = 0;
        if (!track_stack_frame(ss.frames, rate, pa, static_cast<StackMode>(mode), stacked, used)) return -1;
        // Detection as on any frame, without the trail search; the gain is the run's unless
        // the settings give one, times the number of frames a mean combines (2/pi of that
        // for a median, whose noise is larger).
        DetectionParams params = make_detection_params(ss.settings);
        if (!(setting_number(ss.settings, "gain", 0.0) > 0.0) && ss.run_gain > 0.0) params.gain = ss.run_gain;
        if (mode == 1) params.gain *= used;
        if (mode == 2) params.gain *= used * 2.0 / kPi;
        params.trail_detect = false;
        stacked.detections = detect_frame(stacked, params);
        stacked.detection_status.assign(stacked.detections.size(), 0);
        ss.frames.push_back(std::move(stacked));
        build_results_json(ss);
        return static_cast<int>(ss.frames.size()) - 1;
    });
}

}  // extern "C"
