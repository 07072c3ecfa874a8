// Interface: catalogue query addresses.
#include "api_guard.h"
#include "orvane_engine.h"

using namespace orvane;

extern "C" {

const char* engine_gaia_url(Session*, const char*, const char*) { return ""; }
const char* engine_catalog_plan(Session*, int, const char*, const char*) { return ""; }

}  // extern "C"
