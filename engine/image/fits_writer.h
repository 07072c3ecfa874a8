// A frame written as FITS: 16-bit pixels (BZERO 32768), observation time, exposure and
// source file name, and for a solved plate its world coordinate system (TAN, or TAN-SIP for
// plates of order 2 and 3).
#pragma once

#include <string>

#include "session/session.h"

namespace orvane {

// "%.15G", with ".0" appended when the text has neither '.' nor 'E' (30 -> "30.0").
std::string format_fits_real(double value);

// Header cards, each exactly 80 characters. A value card: "%-8s= %20s" and " / comment"
// when there is one. A text card: the text in single quotes, padded with blanks to at least
// 8 characters, an inner quote doubled.
std::string fits_value_card(const std::string& keyword, const std::string& value,
                            const std::string& comment = "");
std::string fits_text_card(const std::string& keyword, const std::string& text,
                           const std::string& comment = "");

// The whole header of a frame, END included, padded with blanks to whole 2880-byte blocks.
std::string fits_header(const Frame& frame);

// Writes the frame to `path`: into a new temporary file in the same folder, renamed over
// `path` only when everything was written, so a failed save leaves no partial file and an
// earlier file of that name untouched. False on any failure.
bool save_fits(const Frame& frame, const std::string& path);

}  // namespace orvane
