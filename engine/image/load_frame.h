// The session's image loader: reads image i with the mirror, time, pier-side and
// calibration settings applied.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "session/session.h"

namespace orvane {

// Reads image `index` of the session's image list. Throws std::out_of_range for a bad
// index and std::runtime_error for an unreadable image (or an unreadable dark or flat when
// `calibrate` is set).
Image load_frame(const Session& session, size_t index, bool calibrate);

// Median of the values that are not NaN; NaN when none is left.
double median_ignoring_nan(std::vector<float> values);

// Number reader for the keys of other programs' configuration files (ExpUnit,
// TimeOffsetH, TimeDelay, AutoRotatePier): the default when absent or empty.
double legacy_number(const Settings& settings, const std::string& key, double def);

// True when the path ends in ".fit", ".fts" or ".fits", ignoring case.
bool is_fits_path(const std::string& path);

}  // namespace orvane
