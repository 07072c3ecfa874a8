/*
 * Writes the JSON pieces the engine's documents are built from. Strings are written as escaped
 * literals, and numbers are written in the C locale at ten significant digits, with non-finite
 * values as null.
 */
#include "session/json_text.h"

#include <cmath>
#include <cstdio>

#include "session/c_numbers.h"

namespace orvane {

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        switch (ch) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (ch >= 0 && ch < 32) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(ch));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

void json_append_string(std::string& out, std::string_view text) {
    out += '"';
    out += json_escape(text);
    out += '"';
}

// For example, 2451545.123456 becomes "2451545.123".
std::string format_g10(double v) {
    char buf[40];
    snprintf_c(buf, sizeof buf, "%.10g", v);
    return buf;
}

void json_append_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    out += format_g10(v);
}

}  // namespace orvane
