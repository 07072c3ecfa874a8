// Writes small FITS images for tests: BITPIX 16 with BZERO 32768, a DATE-OBS and an
// EXPTIME card, pixels given row after row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tiny_fits {

inline std::string card(const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    return c;
}

inline bool write(const std::string& path, int width, int height,
                  const std::vector<uint16_t>& pixels, const std::string& date_obs = "",
                  double exptime = 0.0) {
    std::string h;
    char buf[96];
    h += card("SIMPLE  =                    T");
    h += card("BITPIX  =                   16");
    h += card("NAXIS   =                    2");
    std::snprintf(buf, sizeof buf, "NAXIS1  = %20d", width);
    h += card(buf);
    std::snprintf(buf, sizeof buf, "NAXIS2  = %20d", height);
    h += card(buf);
    h += card("BZERO   =                32768");
    h += card("BSCALE  =                    1");
    if (!date_obs.empty()) h += card("DATE-OBS= '" + date_obs + "'");
    std::snprintf(buf, sizeof buf, "EXPTIME = %20.3f", exptime);
    h += card(buf);
    h += card("END");
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    std::string data;
    for (int i = 0; i < width * height; ++i) {
        const int v = static_cast<int>(pixels.at(static_cast<size_t>(i))) - 32768;
        const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
        data += static_cast<char>(u >> 8);
        data += static_cast<char>(u & 0xff);
    }
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    std::ofstream f(path, std::ios::binary);
    f << h << data;
    return static_cast<bool>(f);
}

}  // namespace tiny_fits
