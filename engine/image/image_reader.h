// Image readers: the entry point that chooses FITS or SBIG by the file name, and the formats.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "session.h"

namespace orvane {

// Reads an image file; throws std::runtime_error with a message on failure.
Image read_image(const std::string& path, bool mirror_h, bool mirror_v, bool start_flag);

// Format readers over the whole file's bytes.
Image read_fits(const std::vector<uint8_t>& bytes, bool start_flag);

// Header text (one card or line per line) and the keyword map of an image file.
struct HeaderInfo {
    std::string text;
    std::map<std::string, std::string> keywords;
};
HeaderInfo header_text(const std::string& path);

}  // namespace orvane
