/*
 * Reads the Minor Planet Center's fixed-column orbit files into Orbit records. read_orbit_file
 * reads the file in 64 KiB chunks, splits it into lines, and passes each non-blank line to
 * parse_mpcorb_line or parse_comet_line. It counts kept, skipped and header lines. The field
 * helpers cut out columns and tell a blank field from an unreadable one, so optional fields fall
 * back to defaults while required ones reject the line. load_orbit_files appends asteroids first
 * and comets second into one vector, then builds the bases in that same order so the two stay
 * parallel.
 */
#include "ident/orbit_files.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ident/propagation.h"
#include "image/obs_time.h"

namespace orvane {

namespace {

enum class Field { Blank, Bad, Ok };

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text of a fixed-width field (0-based column, width), cut at the end of the line and
// trimmed of leading blanks and trailing blanks, CR and LF.
std::string_view field_text(std::string_view line, size_t col, size_t width) {
    // A field that starts past the end of the line reads as blank instead of failing in substr.
    if (col >= line.size()) return {};
    std::string_view t = line.substr(col, width);
    while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && (is_blank(t.back()) || t.back() == '\r' || t.back() == '\n'))
        t.remove_suffix(1);
    return t;
}

// A decimal number filling the whole field; a value that is not finite does not read.
Field read_number(std::string_view line, size_t col, size_t width, double& out) {
    std::string_view t = field_text(line, col, width);
    if (t.empty()) return Field::Blank;
    // from_chars does not accept a leading plus sign, so it is stripped here.
    if (t.front() == '+') t.remove_prefix(1);
    double v = 0.0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The parse must consume the whole field, so "1.2x" is Bad. The isfinite test rejects inf and
    // nan, which from_chars does accept.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return Field::Bad;
    out = v;
    return Field::Ok;
}

bool required(std::string_view line, size_t col, size_t width, double& out) {
    return read_number(line, col, width, out) == Field::Ok;
}

// An optional field keeps its default unless it holds a readable number.
void optional(std::string_view line, size_t col, size_t width, double def, double& out) {
    // read_number writes only on Ok, so both a blank field and a bad one leave the default.
    if (read_number(line, col, width, out) != Field::Ok) out = def;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int century_of(char c) { return c == 'I' ? 1800 : c == 'J' ? 1900 : 2000; }

// A line without its line end (LF, CR LF or a lone CR).
std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

int packed_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

bool packed_epoch_jd(std::string_view p, double& jd) {
    // The century letter is not checked. Only the two year digits must be decimal.
    if (p.size() != 5 || !is_digit(p[1]) || !is_digit(p[2])) return false;
    const int year = century_of(p[0]) + (p[1] - '0') * 10 + (p[2] - '0');
    const int month = packed_digit(p[3]);
    const int day = packed_digit(p[4]);
    // Month and day are checked against ranges only. For "K245N" this gives year 2000+24, month 5
    // and day N = 23.
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    jd = calendar_to_jd(year, month, day, 0.0);
    return true;
}

std::string unpack_provisional(std::string_view p) {
    // For "K04A12B": the year is 2004, the letters are p[3]='A' and p[6]='B', and the cycle is
    // 10*1+2 = 12, which gives "2004 AB12". A letter in p[4] counts as tens: 'A' with p[5]='3'
    // gives cycle 103.
    if (p.size() != 7 || (p[0] != 'I' && p[0] != 'J' && p[0] != 'K') || !is_digit(p[1]) ||
        !is_digit(p[5]))
        return {};
    const int tens = packed_digit(p[4]);
    if (!is_digit(p[2]) || tens < 0) return {};
    const int year = century_of(p[0]) + (p[1] - '0') * 10 + (p[2] - '0');
    std::string out = std::to_string(year) + ' ' + p[3] + p[6];
    const int cycle = 10 * tens + (p[5] - '0');
    // A cycle of 0 is written with no number, as in "2004 AB".
    if (cycle != 0) out += std::to_string(cycle);
    return out;
}

bool parse_mpcorb_line(std::string_view line, Orbit& o) {
    line = without_line_end(line);
    // The last required field, a, ends at column 92+11 = 103.
    if (line.size() < 103) return false;
    // Reset first so that no field from the previous line survives a partial parse.
    o = Orbit{};
    o.packed = std::string(field_text(line, 0, 7));
    optional(line, 8, 5, 99.0, o.H);
    optional(line, 14, 5, 0.15, o.G);
    if (!packed_epoch_jd(field_text(line, 20, 5), o.epoch)) return false;
    if (!required(line, 26, 9, o.M0) || !required(line, 37, 9, o.peri) ||
        !required(line, 48, 9, o.node) || !required(line, 59, 9, o.incl) ||
        !required(line, 70, 9, o.e) || !required(line, 80, 11, o.n) ||
        !required(line, 92, 11, o.a))
        return false;
    // The asteroid path reads only elliptic orbits with a positive a.
    if (!(o.e >= 0.0 && o.e < 1.0) || !(o.a > 0.0)) return false;
    o.q = o.a * (1.0 - o.e);
    // The name is read only if the line reaches column 166. After that comes the unpacked
    // provisional designation, then the packed text.
    if (line.size() >= 167) o.name = std::string(field_text(line, 166, 28));
    if (o.name.empty()) o.name = unpack_provisional(o.packed);
    if (o.name.empty()) o.name = o.packed;
    return true;
}

bool parse_comet_line(std::string_view line, Orbit& o) {
    line = without_line_end(line);
    // The optional K1 field ends at column 96+4 = 100.
    if (line.size() < 100) return false;
    o = Orbit{};
    o.comet = true;
    o.packed = std::string(field_text(line, 0, 12));
    double year = 0.0, month = 0.0, day = 0.0;
    if (!required(line, 14, 4, year) || !required(line, 19, 2, month) ||
        !required(line, 22, 7, day) || !required(line, 30, 9, o.q) ||
        !required(line, 41, 8, o.e) || !required(line, 51, 8, o.peri) ||
        !required(line, 61, 8, o.node) || !required(line, 71, 8, o.incl))
        return false;
    // A date that is no calendar date, or an orbit without a perihelion, is a garbled line.
    if (year != std::floor(year) || std::fabs(year) > 100000.0 || month != std::floor(month) ||
        month < 1.0 || month > 12.0 || !(day >= 0.0 && day < 32.0) || !(o.q > 0.0) ||
        !(o.e >= 0.0))
        return false;
    // The day of the month goes in as seconds after day 0, fraction included: day 15.25 becomes
    // 1317600 seconds.
    o.T = calendar_to_jd(static_cast<int>(year), static_cast<int>(month), 0, day * 86400.0);
    optional(line, 91, 4, 99.0, o.M1);
    optional(line, 96, 4, 10.0, o.K1);
    // Code that reads only H and G then sees the comet's magnitude.
    o.H = o.M1;
    o.G = 0.15;
    // a is defined only for an ellipse. Parabolic and hyperbolic comets keep 0.
    o.a = o.e < 1.0 ? o.q / (1.0 - o.e) : 0.0;
    if (line.size() >= 103) o.name = std::string(field_text(line, 102, 56));
    if (o.name.empty()) o.name = o.packed;
    return true;
}

OrbitFileCount read_orbit_file(const std::string& path, bool comets, std::vector<Orbit>& out) {
    OrbitFileCount count;
    // The deleter closes the file on every return path.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return count;
    count.opened = true;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) {
        const long size = std::ftell(f.get());
        // Reserves space assuming about 200 bytes per asteroid line and 160 per comet line.
        if (size > 0) out.reserve(out.size() + static_cast<size_t>(size / (comets ? 160 : 200)) + 1);
        std::rewind(f.get());
    }

    // Only the first columns of a line can hold fields: the rest of a very long line (a file
    // that is not an orbit file) is dropped instead of being held in memory.
    constexpr size_t kKeep = 1024;
    std::string carry;
    bool carry_cut = false;
    Orbit orbit;
    auto take_line = [&](std::string_view line) {
        const std::string_view body = without_line_end(line);
        // Blank lines count as neither skipped nor header.
        if (body.find_first_not_of(" \t") == std::string_view::npos) return;
        if (comets ? parse_comet_line(body, orbit) : parse_mpcorb_line(body, orbit)) {
            out.push_back(std::move(orbit));
            ++count.kept;
            return;
        }
        // MPCORB.DAT opens with a text header that ends in a line of dashes.
        if (count.kept == 0 && body.size() >= 10 && body.find_first_not_of('-') == std::string_view::npos) {
            count.header += count.skipped + 1;
            count.skipped = 0;
            return;
        }
        ++count.skipped;
    };

    std::vector<char> buf(1 << 16);
    size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        const char* p = buf.data();
        const char* end = p + got;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = nl ? nl : end;
            // Fast path: the whole line lies in this chunk and nothing is pending, so it is parsed
            // in place without copying.
            if (carry.empty() && !carry_cut && nl) {
                take_line(std::string_view(p, static_cast<size_t>(stop - p)));
            } else {
                // A line that crosses a chunk boundary is gathered in carry, capped at kKeep
                // bytes. carry_cut records that its tail was dropped.
                const size_t room = kKeep > carry.size() ? kKeep - carry.size() : 0;
                const size_t n = static_cast<size_t>(stop - p);
                carry.append(p, n < room ? n : room);
                carry_cut = carry_cut || n > room;
                if (nl) {
                    take_line(carry);
                    carry.clear();
                    carry_cut = false;
                }
            }
            p = nl ? nl + 1 : end;
        }
    }
    // A last line with no final newline is still parsed.
    if (!carry.empty()) take_line(carry);
    return count;
}

void load_orbit_files(OrbitList& list, const std::string& mpcorb_path, const std::string& comet_path) {
    // Resetting the list also clears the counts and invalidates the position cache.
    list = OrbitList{};
    if (!mpcorb_path.empty()) list.mpcorb = read_orbit_file(mpcorb_path, false, list.orbits);
    if (!comet_path.empty()) list.comet = read_orbit_file(comet_path, true, list.orbits);
    list.bases.reserve(list.orbits.size());
    for (const Orbit& o : list.orbits) list.bases.push_back(orbit_basis(o));
}

}  // namespace orvane
