#include "designations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "formats.h"

namespace orvane {

namespace {

constexpr const char* kBase36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

void append_base36(std::string& out, long long value, int digits) {
    std::string d(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        d[static_cast<size_t>(i)] = kBase36[value % 36];
        value /= 36;
    }
    out += d;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }

// 10..35 -> 'A'..'Z', 36..61 -> 'a'..'z'.
char base62_letter(long v) {
    return v < 36 ? static_cast<char>('A' + (v - 10)) : static_cast<char>('a' + (v - 36));
}

// Control bytes, '|' and DEL as spaces, brackets removed, spaces trimmed.
std::string clean_designation(const std::string& text) {
    std::string c;
    for (char ch : psv_clean(text))
        if (ch != '(' && ch != ')') c += ch;
    const size_t b = c.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    const size_t e = c.find_last_not_of(' ');
    return c.substr(b, e - b + 1);
}

}  // namespace

std::string pack_designation(const std::string& text) {
    const std::string cleaned = clean_designation(text);
    if (cleaned.empty()) return cleaned;
    const std::string first7 = cleaned.substr(0, 7);

    bool all_digits = true;
    for (char c : cleaned) all_digits = all_digits && is_digit(c);
    if (all_digits) {
        std::string digits = cleaned.substr(std::min(cleaned.find_first_not_of('0'), cleaned.size()));
        if (digits.empty()) digits = "0";
        if (digits.size() > 6) return cleaned;
        const long n = std::stol(digits);
        if (n >= 620000) return cleaned;
        char buf[32];
        if (n < 100000)
            std::snprintf(buf, sizeof buf, "%05ld", n);
        else
            std::snprintf(buf, sizeof buf, "%c%04ld", base62_letter(n / 10000), n % 10000);
        return buf;
    }

    std::string s;
    for (char c : cleaned) {
        if (c == ' ') continue;
        s += is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (s.size() > 5 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
        is_letter(s[4]) && is_letter(s[5])) {
        const char century = s.compare(0, 2, "18") == 0 ? 'I' : s.compare(0, 2, "19") == 0 ? 'J' : 'K';
        const std::string cycle_text = s.substr(6);
        std::string cycle = "00";
        if (!cycle_text.empty()) {
            bool digits = cycle_text.size() <= 3;
            for (char c : cycle_text) digits = digits && is_digit(c);
            if (!digits) return first7;
            const long v = std::stol(cycle_text);
            if (v > 619) return first7;
            char buf[32];
            if (v < 100)
                std::snprintf(buf, sizeof buf, "%02ld", v);
            else
                std::snprintf(buf, sizeof buf, "%c%ld", base62_letter(v / 10), v % 10);
            cycle = buf;
        }
        std::string out;
        out += century;
        out += s.substr(2, 2);
        out += s[4];
        out += cycle;
        out += s[5];
        return out;
    }
    return first7;
}

std::string unpack_provisional(const std::string& p) {
    if (p.size() != 7) return p;
    if (p[0] != 'I' && p[0] != 'J' && p[0] != 'K') return p;
    if (!is_digit(p[1]) || !is_digit(p[2]) || !is_digit(p[5])) return p;
    long hi;
    if (is_digit(p[4]))
        hi = p[4] - '0';
    else if (is_upper(p[4]))
        hi = p[4] - 'A' + 10;
    else if (is_lower(p[4]))
        hi = p[4] - 'a' + 36;
    else
        return p;
    const long year = (p[0] == 'I' ? 1800 : p[0] == 'J' ? 1900 : 2000) + (p[1] - '0') * 10 + (p[2] - '0');
    const long cycle = hi * 10 + (p[5] - '0');
    std::string out = std::to_string(year) + " " + p[3] + p[6];
    if (cycle != 0) out += std::to_string(cycle);
    return out;
}

std::string temporary_designation(const ReportMover& mover, long report_index) {
    double first = kNaN;
    for (const auto& m : mover.measurements)
        if (std::isfinite(m.jd) && !(first <= m.jd)) first = m.jd;
    long long b = 0;
    if (std::isfinite(first)) {
        const double minutes = std::floor((first - 2451544.5) * 1440.0);
        double r = std::fmod(minutes, 1679616.0);
        if (r < 0) r += 1679616.0;
        b = static_cast<long long>(r);
        if (b >= 1679616 || b < 0) b = 0;
    }
    long long r = report_index % 1296;
    if (r < 0) r += 1296;
    std::string out = "P";
    append_base36(out, b, 4);
    append_base36(out, r, 2);
    return out;
}

}  // namespace orvane
