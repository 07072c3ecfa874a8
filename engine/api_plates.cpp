// Interface: sky and pixel conversions on solved frames, and measuring by hand.
#include "api_guard.h"
#include "orvane_engine.h"

using namespace orvane;

extern "C" {

int engine_pixel_to_sky(Session*, int, double, double, double*, double*) { return 0; }
int engine_sky_to_pixel(Session*, int, double, double, double*, double*) { return 0; }
int engine_frame_center(Session*, int, double*, double*) { return 0; }
int engine_measure_at(Session*, int, double, double, PointMeasurement*) { return 0; }
int engine_add_manual(Session*, int, int, double, double) { return -1; }

}  // extern "C"
