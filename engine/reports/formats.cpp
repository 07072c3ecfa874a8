#include "formats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvane {

namespace {

// True when s printed with p decimals (the printer rounds half to even) reads 60 or more.
bool rounds_to_sixty(double s, int p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", p, s);
    return std::strtod(buf, nullptr) >= 60.0;
}

// Angles beyond this are not positions; they would overflow the integer fields.
constexpr double kMaxAngle = 1e6;

}  // namespace

std::string format_ra(double x, bool extra_digit) {
    if (!std::isfinite(x) || std::fabs(x) > kMaxAngle) return std::string();
    const int p = 2 + (extra_digit ? 1 : 0);
    int h = static_cast<int>(x / 15.0);
    const double mv = (x / 15.0 - h) * 60.0;
    int m = static_cast<int>(mv);
    double s = (mv - m) * 60.0;
    if (rounds_to_sixty(s, p)) {
        m += 1;
        s = std::fmax(s - 60.0, 0.0);
    }
    if (m > 59) {
        h += 1;
        m -= 60;
    }
    h %= 24;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d %02d %0*.*f", h, m, p + 3, p, s);
    return buf;
}

std::string format_dec(double x, bool extra_digit) {
    if (!std::isfinite(x) || std::fabs(x) > kMaxAngle) return std::string();
    const int p = 1 + (extra_digit ? 1 : 0);
    const char sign = x < 0 ? '-' : '+';
    const double a = std::fabs(x);
    int d = static_cast<int>(a);
    const double mv = (a - d) * 60.0;
    int m = static_cast<int>(mv);
    double s = (mv - m) * 60.0;
    if (rounds_to_sixty(s, p)) {
        m += 1;
        s = std::fmax(s - 60.0, 0.0);
    }
    if (m > 59) {
        d += 1;
        m -= 60;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%02d %02d %0*.*f", sign, d, m, p + 3, p, s);
    return buf;
}

std::string psv_clean(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 124 || u == 127) c = ' ';
    }
    return out;
}

}  // namespace orvane
