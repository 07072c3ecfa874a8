// Keyword map of a header text as engine_image_header gives it (one card or line per line),
// for the front ends' header hints.
#pragma once

#include <map>
#include <string>

namespace orvane {

// "KEY = value / comment" or "KEY = 'text'" lines; keys and values trimmed of blanks and
// quotes. Lines without "=" are skipped; the first occurrence of a keyword counts.
std::map<std::string, std::string> parse_header_keywords(const std::string& text);

}  // namespace orvane
