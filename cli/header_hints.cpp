/*
 * Fills the field centre and the equipment settings of a session from the first image's header,
 * through orvane::read_header_hints. An OBJCTRA/OBJCTDEC pair is copied as written and takes
 * precedence over CRVAL-style coordinates, which are formatted as degree texts. Each non-empty
 * equipment value is pushed into the session before any reported error is thrown. The returned
 * text lists what was applied; each entry starts with a space and ends with ';'.
 */
#include "header_hints.h"

#include <cstdio>
#include <stdexcept>

#include "image/header_keywords.h"
#include "orvane_engine.h"

namespace orvane_cli {

std::string apply_header_hints(Session* s, std::string& ra_text, std::string& dec_text) {
    std::string applied;
    // With no image loaded there is no header to read, so nothing is applied and the empty list is
    // returned.
    if (engine_image_count(s) <= 0) return applied;
    const char* header = engine_image_header(s, 0);
    const orvane::HeaderHints h =
        orvane::read_header_hints(header ? header : "", ra_text.empty() || dec_text.empty());
    if (h.has_objct()) {
        ra_text = h.objct_ra;
        dec_text = h.objct_dec;
        applied += " field centre from OBJCTRA/OBJCTDEC;";
    } else if (h.has_crval()) {
        // A single number is read as degrees by the run, so no conversion is needed.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.8f", h.crval_ra);
        ra_text = buf;
        std::snprintf(buf, sizeof buf, "%.8f", h.crval_dec);
        dec_text = buf;
        applied += h.centre_from_wcs ? " field centre from the header's world coordinates;"
                                     : " field centre from CRVAL1/CRVAL2;";
    }
    if (!h.focal_length_mm.empty()) {
        engine_set_setting(s, "focal_length_mm", h.focal_length_mm.c_str());
        applied += " focal length " + h.focal_length_mm + " mm;";
    }
    if (!h.pixel_width_mm.empty()) {
        engine_set_setting(s, "pixel_width_mm", h.pixel_width_mm.c_str());
        applied += " pixel width " + h.pixel_width_mm + " mm;";
    }
    if (!h.pixel_height_mm.empty()) {
        engine_set_setting(s, "pixel_height_mm", h.pixel_height_mm.c_str());
        applied += " pixel height " + h.pixel_height_mm + " mm;";
    }
    // Thrown only after the settings above are applied, so those stay in the session; the caller
    // reports this as bad input.
    if (!h.error.empty()) throw std::runtime_error(h.error);
    return applied;
}

}  // namespace orvane_cli
