// Small FITS files built by the tests themselves: header cards, END, 2880-byte blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch.h"

namespace fixture {

// One 80-character card "KEYWORD = value" (value written as given, e.g. "'text'").
inline std::string card(const std::string& key, const std::string& value) {
    std::string c = key;
    c.resize(8, ' ');
    c += "= " + value;
    c.resize(80, ' ');
    return c;
}

inline std::string raw_card(const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    return c;
}

inline std::string header(const std::vector<std::string>& cards, bool with_end = true,
                          bool pad = true) {
    std::string h;
    for (const auto& c : cards) h += c;
    if (with_end) h += raw_card("END");
    if (pad) h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return h;
}

// Data values as big-endian bytes of the given BITPIX, padded to a whole block.
inline std::string data(int bitpix, const std::vector<double>& values, bool pad = true) {
    std::string d;
    for (double v : values) {
        uint8_t b[8];
        size_t n = 0;
        uint64_t u = 0;
        switch (bitpix) {
            case 8: u = static_cast<uint8_t>(v); n = 1; break;
            case 16: u = static_cast<uint16_t>(static_cast<int16_t>(v)); n = 2; break;
            case 32: u = static_cast<uint32_t>(static_cast<int32_t>(v)); n = 4; break;
            case -32: {
                float f = static_cast<float>(v);
                uint32_t w;
                std::memcpy(&w, &f, 4);
                u = w;
                n = 4;
                break;
            }
            default: std::memcpy(&u, &v, 8); n = 8; break;
        }
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(u >> (8 * (n - 1 - i)));
        d.append(reinterpret_cast<const char*>(b), n);
    }
    if (pad) d.resize((d.size() + 2879) / 2880 * 2880, '\0');
    return d;
}

// A complete image: mandatory keywords first, then `extra` cards.
inline std::string image(int bitpix, int width, int height, const std::vector<double>& values,
                         const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cards = {card("SIMPLE", "T"), card("BITPIX", std::to_string(bitpix)),
                                      card("NAXIS", "2"), card("NAXIS1", std::to_string(width)),
                                      card("NAXIS2", std::to_string(height))};
    cards.insert(cards.end(), extra.begin(), extra.end());
    return header(cards) + data(bitpix, values);
}

inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

// The whole file as bytes ("" when it cannot be read).
inline std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace fixture
