// Writes small FITS images for tests: BITPIX 16 with BZERO 32768, a DATE-OBS and an
// EXPTIME card, pixels given row after row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fits_fixture.h"

namespace tiny_fits {

// Returns whether the stream is still good after writing; `pixels` needs at least width*height
// values, or `at` throws.
inline bool write(const std::string& path, int width, int height,
                  const std::vector<uint16_t>& pixels, const std::string& date_obs = "",
                  double exptime = 0.0) {
    // With BITPIX 16, BZERO 32768 lets unsigned pixels sit in signed storage: 0 is stored as
    // -32768 and 65535 as 32767.
    std::vector<std::string> extra = {fixture::card("BZERO", "32768"),
                                      fixture::card("BSCALE", "1")};
    // Written as a quoted FITS string, and left out when empty.
    if (!date_obs.empty()) extra.push_back(fixture::card("DATE-OBS", "'" + date_obs + "'"));
    char buf[32];
    // Always written, to three decimals: 1.5 becomes "1.500", and no exposure gives "0.000".
    std::snprintf(buf, sizeof buf, "%.3f", exptime);
    extra.push_back(fixture::card("EXPTIME", buf));
    std::vector<double> stored;
    stored.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height); ++i)
        stored.push_back(static_cast<double>(pixels.at(i)) - 32768.0);
    std::ofstream f(path, std::ios::binary);
    f << fixture::image(16, width, height, stored, extra);
    return static_cast<bool>(f);
}

}  // namespace tiny_fits
