#include "header_hints.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "image/header_keywords.h"
#include "orvane_engine.h"

namespace orvane_cli {

namespace {

// The whole value must read as a number (blanks around it allowed).
double header_number(const std::string& key, const std::string& value) {
    const char* p = value.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(p, &end);
    bool ok = end != p && errno != ERANGE;
    if (ok)
        for (const char* q = end; *q; ++q)
            if (*q != ' ' && *q != '\t') ok = false;
    if (!ok) throw std::runtime_error("header value of " + key + " is not a number: '" + value + "'");
    return v;
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

std::string apply_header_hints(Session* s, std::string& ra_text, std::string& dec_text) {
    std::string applied;
    if (engine_image_count(s) <= 0) return applied;
    auto kw = orvane::parse_header_keywords(engine_image_header(s, 0));
    auto has = [&](const char* k) { return kw.count(k) != 0; };
    if (ra_text.empty() || dec_text.empty()) {
        if (has("OBJCTRA") && has("OBJCTDEC")) {
            ra_text = kw["OBJCTRA"];
            dec_text = kw["OBJCTDEC"];
            applied += " field centre from OBJCTRA/OBJCTDEC;";
        } else if (has("CRVAL1") && has("CRVAL2")) {
            // A single number is read as degrees by the run, so no conversion is needed.
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.8f", header_number("CRVAL1", kw["CRVAL1"]));
            ra_text = buf;
            std::snprintf(buf, sizeof buf, "%.8f", header_number("CRVAL2", kw["CRVAL2"]));
            dec_text = buf;
            applied += " field centre from CRVAL1/CRVAL2;";
        }
    }
    if (has("FOCALLEN") && header_number("FOCALLEN", kw["FOCALLEN"]) > 0) {
        engine_set_setting(s, "focal_length_mm", kw["FOCALLEN"].c_str());
        applied += " focal length " + kw["FOCALLEN"] + " mm;";
    }
    if (has("XPIXSZ")) {
        double px = header_number("XPIXSZ", kw["XPIXSZ"]);
        if (px > 0) {
            engine_set_setting(s, "pixel_width_mm", number_text(px / 1000).c_str());
            applied += " pixel width " + kw["XPIXSZ"] + " um;";
            if (has("YPIXSZ")) {
                double py = header_number("YPIXSZ", kw["YPIXSZ"]);
                if (py > 0) {
                    engine_set_setting(s, "pixel_height_mm", number_text(py / 1000).c_str());
                    applied += " pixel height " + kw["YPIXSZ"] + " um;";
                }
            }
        }
    }
    return applied;
}

}  // namespace orvane_cli
