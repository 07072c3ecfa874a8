// Interface functions whose stages are not built yet: each returns its failure
// value ("" / "[]" / 0 / -1 or nothing) until its stage replaces it here.
#include "orvane_engine.h"

extern "C" {

}  // extern "C"
