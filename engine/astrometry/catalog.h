// Reference catalogues: VizieR query addresses and the catalogue file reader.
#pragma once

#include <string>

#include "session.h"

namespace orvane {

// Reads a catalogue file (VizieR tab-separated or fixed-width) at the given epoch
// (decimal years), keeping stars not fainter than faint_mag and, when max_ruwe > 0,
// with RUWE not above it. Brightest first (stable). An unreadable file gives an empty list.
RefCatalog read_catalog(const std::string& path, double epoch, double faint_mag, double max_ruwe);

}  // namespace orvane
