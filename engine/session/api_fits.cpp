// Interface: a frame saved as FITS with the world coordinate system of its plate.
#include "image/fits_writer.h"
#include "orvane_engine.h"
#include "session/api_guard.h"

using namespace orvane;

extern "C" {

int engine_save_fits(Session* s, int frame, const char* path) {
    return guarded(s, 0, [&](Session& ss) {
        if (!ss.results_valid || !path || frame < 0 || static_cast<size_t>(frame) >= ss.frames.size())
            return 0;
        return save_fits(ss.frames[static_cast<size_t>(frame)], path) ? 1 : 0;
    });
}

}  // extern "C"
