/*
 * Converts calendar dates to Julian Dates and back, and parses the integer and time-of-day pieces
 * that header date fields contain. calendar_to_jd uses integer arithmetic for the Gregorian
 * calendar; jd_to_calendar goes back in floating point and uses the Julian calendar before day
 * 2299161. iso_time and iso_time_ms write dates through jd_to_calendar with milliseconds rounded.
 * scan_int underlies both scan_int_triple and time_of_day_seconds.
 */
#include "obs_time.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "session/settings.h"

namespace orvane {

double calendar_to_jd(int year, int month, int day, double seconds) {
    // 64-bit arithmetic: absurd header dates must not overflow. Divisions truncate toward 0.
    const int64_t Y = year, M = month, D = day;
    // a is 1 for January and February and 0 otherwise, so years count from March and the leap day
    // falls at their end. For 2000-01-01: a = 1, y = 6799, m = 10, and jdn = 2451545.
    const int64_t a = (14 - M) / 12;
    const int64_t y = Y + 4800 - a;
    const int64_t m = M + 12 * a - 3;
    const int64_t jdn = D + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
    // A day number starts at noon, so 0.5 is taken off to reach midnight: 2000-01-01 at 0 s gives
    // 2451544.5.
    return static_cast<double>(jdn) - 0.5 + seconds / 86400.0;
}

bool plausible_date(int year, int month, int day) {
    return year > 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool scan_int(const std::string& t, size_t& pos, int& out) {
    size_t p = pos;
    while (p < t.size() && is_c_space(t[p])) ++p;
    bool neg = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
        neg = t[p] == '-';
        ++p;
    }
    if (p >= t.size() || t[p] < '0' || t[p] > '9') return false;
    int64_t v = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
        // Digits after the value passes 4e9 are consumed but no longer added, so int64 cannot
        // overflow; the clamps below saturate, and "99999999999" gives INT32_MAX.
        if (v < 4000000000LL) v = v * 10 + (t[p] - '0');
        ++p;
    }
    if (neg) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    out = static_cast<int>(v);
    pos = p;
    return true;
}

void scan_int_triple(const std::string& text, char sep, int& first, int& second, int& third) {
    first = second = third = 0;
    int* fields[3] = {&first, &second, &third};
    size_t pos = 0;
    for (int f = 0; f < 3; ++f) {
        if (f > 0) {
            // Reading stops at the first missing separator or number, and later fields keep the 0
            // set above: "03/05" with '/' gives 3, 5, 0.
            if (pos >= text.size() || text[pos] != sep) return;
            ++pos;
        }
        if (!scan_int(text, pos, *fields[f])) return;
    }
}

double time_of_day_seconds(const std::string& text) {
    size_t pos = 0;
    int h = 0, m = 0;
    double s = 0.0;
    if (!scan_int(text, pos, h)) return 0.0;
    // Minutes and seconds are read only after a colon: "12" gives 43200, "12:30" gives 45000, and
    // in "12:xx" the minutes fail and 43200 remains.
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (scan_int(text, pos, m) && pos < text.size() && text[pos] == ':') {
            s = parse_number(text.substr(pos + 1));
        }
    }
    return h * 3600.0 + m * 60.0 + s;
}

CalendarDate jd_to_calendar(double jd) {
    CalendarDate out;
    // Beyond a few million years the integer steps below would overflow.
    if (!std::isfinite(jd) || std::fabs(jd) > 1e9) return out;
    // Adding 0.5 moves the day's start from noon to midnight, so the floor is the day number and F
    // the fraction since 0h.
    const double x = jd + 0.5;
    const double zf = std::floor(x);
    const double F = x - zf;
    const int64_t Z = static_cast<int64_t>(zf);
    int64_t A = Z;
    // From day 2299161 on, alpha counts the century leap days the Gregorian calendar drops, and A
    // turns the date back into a continuous Julian-calendar count.
    if (Z > 2299160) {
        const int64_t alpha = static_cast<int64_t>((static_cast<double>(Z) - 1867216.25) / 36524.25);
        A = Z + 1 + alpha - alpha / 4;
    }
    const int64_t B = A + 1524;
    const int64_t C = static_cast<int64_t>((static_cast<double>(B) - 122.1) / 365.25);
    const int64_t D = static_cast<int64_t>(365.25 * static_cast<double>(C));
    const int64_t E = static_cast<int64_t>(static_cast<double>(B - D) / 30.6001);
    out.day = static_cast<int>(B - D - static_cast<int64_t>(30.6001 * static_cast<double>(E)));
    // E of 14 or 15 means January or February, which are counted with the following year, so the
    // year is C - 4715.
    out.month = static_cast<int>(E < 14 ? E - 1 : E - 13);
    out.year = static_cast<int>(out.month > 2 ? C - 4716 : C - 4715);
    out.fraction = F;
    return out;
}

namespace {

// ISO text of a JD with or without the milliseconds: ms = round(day fraction × 86400000)
// with halves away from zero; a day that rounds up to 86400000 ms is the next day at 0 ms.
std::string iso_text(double jd, bool with_ms) {
    if (!std::isfinite(jd) || std::fabs(jd) > 1e9) return std::string();
    CalendarDate c = jd_to_calendar(jd);
    long ms = static_cast<long>(std::round(c.fraction * 86400000.0));
    // Rounding within half a millisecond of midnight gives 86400000 ms; the date is then
    // recomputed half a second later, which lies in the next day, and written as 00:00:00.
    if (ms > 86399999) {
        c = jd_to_calendar(jd + 0.5 / 86400.0);
        ms = 0;
    }
    const long hours = ms / 3600000;
    const long minutes = ms / 60000 - 60 * hours;
    // For ms = 3723456: hours 1, minutes 62 - 60 = 2, seconds 3723 - 3720 = 3, giving
    // 01:02:03.456.
    const long seconds = ms / 1000 - 60 * (ms / 60000);
    char buf[128];
    if (with_ms)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02ld:%02ld:%02ld.%03ld", c.year, c.month,
                      c.day, hours, minutes, seconds, ms % 1000);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02ld:%02ld:%02ld", c.year, c.month, c.day,
                      hours, minutes, seconds);
    return buf;
}

}  // namespace

std::string iso_time(double jd) { return iso_text(jd, false); }

std::string iso_time_ms(double jd) { return iso_text(jd, true); }

}  // namespace orvane
