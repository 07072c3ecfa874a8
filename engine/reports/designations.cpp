#include "designations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "formats.h"

namespace orvane {

namespace {

constexpr const char* kBase36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Numbers from 620000 on are packed as "~" and four base-62 digits of number - 620000.
constexpr long kTildeStart = 620000;
constexpr long kTildeEnd = kTildeStart + 62L * 62 * 62 * 62;

void append_digits(std::string& out, long long value, int digits, const char* alphabet, int base) {
    std::string d(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        d[static_cast<size_t>(i)] = alphabet[value % base];
        value /= base;
    }
    out += d;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }
char upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// 10..35 -> 'A'..'Z', 36..61 -> 'a'..'z'.
char base62_letter(long v) {
    return v < 36 ? static_cast<char>('A' + (v - 10)) : static_cast<char>('a' + (v - 36));
}

// Value of a base-62 digit, -1 for any other character.
int base62_value(char c) {
    if (is_digit(c)) return c - '0';
    if (is_upper(c)) return c - 'A' + 10;
    if (is_lower(c)) return c - 'a' + 36;
    return -1;
}

std::string trim_spaces(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Control bytes, '|' and DEL as spaces, brackets removed, spaces trimmed.
std::string clean_designation(const std::string& text) {
    std::string c;
    for (char ch : psv_clean(text))
        if (ch != '(' && ch != ')') c += ch;
    return trim_spaces(c);
}

// The two cycle characters of a provisional designation: "00".."99", then a letter for
// value / 10 and the last digit up to 619; "" when the count is not 0..619.
std::string pack_cycle(const std::string& digits) {
    if (digits.empty()) return "00";
    if (digits.size() > 3 || !all_digits(digits)) return std::string();
    const long v = std::stol(digits);
    if (v > 619) return std::string();
    char buf[32];
    if (v < 100)
        std::snprintf(buf, sizeof buf, "%02ld", v);
    else
        std::snprintf(buf, sizeof buf, "%c%ld", base62_letter(v / 10), v % 10);
    return buf;
}

// "1850" -> "I50"; centuries 18, 19 and all others as I, J and K.
std::string pack_year(const std::string& year) {
    const char century = year.compare(0, 2, "18") == 0 ? 'I' : year.compare(0, 2, "19") == 0 ? 'J' : 'K';
    return std::string(1, century) + year.substr(2, 2);
}

// A number without leading zeros as the five packed characters; "" beyond the tilde range.
std::string pack_number(const std::string& digits) {
    if (digits.size() > 8) return std::string();
    const long n = std::stol(digits);
    char buf[32];
    if (n < 100000) {
        std::snprintf(buf, sizeof buf, "%05ld", n);
        return buf;
    }
    if (n < kTildeStart) {
        std::snprintf(buf, sizeof buf, "%c%04ld", base62_letter(n / 10000), n % 10000);
        return buf;
    }
    if (n >= kTildeEnd) return std::string();
    std::string out = "~";
    append_digits(out, n - kTildeStart, 4, kBase62, 62);
    return out;
}

// The number of a packed number ("00433", "C3456", "~AZaz"), -1 for any other text.
long unpack_number(const std::string& p) {
    if (p.size() != 5) return -1;
    if (p[0] == '~') {
        long v = 0;
        for (size_t i = 1; i < 5; ++i) {
            const int d = base62_value(p[i]);
            if (d < 0) return -1;
            v = v * 62 + d;
        }
        return kTildeStart + v;
    }
    const int head = base62_value(p[0]);
    if (head < 0 || !all_digits(p.substr(1))) return -1;
    return head * 10000L + std::stol(p.substr(1));
}

void set_number(DesignationForms& f, const std::string& digits_in) {
    std::string digits = digits_in.substr(std::min(digits_in.find_first_not_of('0'), digits_in.size()));
    if (digits.empty()) digits = "0";
    f.kind = DesignationKind::Number;
    f.perm_id = digits;
    f.packed = pack_number(digits);
    if (f.packed.empty()) f.packed = f.cleaned;  // too large for the packed forms
}

// Minor-planet provisional designation from the text without spaces, upper-cased:
// "2024AB12" -> "K24A12B". "" when it is not of that shape or its cycle count is too large.
std::string pack_provisional(const std::string& s) {
    if (s.size() <= 5 || !is_digit(s[0]) || !is_digit(s[1]) || !is_digit(s[2]) ||
        !is_digit(s[3]) || !is_letter(s[4]) || !is_letter(s[5]))
        return std::string();
    const std::string cycle = pack_cycle(s.substr(6));
    if (cycle.empty()) return std::string();
    return pack_year(s.substr(0, 4)) + s[4] + cycle + s[5];
}

// "1P", "0001P", "1P/Halley", "2I Borisov": a comet number of 1..9999 with its type letter.
bool numbered_comet(const std::string& t, DesignationForms& f) {
    size_t i = 0;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == 0 || i > 4 || i >= t.size()) return false;
    const char type = t[i];
    if (type != 'P' && type != 'D' && type != 'I') return false;
    if (i + 1 < t.size() && t[i + 1] != '/' && t[i + 1] != ' ') return false;
    const long n = std::stol(t.substr(0, i));
    if (n < 1) return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04ld%c", n, type);
    f.kind = DesignationKind::NumberedComet;
    f.packed = buf;
    f.perm_id = std::to_string(n) + type;
    return true;
}

// "C/2024 A1", "C/2024 A1-B", "P/2019 LD2", "C/2020 F3 NEOWISE": type letter, year, then
// a half-month letter with an order number (and a fragment letter) or a minor-planet
// style designation; a name after a further space is ignored.
bool provisional_comet(const std::string& t, DesignationForms& f) {
    if (t.size() < 8 || std::string("PCDXA").find(t[0]) == std::string::npos || t[1] != '/' ||
        !all_digits(t.substr(2, 4)) || t[6] != ' ')
        return false;
    const std::string year = t.substr(2, 4);
    const size_t name = t.find(' ', 7);
    const std::string rest = t.substr(7, name == std::string::npos ? std::string::npos : name - 7);
    if (rest.size() < 2 || !is_upper(rest[0])) return false;
    std::string packed;
    if (is_upper(rest[1])) {
        packed = pack_provisional(year + rest);
    } else {
        const size_t dash = rest.find('-');
        const std::string number = rest.substr(1, dash == std::string::npos ? std::string::npos : dash - 1);
        char fragment = '0';
        if (dash != std::string::npos) {
            if (rest.size() != dash + 2 || !is_upper(rest[dash + 1])) return false;
            fragment = static_cast<char>(rest[dash + 1] - 'A' + 'a');
        }
        const std::string cycle = pack_cycle(number);
        if (!all_digits(number) || cycle.empty() || cycle == "00") return false;
        packed = pack_year(year) + rest[0] + cycle + fragment;
    }
    if (packed.size() != 7) return false;
    f.kind = DesignationKind::CometProvisional;
    f.packed = t[0] + packed;
    f.prov_id = t.substr(0, 7) + rest;
    return true;
}

}  // namespace

DesignationForms designation_forms(const std::string& text) {
    DesignationForms f;
    f.cleaned = clean_designation(text);
    if (f.cleaned.empty()) return f;

    // "(433) Eros": the number in brackets names the object.
    const std::string plain = trim_spaces(psv_clean(text));
    const size_t close = plain.find(')');
    if (!plain.empty() && plain[0] == '(' && close != std::string::npos &&
        all_digits(plain.substr(1, close - 1))) {
        set_number(f, plain.substr(1, close - 1));
        return f;
    }
    if (all_digits(f.cleaned)) {
        set_number(f, f.cleaned);
        return f;
    }
    const long packed_number = unpack_number(f.cleaned);
    if (packed_number >= 0) {
        set_number(f, std::to_string(packed_number));
        return f;
    }

    std::string upper_text;
    for (char c : f.cleaned) upper_text += upper(c);
    if (numbered_comet(upper_text, f) || provisional_comet(upper_text, f)) return f;

    std::string s;
    for (char c : upper_text)
        if (c != ' ') s += c;
    f.packed = pack_provisional(s);
    if (!f.packed.empty()) {
        f.kind = DesignationKind::Provisional;
        f.prov_id = unpack_provisional(f.packed);
        return f;
    }

    // Free text; a packed provisional designation typed as such still reads as one.
    f.packed = f.cleaned.substr(0, 7);
    const std::string unpacked = unpack_provisional(f.cleaned);
    if (unpacked != f.cleaned) {
        f.kind = DesignationKind::Provisional;
        f.prov_id = unpacked;
        return f;
    }
    f.kind = DesignationKind::Text;
    return f;
}

std::string pack_designation(const std::string& text) { return designation_forms(text).packed; }

std::string unpack_provisional(const std::string& p) {
    if (p.size() != 7) return p;
    if (p[0] != 'I' && p[0] != 'J' && p[0] != 'K') return p;
    if (!is_digit(p[1]) || !is_digit(p[2]) || !is_digit(p[5])) return p;
    const int hi = base62_value(p[4]);
    if (hi < 0) return p;
    const long year = (p[0] == 'I' ? 1800 : p[0] == 'J' ? 1900 : 2000) + (p[1] - '0') * 10 + (p[2] - '0');
    const long cycle = hi * 10L + (p[5] - '0');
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
    append_digits(out, b, 4, kBase36, 36);
    append_digits(out, r, 2, kBase36, 36);
    return out;
}

}  // namespace orvane
