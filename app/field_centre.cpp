#include "field_centre.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app_state.h"
#include "i18n.h"

namespace orvane_app {

namespace {

// Up to three numbers separated by blanks, nothing else: "11 42 37.5", "-0 30 0", "175.6".
// Other separators ("11:42:37.5", "11h42m") would be read by the run as a single number.
int read_numbers(const std::string& text, double v[3]) {
    const char* p = text.c_str();
    int n = 0;
    while (true) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) return n;
        if (n == 3) return -1;
        char* end = nullptr;
        v[n] = std::strtod(p, &end);
        if (end == p || !std::isfinite(v[n])) return -1;
        if (*end && *end != ' ' && *end != '\t') return -1;
        ++n;
        p = end;
    }
}

// The angle of a field-centre text in degrees; false when it is not one. `whole`: the
// largest first number (24 hours, 90 degrees).
bool read_angle(const std::string& text, double whole, bool is_ra, double& degrees) {
    double v[3] = {0, 0, 0};
    const int n = read_numbers(text, v);
    if (n < 1) return false;
    if (n >= 2 && (v[1] < 0 || v[1] >= 60 || std::floor(v[0]) != v[0])) return false;
    if (n >= 3 && (v[2] < 0 || v[2] >= 60 || std::floor(v[1]) != v[1])) return false;
    const double value = parse_sexagesimal(text);
    if (!std::isfinite(value)) return false;
    // One number: degrees as typed; two or three: hours (RA) or degrees (Dec).
    degrees = (n >= 2 && is_ra) ? value * 15.0 : value;
    if (is_ra) return degrees >= 0 && degrees < 360.0 && (n < 2 || std::fabs(v[0]) < whole);
    return std::fabs(degrees) <= 90.0 && std::fabs(v[0]) <= whole;
}

}  // namespace

bool read_field_centre(const std::string& ra_text, const std::string& dec_text, double& ra_deg,
                       double& dec_deg) {
    double ra = 0, dec = 0;
    if (!read_angle(ra_text, 24.0, true, ra) || !read_angle(dec_text, 90.0, false, dec))
        return false;
    ra_deg = ra;
    dec_deg = dec;
    return true;
}

std::string field_centre_refusal(const std::string& ra_text, const std::string& dec_text) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  tr("Field centre not understood (RA \"%s\", Dec \"%s\"): type RA as h m s or "
                     "degrees and Dec as d m s or degrees, from -90 to +90."),
                  ra_text.substr(0, 60).c_str(), dec_text.substr(0, 60).c_str());
    return buf;
}

}  // namespace orvane_app
