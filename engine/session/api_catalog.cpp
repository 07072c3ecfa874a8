// Interface: catalogue query addresses.
#include <exception>

#include "session/api_guard.h"
#include "astrometry/catalog.h"
#include "image/image_reader.h"
#include "orvane_engine.h"
#include "session/constants.h"
#include "session/settings.h"

using namespace orvane;

namespace {

// Catalogue box (arcmin): the first image's width times the nominal plate scale,
// plus the pointing margin on both sides; 30 arcmin when that cannot be known.
double catalog_box_arcmin(const Session& s) {
    const double fallback = 30.0;
    if (s.image_paths.empty()) return fallback;
    int width = 0;
    // Any failure to read the first image, such as a missing or unreadable file, falls back to the
    // 30 arcmin box instead of failing the whole plan.
    try {
        const bool mirror_h = setting_number(s.settings, "flip_horizontal") != 0;
        const bool mirror_v = setting_number(s.settings, "flip_vertical") != 0;
        width = read_image(s.image_paths[0], mirror_h, mirror_v, false).width;
    } catch (const std::exception&) {
        return fallback;
    }
    if (width < 1) return fallback;
    // Nominal scale in arcsec per pixel, from pixel size over focal length; for example 0.009 mm
    // over 1000 mm gives about 1.86 arcsec, so a 2000 px width and the default tolerance of 5 give
    // 61.9 + 10 = 71.9 arcmin.
    const double scale = setting_number(s.settings, "pixel_width_mm") /
                         setting_number(s.settings, "focal_length_mm") * kArcsecPerRadianTo1Place;
    // The negated test also catches NaN, and the finite test catches a zero focal length.
    if (!(scale > 0) || !std::isfinite(scale)) return fallback;
    return width * scale / 60.0 + 2.0 * setting_number(s.settings, "pointing_tolerance", 5.0);
}

const char* plan(Session& s, int kind, const char* ra_text, const char* dec_text) {
    const double dec = parse_field_dec(dec_text);
    const double ra = parse_field_ra(ra_text);
    const double box = catalog_box_arcmin(s);
    const double faint = setting_number(s.settings, "catalog_faint_mag");
    // The address is kept in the session so that the returned pointer stays valid until the next
    // plan replaces it.
    s.query_url_text = catalog_query_path(kPrimaryVizierHost, kind, ra, dec, box, faint);
    return s.query_url_text.c_str();
}

}  // namespace

extern "C" {

const char* engine_gaia_url(Session* s, const char* field_ra, const char* field_dec) {
    return guarded<const char*>(s, "", [&](Session& ss) {
        return plan(ss, kCatalogGaiaDr3, field_ra, field_dec);
    });
}

const char* engine_catalog_plan(Session* s, int kind, const char* field_ra,
                                const char* field_dec) {
    return guarded<const char*>(s, "", [&](Session& ss) {
        return plan(ss, kind, field_ra, field_dec);
    });
}

}  // extern "C"
