// Image readers: the entry point that chooses FITS or SBIG by the file name, and the formats.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"

namespace orvane {

// Reads an image file; throws std::runtime_error with a message on failure.
Image read_image(const std::string& path, bool mirror_h, bool mirror_v, bool start_flag);

// Format readers over the whole file's bytes.
Image read_fits(const std::vector<uint8_t>& bytes, bool start_flag);
Image read_sbig(const std::vector<uint8_t>& bytes, bool start_flag);

// Header text (one card or line per line) and the keyword map of an image file.
struct HeaderInfo {
    std::string text;
    std::map<std::string, std::string> keywords;
};
HeaderInfo header_text(const std::string& path);

// The header text and keyword map of an SBIG file's bytes (lines of its text header).
HeaderInfo sbig_header_text(const std::vector<uint8_t>& bytes);

// The whole content of a file; throws "cannot open " + path when it cannot be read.
std::vector<uint8_t> read_file_bytes(const std::string& path);

// The size check of every reader: width and height must lie in 1...65535, else the error
// reader + ": bad size" (for example "FITS: bad size").
void check_image_size(const char* reader, double width, double height);

// True when the path ends in ".fit", ".fts" or ".fits", ignoring case.
bool is_fits_name(const std::string& path);

// The text without the spaces, tabs, CR and LF at either end (header keys and values).
std::string trim_header_text(std::string_view text);

// One 80-byte FITS card: its keyword (first 8 characters, trimmed) and, for a card with
// "=" in column 9, its value text (quoted strings unquoted, comments removed, trimmed).
// Returns true when the card carries a value.
bool parse_fits_card(std::string_view card, std::string& keyword, std::string& value);

}  // namespace orvane
