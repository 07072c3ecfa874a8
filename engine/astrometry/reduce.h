// The reduction pipeline: detection, identification, plates, zero points and movers.
#pragma once

#include <vector>

#include "session.h"

namespace orvane {

RunResult reduce_run(std::vector<Image> images, const RefCatalog& stars, double field_ra,
                     double field_dec, const Session& session, bool search_movers);

}  // namespace orvane
