// Field centre and equipment taken from the first image's header when the user gave none.
#pragma once

#include <string>

struct Session;

namespace orvane_cli {

// Fills empty ra/dec texts from OBJCTRA/OBJCTDEC (as written) or the header's equatorial
// world coordinates (degrees: the image centre's, or CRVAL1/CRVAL2),
// and sets focal_length_mm, pixel_width_mm and pixel_height_mm from FOCALLEN, XPIXSZ and
// YPIXSZ, as orvane::read_header_hints reads them. Throws std::runtime_error when one of
// those values is not a number (after applying the hints read before it).
// Returns the list of hints applied, for the progress messages.
std::string apply_header_hints(Session* s, std::string& ra_text, std::string& dec_text);

}  // namespace orvane_cli
