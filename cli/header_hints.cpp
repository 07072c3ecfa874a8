#include "header_hints.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "orvane_engine.h"

namespace orvane_cli {

namespace {

std::string trim(const std::string& t) {
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\'' || c == '\r'; };
    size_t a = 0, b = t.size();
    while (a < b && strip(t[a])) ++a;
    while (b > a && strip(t[b - 1])) --b;
    return t.substr(a, b - a);
}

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

std::map<std::string, std::string> parse_header_keywords(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() + 1 : nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        size_t q1 = value.find('\'');
        if (q1 == std::string::npos) {
            size_t c = value.find(" /");
            if (c != std::string::npos) value.resize(c);
        } else {
            size_t q2 = value.find('\'', q1 + 1);
            value = value.substr(q1 + 1, q2 == std::string::npos ? std::string::npos : q2 - q1 - 1);
        }
        out[trim(key)] = trim(value);
    }
    return out;
}

std::string apply_header_hints(Session* s, std::string& ra_text, std::string& dec_text) {
    std::string applied;
    if (engine_image_count(s) <= 0) return applied;
    auto kw = parse_header_keywords(engine_image_header(s, 0));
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
