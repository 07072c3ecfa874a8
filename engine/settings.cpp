/*
 * Reads settings values as text or as numbers. setting_number looks the key up and returns the
 * default when the key is missing or its value is empty; otherwise it passes the text to
 * parse_number, which turns a missing numeric prefix, a range error or a non-finite result into 0.
 */
#include "settings.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace orvane {

double parse_number(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno only when it fails, so a stale ERANGE left by an earlier call would
    // otherwise zero a good number.
    errno = 0;
    double v = std::strtod(begin, &end);
    // end == begin means the text has no numeric prefix. The isfinite test rejects "inf" and
    // "nan", which strtod accepts. For example, "1e400" sets ERANGE and reads as 0.
    if (end == begin || errno == ERANGE || !std::isfinite(v)) return 0.0;
    return v;
}

std::string setting_text(const Settings& s, const std::string& key) {
    auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
}

double setting_number(const Settings& s, const std::string& key) {
    return setting_number(s, key, 0.0);
}

double setting_number(const Settings& s, const std::string& key, double def) {
    auto it = s.find(key);
    // An empty value counts as absent, so "x=" gives the default rather than parse_number's 0.
    if (it == s.end() || it->second.empty()) return def;
    return parse_number(it->second);
}

void fill_default_settings(Settings&) {}

bool load_config_file(Settings&, const std::string&) { return false; }

const std::string& settings_schema_json() {
    static const std::string doc;
    return doc;
}

}  // namespace orvane
