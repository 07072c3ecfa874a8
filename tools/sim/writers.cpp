// Writers of the simulator: FITS images, the VizieR catalogue, the truth JSON and the .cfg.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sim.h"
#include "sim_internal.h"

namespace orvane::sim {

namespace detail {

namespace {
// Pads or truncates a header card to exactly 80 characters, the fixed card length that every
// header line must have.
std::string pad_card(std::string c) {
    if (c.size() > 80) c.resize(80);
    c.resize(80, ' ');
    return c;
}
// Forces the keyword into the 8-column keyword field, so the "= " indicator always lands in
// columns 9 and 10.
std::string key8(const std::string& key) {
    std::string k = key.substr(0, 8);
    k.resize(8, ' ');
    return k;
}
std::string with_comment(std::string c, const std::string& comment) {
    // The " / comment" part is added only while the card is still shorter than 77 characters;
    // pad_card then cuts anything beyond 80.
    if (!comment.empty() && c.size() < 77) c += " / " + comment;
    return pad_card(c);
}
}  // namespace

// Builds a string-valued card: the text is quoted from column 11, and an embedded quote is written
// twice, so O'Neil becomes 'O''Neil'.
std::string card_text(const std::string& key, const std::string& value, const std::string& comment) {
    std::string q = "'";
    for (char ch : value) {
        unsigned char u = static_cast<unsigned char>(ch);
        char c = (u < 32 || u > 126) ? '?' : ch;  // FITS headers hold printable ASCII only
        q += c;
        if (c == '\'') q += '\'';
    }
    // With the 10-character "KEYWORD = " prefix, 69 characters here plus the closing quote fill
    // exactly 80 columns.
    if (q.size() > 69) q.resize(69);
    while (q.size() < 9) q += ' ';
    q += '\'';
    // The padding just above keeps at least 8 characters between the quotes, so a short value such
    // as "ab" becomes 'ab      '.
    return with_comment(key8(key) + "= " + q, comment);
}

// Writes a real value right-justified to column 30 in fixed format, using `digits` significant
// figures.
std::string card_number(const std::string& key, double value, int digits, const std::string& comment) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*G", digits, value);
    std::string v = b;
    // Without a decimal point or exponent the value would read as an integer, so 1 becomes "1.0"
    // and 257 becomes "257.0", while 1.5E+07 is left as it is.
    if (v.find_first_of(".E") == std::string::npos) v += ".0";
    char line[96];
    // 8 keyword characters, then "= ", then a 20-wide field puts the last digit in column 30.
    std::snprintf(line, sizeof line, "%s= %20s", key8(key).c_str(), v.c_str());
    return with_comment(line, comment);
}

std::string card_integer(const std::string& key, long long value, const std::string& comment) {
    char line[96];
    std::snprintf(line, sizeof line, "%s= %20lld", key8(key).c_str(), value);
    return with_comment(line, comment);
}

std::string card_logical(const std::string& key, bool value, const std::string& comment) {
    char line[96];
    std::snprintf(line, sizeof line, "%s= %20s", key8(key).c_str(), value ? "T" : "F");
    return with_comment(line, comment);
}

// Writes a card with no "= " indicator; the text starts right after the 8-column keyword field,
// with non-printable bytes shown as '?'.
std::string card_free(const std::string& key, const std::string& text) {
    std::string t;
    for (char ch : text) {
        unsigned char u = static_cast<unsigned char>(ch);
        t += (u < 32 || u > 126) ? '?' : ch;
    }
    return pad_card(key8(key) + t);
}

// Formats RA as "hh mm ss.ss" or Dec as "+dd mm ss.s"; RA is first wrapped into [0,360) and
// divided by 15 to give hours.
std::string sexagesimal(double value, bool is_ra) {
    double v = is_ra ? std::fmod(std::fmod(value, 360.0) + 360.0, 360.0) / 15.0 : value;
    bool neg = v < 0;
    double a = std::fabs(v);
    int decimals = is_ra ? 2 : 1;
    double unit = std::pow(10.0, decimals);
    // Rounding the whole value once, in units of the last printed digit, makes carries propagate
    // upward. For example, Dec 10.99999 gives 395999.64 tenths of an arcsecond, which rounds to
    // 396000 and prints "+11 00 00.0" rather than 60.0 seconds.
    long long total = std::llround(a * 3600.0 * unit);  // in units of the last digit
    long long per_deg = static_cast<long long>(3600 * unit);
    long long d = total / per_deg;
    long long rest = total - d * per_deg;
    long long m = rest / static_cast<long long>(60 * unit);
    double s = (rest - m * static_cast<long long>(60 * unit)) / unit;
    // An RA that rounds up to 24h, such as 359.99999 degrees, wraps to 00.
    if (is_ra) d %= 24;
    char b[48];
    if (is_ra)
        std::snprintf(b, sizeof b, "%02lld %02lld %05.2f", d, m, s);
    else
        std::snprintf(b, sizeof b, "%c%02lld %02lld %04.1f", neg ? '-' : '+', d, m, s);
    return b;
}

// Maps a Gregorian calendar date to its Julian Day Number using integer arithmetic. Months are
// renumbered from March so that February falls at the end of the year. For example, 2000-01-01
// gives a=1, y=6799, m=10, and the sum is 2451545.
long long calendar_to_jdn(int year, int month, int day) {
    long long a = (14 - month) / 12;
    long long y = year + 4800 - a;
    long long m = month + 12 * a - 3;
    return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

// Inverse of calendar_to_jdn using the same March-based month scheme. For example, 2451545 gives
// back year 2000, month 1, day 1.
void jdn_to_calendar(long long jdn, int& year, int& month, int& day) {
    long long a = jdn + 32044;
    long long b = (4 * a + 3) / 146097;
    long long c = a - 146097 * b / 4;
    long long d = (4 * c + 3) / 1461;
    long long e = c - 1461 * d / 4;
    long long m = (5 * e + 2) / 153;
    day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
    month = static_cast<int>(m + 3 - 12 * (m / 10));
    year = static_cast<int>(100 * b + d - 4800 + m / 10);
}

// Throughout this file, ms_total counts milliseconds with ms_total / 86400000 equal to the JDN of
// the civil day, so each day starts at midnight rather than at JD noon.
std::string iso_day(long long ms_total) {
    int y, mo, d;
    jdn_to_calendar(ms_total / 86400000LL, y, mo, d);
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", y, mo, d);
    return b;
}

std::string iso_clock(long long ms_total) {
    long long ms = ms_total % 86400000LL;
    char b[32];
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return b;
}

std::string iso_date(long long ms_total) { return iso_day(ms_total) + "T" + iso_clock(ms_total); }

// Accepts exactly YYYY-MM-DDThh:mm:ss with optional fractional seconds. %n records how much text
// was consumed, and any text left over is rejected.
long long parse_iso_ms(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, n = 0;
    double s = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
        static_cast<size_t>(n) != text.size() || y < 1000 || y > 9999 || mo < 1 || mo > 12 || d < 1 ||
        d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s >= 60)
        throw std::runtime_error("date must read YYYY-MM-DDThh:mm:ss[.sss]: " + text);
    int cy, cm, cd;
    long long jdn = calendar_to_jdn(y, mo, d);
    // Round-tripping through the JDN rejects dates that pass the range checks but do not exist.
    // For example, 2023-02-30 comes back as March 2, and a mismatch throws.
    jdn_to_calendar(jdn, cy, cm, cd);
    if (cy != y || cm != mo || cd != d) throw std::runtime_error("no such date: " + text);
    // Seconds are rounded to whole milliseconds. 59.9996 s becomes 60000 ms, which simply carries
    // into the next minute of the total.
    return jdn * 86400000LL + h * 3600000LL + mi * 60000LL + std::llround(s * 1000.0);
}

// Splits the millisecond count into its calendar day and seconds of day, then hands both to
// julian_date with extra_seconds added, for example half an exposure.
double ms_to_jd(long long ms_total, double extra_seconds) {
    int y, mo, d;
    long long jdn = ms_total / 86400000LL;
    jdn_to_calendar(jdn, y, mo, d);
    double sod = static_cast<double>(ms_total % 86400000LL) / 1000.0;
    return julian_date(y, mo, d, sod + extra_seconds);
}

}  // namespace detail

// Serialises one frame as a single-HDU image: header cards padded to 2880-byte blocks, then
// big-endian pixel data, also padded to a whole block. Throws for a BITPIX outside the five
// listed.
std::vector<uint8_t> fits_bytes(const SimFrame& f, int bitpix, double bzero) {
    using namespace detail;
    if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != -32 && bitpix != -64)
        throw std::runtime_error("unsupported BITPIX " + std::to_string(bitpix));
    std::vector<std::string> cards;
    cards.push_back(card_logical("SIMPLE", true, "file conforms to FITS"));
    cards.push_back(card_integer("BITPIX", bitpix, ""));
    cards.push_back(card_integer("NAXIS", 2, ""));
    cards.push_back(card_integer("NAXIS1", f.width, ""));
    cards.push_back(card_integer("NAXIS2", f.height, ""));
    // BZERO and BSCALE cards are written only for BITPIX 16 and 8; the other types store the pixel
    // value directly.
    double bscale = 1.0;
    if (bitpix == 16) {
        cards.push_back(card_number("BZERO", bzero, 10, ""));
        cards.push_back(card_number("BSCALE", 1.0, 10, ""));
    } else if (bitpix == 8) {
        bscale = 257.0;  // 8-bit data keep the full 16-bit range at coarser steps
        cards.push_back(card_number("BZERO", 0.0, 10, ""));
        cards.push_back(card_number("BSCALE", bscale, 10, ""));
    }
    // The frame's own header cards are copied verbatim between the structural keywords and END, so
    // they must already be 80-character cards.
    for (const std::string& c : f.header) cards.push_back(c);
    cards.push_back(std::string("END").append(77, ' '));
    std::vector<uint8_t> out;
    for (const std::string& c : cards) out.insert(out.end(), c.begin(), c.end());
    // Header blocks are padded with ASCII spaces, and the data padding further down uses zero
    // bytes.
    out.resize((out.size() + 2879) / 2880 * 2880, ' ');
    // 1, 2, 4 or 8 bytes per pixel; abs() turns the negative floating-point BITPIX values into
    // sizes.
    size_t bytes = static_cast<size_t>(std::abs(bitpix) / 8);
    size_t start = out.size();
    out.resize(start + f.pixels.size() * bytes, 0);
    uint8_t* p = out.data() + start;
    // Writes the low n bytes of v most-significant first, the big-endian order the format
    // requires, and advances the output cursor.
    auto put = [&](uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
        p += n;
    };
    for (uint16_t v : f.pixels) {
        switch (bitpix) {
            // Divides by the 257 BSCALE so 65535 maps to 255 and 0 maps to 0; readers multiply
            // back by 257.
            case 8: put(static_cast<uint64_t>(std::lround(v / bscale)), 1); break;
            case 16: {
                // The stored value is v - BZERO, clamped to the int16 range. With BZERO 32768,
                // 65535 is stored as 32767 and 0 as -32768; a smaller BZERO can clip bright pixels
                // at 32767.
                double raw = std::clamp(std::round(v - bzero), -32768.0, 32767.0);
                put(static_cast<uint16_t>(static_cast<int16_t>(raw)), 2);
                break;
            }
            case 32: put(static_cast<uint32_t>(static_cast<int32_t>(v)), 4); break;
            case -32: {
                float x = static_cast<float>(v);
                uint32_t u;
                // The float's bit pattern is copied into an integer so that put() can emit its
                // bytes in big-endian order.
                std::memcpy(&u, &x, 4);
                put(u, 4);
                break;
            }
            // Only BITPIX -64 can reach this branch, because of the check at the top.
            default: {
                double x = static_cast<double>(v);
                uint64_t u;
                std::memcpy(&u, &x, 8);
                put(u, 8);
                break;
            }
        }
    }
    out.resize((out.size() + 2879) / 2880 * 2880, 0);
    return out;
}

namespace {

constexpr const char* kOrbitFile = "simulated_mpcorb.dat";

// Formats one double with a caller-supplied printf format; it is used with the column formats of
// the catalogue.
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// %.17g gives enough digits for a double to read back to the same value; NaN and infinity become
// JSON null, since JSON has no such numbers.
std::string num(double v) {
    if (!std::isfinite(v)) return "null";
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

std::string quoted(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (u < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", u);
            o += b;
        } else {
            o += c;
        }
    }
    return o + "\"";
}

// One catalogue column: its name, its VizieR format for the #Column line, its unit, the printf
// format used for values, and the field width that blank cells and the dashes row must match.
struct Column {
    const char* name;
    const char* format;  // VizieR format, for the description line
    const char* unit;
    const char* printf;
    int width;
    const char* text;
};

// The order of these entries fixes the column order everywhere, including the value array built
// for each row in catalog_tsv.
const Column kColumns[] = {
    {"RAJ2000", "F15.11", "deg", "%15.11f", 15,
     "Right ascension (ICRS) at Epoch=J2000, proper motions taken into account"},
    {"DEJ2000", "F15.11", "deg", "%+15.11f", 15,
     "Declination (ICRS) at Epoch=J2000, proper motions taken into account"},
    {"pmRA", "F9.3", "mas/yr", "%9.3f", 9, "? Proper motion in right ascension direction, pmRA*cosDE"},
    {"pmDE", "F9.3", "mas/yr", "%9.3f", 9, "? Proper motion in declination direction"},
    {"Gmag", "F9.6", "mag", "%9.6f", 9, "? G-band mean magnitude"},
    {"BPmag", "F9.6", "mag", "%9.6f", 9, "? Integrated BP mean magnitude"},
    {"RPmag", "F9.6", "mag", "%9.6f", 9, "? Integrated RP mean magnitude"},
    {"Plx", "F9.4", "mas", "%9.4f", 9, "? Parallax"},
    {"e_RA_ICRS", "F7.4", "mas", "%7.4f", 7, "Standard error of right ascension (times cosDE) at Ep=2016.0"},
    {"e_DE_ICRS", "F7.4", "mas", "%7.4f", 7, "Standard error of declination at Ep=2016.0"},
    {"e_pmRA", "F6.3", "mas/yr", "%6.3f", 6, "? Standard error of proper motion in right ascension"},
    {"e_pmDE", "F6.3", "mas/yr", "%6.3f", 6, "? Standard error of proper motion in declination"},
    {"RUWE", "F7.3", " ", "%7.3f", 7, "? Renormalised unit weight error"},
};

std::string cell(const Column& c, double v) {
    // A non-finite value, the simulator's "no value", becomes a blank cell of the column's full
    // width, so the layout of the row is kept.
    if (!std::isfinite(v)) return std::string(static_cast<size_t>(c.width), ' ');
    return fmt(c.printf, v);
}

// Writes the bytes in binary mode, replacing any existing file. Failure to open, write or flush on
// close throws with the path.
void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) { write_file(path, text.data(), text.size()); }

}  // namespace

// Emits the catalogue as VizieR-style TSV: comment lines, one #Column description per entry of
// kColumns, then the name, unit and dashes rows, then one tab-separated line per star.
std::string catalog_tsv(const DataSet& ds) {
    const Scenario& sc = ds.scenario;
    std::string o;
    o += "#\n#   VizieR Astronomical Server layout -- SIMULATED CATALOGUE written by orvane-sim\n";
    o += "#   Not real Gaia data: every star in this file was made up (scenario " + sc.name + ", seed " +
         std::to_string(sc.seed) + ").\n#\n#\n";
    o += "#Coosys\tJ2000:\teq_FK5 J2000\n";
    o += "#INFO\tservice_protocol=ASU\t  simulated answer\n";
    char q[256];
    // Records the field centre as the query position, for example "-c=123.456789+12.345678".
    std::snprintf(q, sizeof q, "#INFO\t-c=%.6f%+.6f,bm=box\t\n", sc.ra, sc.dec);
    o += q;
    o += "\n#RESOURCE=yCat_1355\n#Name: I/355\n#Title: Gaia DR3 layout (simulated stars, orvane-sim)\n";
    o += "#Table\tI_355_gaiadr3:\n#Name: I/355/gaiadr3\n#Title: Simulated stars in the layout of Gaia DR3 Part 1\n";
    for (const Column& c : kColumns)
        o += std::string("#Column\t") + c.name + "\t(" + c.format + ")\t" + c.text + "\t\n";
    o += "\n";
    std::string head, units, dashes;
    for (const Column& c : kColumns) {
        std::string sep = head.empty() ? "" : "\t";
        head += sep + c.name;
        units += sep + c.unit;
        dashes += sep + std::string(static_cast<size_t>(c.width), '-');
    }
    o += head + "\n" + units + "\n" + dashes + "\n";
    // Only stars flagged in_catalog are written; the rest exist only in the images and the truth
    // file.
    std::vector<const CatalogStar*> rows;
    for (const CatalogStar& s : ds.stars)
        if (s.in_catalog) rows.push_back(&s);
    // Rows are written in the order of their row number, not in the order of ds.stars, so that
    // truth entries can refer to a star's row.
    std::sort(rows.begin(), rows.end(), [](const CatalogStar* a, const CatalogStar* b) { return a->row < b->row; });
    for (const CatalogStar* s : rows) {
        // The order here must follow kColumns one for one, because cell() pairs v[i] with
        // kColumns[i].
        const double v[] = {s->ra2000, s->dec2000, s->pmra,  s->pmdec,  s->gmag,   s->bpmag, s->rpmag,
                            s->plx,    s->e_ra,    s->e_dec, s->e_pmra, s->e_pmdec, s->ruwe};
        std::string line;
        for (size_t i = 0; i < std::size(kColumns); ++i) line += (i ? "\t" : "") + cell(kColumns[i], v[i]);
        o += line + "\n";
    }
    o += "\n";
    return o;
}

// Builds the ground-truth JSON by string concatenation: scenario parameters, PSF, catalogue,
// movers, hot pixels, then one object per frame with sky, plate model, mover positions, cosmic
// rays and stars.
std::string truth_json(const DataSet& ds) {
    const Scenario& sc = ds.scenario;
    std::string o = "{\n";
    o += "\"simulated\": true,\n\"name\": " + quoted(sc.name) + ",\n\"seed\": " + std::to_string(sc.seed) + ",\n";
    o += "\"width\": " + std::to_string(sc.width) + ", \"height\": " + std::to_string(sc.height) + ",\n";
    o += "\"gain\": " + num(sc.gain) + ", \"read_noise_e\": " + num(sc.read_noise_e) +
         ", \"bias_adu\": " + num(sc.bias_adu) + ", \"saturation_adu\": " + num(sc.saturation_adu) +
         ", \"zero_point\": " + num(sc.zero_point) + ", \"color_term\": " + num(sc.color_term) + ",\n";
    o += "\"psf\": {\"model\": " + quoted(sc.psf) + ", \"fwhm_px\": " + num(sc.fwhm_px()) +
         ", \"fwhm_arcsec\": " + num(sc.fwhm_arcsec) + ", \"moffat_beta\": " + num(sc.moffat_beta) + "},\n";
    o += "\"catalog\": {\"file\": " + quoted(sc.catalog_file) + ", \"rows\": " + std::to_string(ds.catalog_rows) +
         ", \"epoch\": 2000.0, \"faint_mag\": " + num(sc.catalog_faint_mag) + "},\n";
    o += "\"movers\": [";
    for (size_t i = 0; i < ds.movers.size(); ++i) {
        const MoverSpec& m = ds.movers[i];
        o += std::string(i ? ",\n  " : "\n  ") + "{\"name\": " + quoted(m.name) + ", \"mag\": " + num(m.mag) +
             ", \"rate_arcsec_min\": " + num(m.rate) + ", \"pa_deg\": " + num(m.pa) + ", \"ra_ref\": " + num(m.ra) +
             ", \"dec_ref\": " + num(m.dec) + ", \"jd_ref\": " + num(ds.frames.empty() ? NAN : ds.frames[0].jd_mid) +
             "}";
    }
    o += "],\n\"hot_pixels\": [";
    for (size_t i = 0; i < ds.hot_pixels.size(); ++i)
        o += std::string(i ? ", " : "") + "[" + std::to_string(ds.hot_pixels[i].x) + ", " +
             std::to_string(ds.hot_pixels[i].y) + ", " + num(ds.hot_pixels[i].adu) + "]";
    o += "],\n\"frames\": [";
    for (size_t fi = 0; fi < ds.frames.size(); ++fi) {
        const SimFrame& f = ds.frames[fi];
        const PlateModel& p = f.plate;
        o += std::string(fi ? ",\n" : "\n") + "{\"file\": " + quoted(f.file_name) + ", \"jd_start\": " + num(f.jd_start) +
             ", \"jd_mid\": " + num(f.jd_mid) + ", \"exposure_s\": " + num(f.exposure_s) +
             ", \"epoch\": " + num(f.epoch) + ",\n";
        o += " \"sky\": {\"level_adu\": " + num(f.sky_adu) + ", \"gradient_x\": " + num(f.sky_gradient_x) +
             ", \"gradient_y\": " + num(f.sky_gradient_y) + "},\n";
        o += " \"plate\": {\"ra0\": " + num(p.ra0) + ", \"dec0\": " + num(p.dec0) + ", \"cx\": " + num(p.cx) +
             ", \"cy\": " + num(p.cy) + ", \"scale_x\": " + num(p.scale_x) + ", \"scale_y\": " + num(p.scale_y) +
             ", \"rotation_deg\": " + num(p.rotation_deg) + ", \"mirror\": " + (p.mirror ? "true" : "false") +
             ", \"norm_radius\": " + num(p.norm_radius) + ", \"k3\": " + num(p.k3) + ", \"dist_x\": [";
        // Exactly seven distortion coefficients are written for each axis.
        for (int i = 0; i < 7; ++i) o += (i ? ", " : "") + num(p.dist_x[i]);
        o += "], \"dist_y\": [";
        for (int i = 0; i < 7; ++i) o += (i ? ", " : "") + num(p.dist_y[i]);
        o += "]},\n \"movers\": [";
        for (size_t i = 0; i < f.movers.size(); ++i) {
            const SourceTruth& t = f.movers[i];
            o += std::string(i ? ",\n  " : "\n  ") + "{\"mover\": " + std::to_string(t.index) + ", \"x\": " + num(t.x) +
                 ", \"y\": " + num(t.y) + ", \"ra\": " + num(t.ra) + ", \"dec\": " + num(t.dec) +
                 ", \"flux\": " + num(t.flux) + ", \"mag\": " + num(t.mag) + ", \"peak\": " + num(t.peak) +
                 ", \"saturated\": " + (t.saturated ? "true" : "false") + ", \"x_start\": " + num(t.x_start) +
                 ", \"y_start\": " + num(t.y_start) + ", \"x_end\": " + num(t.x_end) + ", \"y_end\": " + num(t.y_end) +
                 ", \"trail_px\": " + num(t.trail_px) + "}";
        }
        o += "],\n \"cosmic_rays\": [";
        for (size_t i = 0; i < f.cosmic_rays.size(); ++i) {
            const CosmicRay& c = f.cosmic_rays[i];
            // Each cosmic ray is written as the array [x0, y0, x1, y1, electrons].
            o += std::string(i ? ", " : "") + "[" + num(c.x0) + ", " + num(c.y0) + ", " + num(c.x1) + ", " +
                 num(c.y1) + ", " + num(c.electrons) + "]";
        }
        o += "],\n \"stars\": [";
        for (size_t i = 0; i < f.stars.size(); ++i) {
            const SourceTruth& t = f.stars[i];
            // t.index is the position of the star in ds.stars, and it is used to look up the
            // star's catalogue row and RUWE.
            const CatalogStar& s = ds.stars[static_cast<size_t>(t.index)];
            o += std::string(i ? ",\n  " : "\n  ") + "{\"star\": " + std::to_string(t.index) +
                 ", \"row\": " + std::to_string(s.row) + ", \"x\": " + num(t.x) + ", \"y\": " + num(t.y) +
                 ", \"ra\": " + num(t.ra) + ", \"dec\": " + num(t.dec) + ", \"flux\": " + num(t.flux) +
                 ", \"mag\": " + num(t.mag) + ", \"peak\": " + num(t.peak) +
                 ", \"saturated\": " + (t.saturated ? "true" : "false") + ", \"ruwe\": " + num(s.ruwe) +
                 ", \"cat_ra\": " + num(t.cat_ra) + ", \"cat_dec\": " + num(t.cat_dec) + "}";
        }
        o += "]}";
    }
    o += "]\n}\n";
    return o;
}

// Writes an INI-style settings file: camera, detection, plate, reports and example sections,
// derived from the scenario.
std::string config_text(const DataSet& ds) {
    const Scenario& sc = ds.scenario;
    auto g = [](double v) {
        char b[40];
        std::snprintf(b, sizeof b, "%.10g", v);
        return std::string(b);
    };
    std::string o;
    o += "; Orvane settings for the simulated data set \"" + sc.name + "\" (written by orvane-sim).\n";
    o += "; SIMULATED DATA: the images and the catalogue are made up, not a real observation.\n";
    o += "[camera]\n";
    o += "focal_length_mm = " + g(sc.focal_length_mm) + "\n";
    o += "pixel_width_mm = " + g(sc.pixel_um / 1000.0) + "\n";
    // A pixel height of zero or less means square pixels, so the width is used. For example, 3.76
    // um gives 0.00376 mm.
    o += "pixel_height_mm = " + g((sc.pixel_height_um > 0 ? sc.pixel_height_um : sc.pixel_um) / 1000.0) + "\n";
    o += "flip_horizontal = 0\nflip_vertical = 0\n";
    // The value is one below the clipped ADU maximum; for example, a saturation of 70000 gives
    // 65534.
    o += "saturation = " + g(std::min(sc.saturation_adu, 65535.0) - 1.0) + "\n";
    // Gain is written here only when it is not supplied in the image headers.
    if (!sc.header_gain) o += "gain = " + g(sc.gain) + "\n";
    // "start" maps to 0 and "middle" to 1; any other value, including an end time, maps to 2.
    int tref = sc.header_time == "start" ? 0 : (sc.header_time == "middle" ? 1 : 2);
    o += "time_reference = " + std::to_string(tref) + "\n";
    o += "[detection]\n";
    // The aperture is 1.5 times the FWHM rounded to a whole pixel, at least 1. For example, 3.2 px
    // gives 4.8, which rounds to 5.
    o += "aperture_radius = " + g(std::max(1.0, std::round(1.5 * sc.fwhm_px()))) + "\n";
    o += "[plate]\n";
    o += "catalog = 7\n";
    o += "catalog_faint_mag = " + g(sc.catalog_faint_mag) + "\n";
    o += "[reports]\n";
    o += "telescope_aperture_m = " + g(sc.aperture_m) + "\n";
    o += "telescope_design = Reflector\n";
    o += "[example]\n";
    std::string images;
    for (const SimFrame& f : ds.frames) images += (images.empty() ? "" : ";") + f.file_name;
    o += "example_images = " + images + "\n";
    o += "example_catalog = " + sc.catalog_file + "\n";
    o += "example_ra = " + detail::sexagesimal(sc.ra, true) + "\n";
    o += "example_dec = " + detail::sexagesimal(sc.dec, false) + "\n";
    // This uses the same emptiness test as write_dataset, so the settings name the orbit file only
    // when it is actually written.
    if (!orbits_text(ds).empty()) o += "example_orbits = " + std::string(kOrbitFile) + "\n";
    return o;
}

// One MPCORB line per mover that has a positive orbit_distance; the result is empty when no mover
// has one.
std::string orbits_text(const DataSet& ds) {
    std::string o;
    for (const MoverSpec& m : ds.movers)
        if (m.orbit_distance > 0) o += mpcorb_line(m) + "\n";
    return o;
}

void write_dataset(const DataSet& ds, const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Errors from create_directories are ignored here; the is_directory test that follows covers
    // both an existing folder and a failed creation.
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) throw std::runtime_error("cannot create the folder " + dir);
    fs::path base(dir);
    // Files are written in the order FITS frames, catalogue, truth, settings, orbits. A throw
    // partway through leaves the files already written in place.
    for (const SimFrame& f : ds.frames) {
        std::vector<uint8_t> bytes = fits_bytes(f, ds.scenario.bitpix, ds.scenario.bzero);
        write_file((base / f.file_name).string(), bytes.data(), bytes.size());
    }
    // The catalogue and settings names come from the scenario, while truth.json and the orbit file
    // name are fixed.
    write_text((base / ds.scenario.catalog_file).string(), catalog_tsv(ds));
    write_text((base / "truth.json").string(), truth_json(ds));
    write_text((base / (ds.scenario.name + ".cfg")).string(), config_text(ds));
    const std::string orbits = orbits_text(ds);
    if (!orbits.empty()) write_text((base / kOrbitFile).string(), orbits);
}

}  // namespace orvane::sim
