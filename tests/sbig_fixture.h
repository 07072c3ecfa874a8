// Small SBIG camera files made by the tests: a 2048-byte text header (NUL-padded) and
// 16-bit little-endian pixels, raw or with the per-row difference compression.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sbig_fixture {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The header block: the format line, "key = value" lines and "End", each followed by `eol`.
inline std::string header(const std::string& format_line, const Fields& fields,
                          const std::string& eol = "\n\r") {
    std::string h = format_line + eol;
    for (const auto& [k, v] : fields) h += k + " = " + v + eol;
    h += "End" + eol;
    h.resize(2048, '\0');
    return h;
}

inline void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

inline std::string raw_data(const std::vector<uint16_t>& pixels) {
    std::string d;
    for (uint16_t v : pixels) put16(d, v);
    return d;
}

// One difference-coded row: the first pixel, then one signed byte per step, or the escape
// byte 0x80 and the full value when the step does not fit. Stored raw (count 2 x width)
// when that is not longer.
inline std::string compressed_row(const uint16_t* px, size_t width) {
    std::string row;
    put16(row, px[0]);
    for (size_t i = 1; i < width; ++i) {
        const int d = int(px[i]) - int(px[i - 1]);
        if (d >= -127 && d <= 127) {
            row += static_cast<char>(static_cast<int8_t>(d));
        } else {
            row += '\x80';
            put16(row, px[i]);
        }
    }
    if (row.size() >= 2 * width) row = raw_data(std::vector<uint16_t>(px, px + width));
    std::string out;
    put16(out, static_cast<uint16_t>(row.size()));
    return out + row;
}

inline std::string compressed_data(const std::vector<uint16_t>& pixels, size_t width) {
    std::string d;
    for (size_t r = 0; r * width < pixels.size(); ++r) d += compressed_row(pixels.data() + r * width, width);
    return d;
}

// A whole file with the usual fields; `extra` fields follow them.
inline std::string file(int width, int height, const std::vector<uint16_t>& pixels,
                        bool compressed, const Fields& extra = {}) {
    Fields f = {{"Width", std::to_string(width)}, {"Height", std::to_string(height)}};
    f.insert(f.end(), extra.begin(), extra.end());
    const std::string format = compressed ? "ST-7 Compressed Image" : "ST-7 Image";
    return header(format, f) + (compressed ? compressed_data(pixels, static_cast<size_t>(width))
                                           : raw_data(pixels));
}

// A test image with smooth runs, large jumps and the extreme values.
inline std::vector<uint16_t> test_pixels(int width, int height) {
    std::vector<uint16_t> px;
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            uint16_t v = static_cast<uint16_t>(1000 + 3 * x + 7 * y + (seed >> 28));
            if ((x + y) % 11 == 0) v = static_cast<uint16_t>(seed >> 16);  // a jump
            if (x == 0 && y == 1) v = 0;
            if (x == 1 && y == 1) v = 65535;
            px.push_back(v);
        }
    }
    return px;
}

}  // namespace sbig_fixture
