// Keyword map of a header text as engine_image_header gives it (one card or line per line),
// and the field-centre and optics hints that the front ends take from it.
#pragma once

#include <cmath>
#include <map>
#include <string>

#include "session/session.h"

namespace orvane {

// "KEY = value / comment" or "KEY = 'text'" lines; keys and values trimmed of blanks and
// quotes. Lines without "=" are skipped; the first occurrence of a keyword counts.
std::map<std::string, std::string> parse_header_keywords(const std::string& text);

// What a header offers when the user gave no field centre or optics. The hints are read in
// this order, and the first value that is not a number ends the reading (the hints read
// before it stay; `error` says which value it was):
// 1. only when `want_centre`: OBJCTRA and OBJCTDEC as written, else the centre from an
//    equatorial world coordinate system (CTYPE1/2 of right ascension and declination; CRVAL
//    of any other or blank CTYPE is no sky position): with a full one (CRPIX, NAXIS and a CD
//    matrix or CDELT) the sky position of the image centre, else CRVAL1 and CRVAL2;
// 2. FOCALLEN (mm) when its number is greater than 0;
// 3. XPIXSZ (micrometres) when greater than 0, and then YPIXSZ when greater than 0 (without
//    a positive XPIXSZ the height is not read).
// A number is read as the settings read one (a leading number, classic locale); a value
// with no leading number, or out of range, is not a number.
struct HeaderHints {
    std::string objct_ra, objct_dec;      // OBJCTRA and OBJCTDEC as written (both or neither)
    double crval_ra = kNaN;               // field centre from the header's world coordinate
    double crval_dec = kNaN;              // system, degrees (only without OBJCT*)
    bool centre_from_wcs = false;         // that centre is the image centre's, not CRVAL
    std::string focal_length_mm;          // FOCALLEN as written: the focal_length_mm setting
    std::string pixel_width_mm;           // XPIXSZ / 1000 ("%.10g"): the pixel_width_mm setting
    std::string pixel_height_mm;          // YPIXSZ / 1000: the pixel_height_mm setting
    std::string error;                    // "the header value of KEY is not a number: 'text'"
    bool has_objct() const { return !objct_ra.empty() || !objct_dec.empty(); }
    bool has_crval() const { return !std::isnan(crval_ra) && !std::isnan(crval_dec); }
};
HeaderHints read_header_hints(const std::string& header_text, bool want_centre);

}  // namespace orvane
