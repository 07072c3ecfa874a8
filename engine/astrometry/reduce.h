// The reduction pipeline: detection, identification, plates, zero points and movers.
#pragma once

#include <vector>

#include "session/session.h"

namespace orvane {

// Reduces one run: every image becomes a Frame (input order) with its detections and,
// when it can be solved, its plate solution and zero point. Field centre in degrees.
// Log lines count images from 1 and are at most 255 characters long.
RunResult reduce_run(std::vector<Image> images, const RefCatalog& stars, double field_ra,
                     double field_dec, const Session& session, bool search_movers);

}  // namespace orvane
