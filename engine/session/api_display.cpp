// Interface: the display stretch and the histogram of a frame.
#include "astrometry/display.h"
#include "orvane_engine.h"
#include "session/api_guard.h"

using namespace orvane;

namespace {

// Frames are shown only from valid results; in every other case this gives nullptr, so the render
// leaves the caller's buffer untouched and the histogram returns 0.
const Frame* display_frame(const Session& s, int frame) {
    if (!s.results_valid || frame < 0 || static_cast<size_t>(frame) >= s.frames.size()) return nullptr;
    return &s.frames[static_cast<size_t>(frame)];
}

}  // namespace

extern "C" {

void engine_render(Session* s, int frame, double low_pct, double high_pct, int stretch,
                   int invert, unsigned char* rgba) {
    // A null buffer returns before the session is even checked.
    if (!rgba) return;
    guarded_void(s, [&](Session& ss) {
        if (const Frame* f = display_frame(ss, frame))
            render_display(f->pixels, low_pct, high_pct, stretch, invert != 0, rgba);
    });
}

int engine_histogram(Session* s, int frame, int bins, double* counts, double* range) {
    return guarded(s, 0, [&](Session& ss) {
        const Frame* f = display_frame(ss, frame);
        return f && display_histogram(f->pixels, bins, counts, range) ? 1 : 0;
    });
}

}  // extern "C"
