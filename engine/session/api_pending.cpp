// Interface functions whose stages are not built yet: each returns its failure
// value ("" / "[]" / 0 / -1 or nothing) until its stage replaces it here.
#include "orvane_engine.h"

extern "C" {

// Display stretch and histogram.
void engine_render(Session*, int, double, double, int, int, unsigned char*) {}
int engine_histogram(Session*, int, int, double*, double*) { return 0; }

}  // extern "C"
