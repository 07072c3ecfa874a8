#include "header_keywords.h"

#include <cstdio>

#include "session/settings.h"

namespace orvane {

namespace {

std::string trim_card(const std::string& t) {
    auto junk = [](char c) { return c == ' ' || c == '\t' || c == '\'' || c == '\r'; };
    size_t a = 0, b = t.size();
    while (a < b && junk(t[a])) ++a;
    while (b > a && junk(t[b - 1])) --b;
    return t.substr(a, b - a);
}

// The number of a header value; false (with the reason in `error`) when it is none.
bool header_number(const std::map<std::string, std::string>& kw, const char* key, double& v,
                   std::string& error) {
    const std::string& text = kw.at(key);
    if (try_parse_number(text, v)) return true;
    error = std::string("the header value of ") + key + " is not a number: '" + text + "'";
    return false;
}

std::string setting_text_of(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

std::map<std::string, std::string> parse_header_keywords(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        size_t q1 = value.find('\'');
        if (q1 == std::string::npos) {
            size_t c = value.find(" /");
            if (c != std::string::npos) value.resize(c);
        } else {
            size_t q2 = value.find('\'', q1 + 1);
            value = q2 == std::string::npos ? value.substr(q1 + 1)
                                            : value.substr(q1 + 1, q2 - q1 - 1);
        }
        out.emplace(trim_card(line.substr(0, eq)), trim_card(value));
    }
    return out;
}

HeaderHints read_header_hints(const std::string& header_text, bool want_centre) {
    HeaderHints h;
    const std::map<std::string, std::string> kw = parse_header_keywords(header_text);
    auto has = [&](const char* k) { return kw.count(k) != 0; };
    double v = 0.0;
    if (want_centre) {
        if (has("OBJCTRA") && has("OBJCTDEC")) {
            h.objct_ra = kw.at("OBJCTRA");
            h.objct_dec = kw.at("OBJCTDEC");
        } else if (has("CRVAL1") && has("CRVAL2")) {
            double ra = 0.0, dec = 0.0;
            if (!header_number(kw, "CRVAL1", ra, h.error)) return h;
            if (!header_number(kw, "CRVAL2", dec, h.error)) return h;
            h.crval_ra = ra;
            h.crval_dec = dec;
        }
    }
    if (has("FOCALLEN")) {
        if (!header_number(kw, "FOCALLEN", v, h.error)) return h;
        if (v > 0) h.focal_length_mm = kw.at("FOCALLEN");
    }
    if (!has("XPIXSZ")) return h;
    if (!header_number(kw, "XPIXSZ", v, h.error)) return h;
    if (!(v > 0)) return h;
    h.pixel_width_mm = setting_text_of(v / 1000.0);
    if (has("YPIXSZ")) {
        if (!header_number(kw, "YPIXSZ", v, h.error)) return h;
        if (v > 0) h.pixel_height_mm = setting_text_of(v / 1000.0);
    }
    return h;
}

}  // namespace orvane
