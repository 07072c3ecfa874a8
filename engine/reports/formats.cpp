#include "formats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "session/c_numbers.h"

namespace orvane {

namespace {

// True when s printed with p decimals (the printer rounds half to even) reads 60 or more.
bool rounds_to_sixty(double s, int p) {
    char buf[64];
    snprintf_c(buf, sizeof buf, "%.*f", p, s);
    return strtod_c(buf, nullptr) >= 60.0;
}

// Angles beyond this are not positions; they would overflow the integer fields.
constexpr double kMaxAngle = 1e6;

struct Sexagesimal {
    int whole;
    int min;
    double sec;
};

// Whole units, minutes and seconds of a value, with the seconds carried into the minutes
// (and the minutes into the units) when they would print as 60 with p decimals.
Sexagesimal split_sexagesimal(double value, int p) {
    Sexagesimal v{static_cast<int>(value), 0, 0.0};
    const double mv = (value - v.whole) * 60.0;
    v.min = static_cast<int>(mv);
    v.sec = (mv - v.min) * 60.0;
    if (rounds_to_sixty(v.sec, p)) {
        v.min += 1;
        v.sec = std::fmax(v.sec - 60.0, 0.0);
    }
    if (v.min > 59) {
        v.whole += 1;
        v.min -= 60;
    }
    return v;
}

}  // namespace

std::string format_ra(double x, bool extra_digit) {
    if (!std::isfinite(x) || std::fabs(x) > kMaxAngle) return std::string();
    const int p = 2 + (extra_digit ? 1 : 0);
    Sexagesimal v = split_sexagesimal(x / 15.0, p);
    v.whole %= 24;
    char buf[64];
    snprintf_c(buf, sizeof buf, "%02d %02d %0*.*f", v.whole, v.min, p + 3, p, v.sec);
    return buf;
}

std::string format_dec(double x, bool extra_digit) {
    if (!std::isfinite(x) || std::fabs(x) > kMaxAngle) return std::string();
    const int p = 1 + (extra_digit ? 1 : 0);
    const char sign = x < 0 ? '-' : '+';
    const Sexagesimal v = split_sexagesimal(std::fabs(x), p);
    char buf[64];
    snprintf_c(buf, sizeof buf, "%c%02d %02d %0*.*f", sign, v.whole, v.min, p + 3, p, v.sec);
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
