// FITS images: the primary header and data unit, two-dimensional, of BITPIX 8, 16, 32, -32
// or -64. When the primary unit holds no data (NAXIS = 0, as in multi-extension files), the
// first image extension is read instead.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "image_reader.h"
#include "obs_time.h"
#include "pixel_values.h"
#include "session/settings.h"

namespace orvane {

namespace {

using KeywordMap = std::map<std::string, std::string>;

bool has(const KeywordMap& m, const char* key) { return m.count(key) != 0; }

std::string text_of(const KeywordMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

double number_of(const KeywordMap& m, const char* key, double absent) {
    auto it = m.find(key);
    return it == m.end() ? absent : parse_number(it->second);
}

// Year, month and day of a DATE-OBS date: "YYYY-MM-DD", or the form written before 1999,
// "DD/MM/YY", whose two-digit year means 19YY. Three digits there, as in '26/07/102', are
// the years since 1900 that some programs wrote after 1999 (the year 2002 in that example);
// four digits are the year itself.
void read_date(const std::string& date, int& year, int& month, int& day) {
    if (date.find('/') == std::string::npos) {
        scan_int_triple(date, '-', year, month, day);
        return;
    }
    scan_int_triple(date, '/', day, month, year);
    if (year >= 0 && year < 1000) year += 1900;
}

// Mid-exposure (or header-instant) Julian Date from the time keywords; NaN when the header
// holds no usable date.
double fits_time(const KeywordMap& kw, double exposure, bool start_flag) {
    std::string date = text_of(kw, "DATE-OBS");
    std::string tod;
    const size_t t = date.find('T');
    if (t != std::string::npos) {
        tod = date.substr(t + 1);
        date = date.substr(0, t);
    } else if (has(kw, "TIME-OBS")) {
        tod = text_of(kw, "TIME-OBS");
    } else if (has(kw, "UT")) {
        tod = text_of(kw, "UT");
    }
    int year = 0, month = 0, day = 0;
    read_date(date, year, month, day);
    const double half = start_flag ? exposure / 2.0 : 0.0;
    const double obsjd = number_of(kw, "OBSJD", 0.0);
    const double mjd = number_of(kw, "MJD-OBS", 0.0);
    const bool full_number =
        (has(kw, "OBSJD") && obsjd != 0.0) || (has(kw, "MJD-OBS") && mjd != 0.0);
    // A date without a time of day is the instant only when no other keyword gives one: an
    // observation on the night of '26/10/92' with MJD-OBS 48921.62787 was made at 03:04 on
    // the 27th.
    if (plausible_date(year, month, day) && !(tod.empty() && full_number))
        return calendar_to_jd(year, month, day, time_of_day_seconds(tod) + half);
    if (has(kw, "OBSJD") && obsjd != 0.0) return obsjd + half / 86400.0;
    if (has(kw, "MJD-OBS") && mjd != 0.0) return mjd + 2400000.5 + half / 86400.0;
    if (plausible_date(year, month, day)) return calendar_to_jd(year, month, day, half);
    return kNaN;
}

uint32_t be32(const uint8_t* q) {
    return (uint32_t(q[0]) << 24) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 8) | uint32_t(q[3]);
}

// Raw value i of the data unit for one BITPIX.
template <int Bitpix>
double raw_value(const uint8_t* p, size_t i) {
    if constexpr (Bitpix == 8) {
        return p[i];
    } else if constexpr (Bitpix == 16) {
        return static_cast<int16_t>(static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]));
    } else if constexpr (Bitpix == 32) {
        return static_cast<int32_t>(be32(p + 4 * i));
    } else if constexpr (Bitpix == -32) {
        const uint32_t u = be32(p + 4 * i);
        float f;
        std::memcpy(&f, &u, sizeof f);
        return f;
    } else {
        const uint64_t u = (uint64_t(be32(p + 8 * i)) << 32) | be32(p + 8 * i + 4);
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
}

// Whether raw * bscale + bzero can fall below 0 for some raw value of this BITPIX.
template <int Bitpix>
bool can_be_negative(double bscale, double bzero) {
    if constexpr (Bitpix < 0) {
        return true;
    } else {
        const double lo = Bitpix == 8 ? 0.0 : -std::ldexp(1.0, Bitpix - 1);
        const double hi = Bitpix == 8 ? 255.0 : std::ldexp(1.0, Bitpix - 1) - 1.0;
        return std::min(lo * bscale, hi * bscale) + bzero < 0.0;
    }
}

// Converts the data unit into pixels (with the pedestal of a sky-subtracted image); returns
// the pedestal.
template <int Bitpix>
double convert(const uint8_t* p, double bscale, double bzero, std::vector<uint16_t>& out) {
    const size_t n = out.size();
    auto physical = [&](size_t i) { return raw_value<Bitpix>(p, i) * bscale + bzero; };
    const double pedestal =
        can_be_negative<Bitpix>(bscale, bzero) ? pedestal_for(n, physical) : 0.0;
    const double offset = bzero + pedestal;
    if (Bitpix > 0 && bscale == 1.0 && offset == std::floor(offset) && std::fabs(offset) < 1e15) {
        // Whole numbers throughout: the rounding of to_pixel changes nothing.
        const int64_t o = static_cast<int64_t>(offset);
        for (size_t i = 0; i < n; ++i) {
            const int64_t v = static_cast<int64_t>(raw_value<Bitpix>(p, i)) + o;
            out[i] = static_cast<uint16_t>(v <= 0 ? 0 : (v > 65535 ? 65535 : v));
        }
        return pedestal;
    }
    for (size_t i = 0; i < n; ++i) out[i] = to_pixel(physical(i) + pedestal);
    return pedestal;
}

}  // namespace

bool parse_fits_card(std::string_view card, std::string& keyword, std::string& value) {
    keyword = trim_header_text(card.substr(0, std::min<size_t>(8, card.size())));
    value.clear();
    if (card.size() <= 9 || card[8] != '=') return false;
    std::string_view rest = card.substr(std::min<size_t>(10, card.size()));
    size_t p = 0;
    while (p < rest.size() && rest[p] == ' ') ++p;
    if (p < rest.size() && rest[p] == '\'') {
        std::string s;
        for (size_t i = p + 1; i < rest.size(); ++i) {
            if (rest[i] == '\'') {
                if (i + 1 < rest.size() && rest[i + 1] == '\'') {
                    s += '\'';
                    ++i;
                    continue;
                }
                break;
            }
            s += rest[i];
        }
        value = trim_header_text(s);
    } else {
        const size_t slash = rest.find('/');
        value = trim_header_text(rest.substr(0, slash));
    }
    return true;
}

namespace {

// One header and data unit: the keywords of its header (the first occurrence of a keyword
// wins) and where its data begin.
struct HeaderUnit {
    KeywordMap kw;
    uint64_t data_offset = 0;
};

// Reads the header that starts at byte `start` (a multiple of 2880).
HeaderUnit read_header_unit(const std::vector<uint8_t>& bytes, size_t start) {
    if (bytes.size() < start || bytes.size() - start < 80) throw std::runtime_error("FITS: no END");
    HeaderUnit unit;
    std::string keyword, value;
    for (size_t off = start;; off += 80) {
        const std::string_view card(reinterpret_cast<const char*>(bytes.data()) + off, 80);
        const bool has_value = parse_fits_card(card, keyword, value);
        if (keyword == "END") {
            unit.data_offset = (static_cast<uint64_t>(off) + 2959) / 2880 * 2880;
            return unit;
        }
        if (has_value) unit.kw.emplace(keyword, value);
        if (off + 160 > bytes.size()) throw std::runtime_error("FITS: no END");
    }
}

// Bytes of a unit's data padded to whole blocks: |BITPIX|/8 x GCOUNT x (PCOUNT + NAXIS1 x
// ... x NAXISn). False when the header does not describe a size the file could hold.
bool data_blocks_size(const KeywordMap& kw, uint64_t file_size, uint64_t& out) {
    constexpr double kLimit = 1e18;
    const double naxis = number_of(kw, "NAXIS", kNaN);
    const double bitpix = std::fabs(number_of(kw, "BITPIX", 0.0));
    if (!(naxis >= 0.0 && naxis <= 999.0) || !(bitpix >= 8.0 && bitpix <= 64.0)) return false;
    double elements = naxis == 0.0 ? 0.0 : 1.0;
    for (int i = 1; i <= static_cast<int>(naxis); ++i) {
        const double n = number_of(kw, ("NAXIS" + std::to_string(i)).c_str(), kNaN);
        if (!(n >= 0.0 && n <= kLimit)) return false;
        elements = std::min(elements * n, kLimit);
    }
    const double pcount = number_of(kw, "PCOUNT", 0.0);
    const double gcount = number_of(kw, "GCOUNT", 1.0);
    if (!(pcount >= 0.0 && pcount <= kLimit) || !(gcount >= 0.0 && gcount <= kLimit)) return false;
    const double bytes = bitpix / 8.0 * gcount * (pcount + (elements > 0.0 ? elements : 0.0));
    if (!(bytes <= static_cast<double>(file_size))) return false;
    out = (static_cast<uint64_t>(bytes) + 2879) / 2880 * 2880;
    return true;
}

// Keywords of the primary header that an image extension inherits when it lacks them:
// observatory pipelines keep the time and the exposure in the primary header only.
const char* const kInheritedKeywords[] = {"EXPTIME", "EXPOSURE", "GAIN",  "EGAIN",  "DATE-OBS",
                                          "TIME-OBS", "UT",      "OBSJD", "MJD-OBS"};

// The first image extension with data after a primary unit without data, with the
// primary's descriptive keywords; false when the file has none.
bool first_image_extension(const std::vector<uint8_t>& bytes, const HeaderUnit& primary,
                           HeaderUnit& out) {
    uint64_t offset = primary.data_offset;  // the primary unit holds no data
    while (offset < bytes.size() && bytes.size() - offset >= 2880) {
        HeaderUnit unit;
        try {
            unit = read_header_unit(bytes, static_cast<size_t>(offset));
        } catch (const std::runtime_error&) {
            return false;
        }
        if (text_of(unit.kw, "XTENSION") == "IMAGE" && number_of(unit.kw, "NAXIS", 0.0) > 0.0) {
            for (const char* key : kInheritedKeywords) {
                const auto it = primary.kw.find(key);
                if (it != primary.kw.end()) unit.kw.emplace(key, it->second);
            }
            out = std::move(unit);
            return true;
        }
        uint64_t size = 0;
        if (!data_blocks_size(unit.kw, bytes.size(), size)) return false;
        offset = unit.data_offset + size;
    }
    return false;
}

}  // namespace

Image read_fits(const std::vector<uint8_t>& bytes, bool start_flag) {
    if (bytes.size() < 80) throw std::runtime_error("FITS: no END");
    HeaderUnit unit = read_header_unit(bytes, 0);
    if (number_of(unit.kw, "NAXIS", kNaN) == 0.0) {
        HeaderUnit extension;
        if (first_image_extension(bytes, unit, extension)) unit = std::move(extension);
    }
    const KeywordMap& kw = unit.kw;
    const uint64_t data_offset = unit.data_offset;

    const double naxis = number_of(kw, "NAXIS", kNaN);
    const double naxis3 = number_of(kw, "NAXIS3", kNaN);
    if (!(naxis == 2.0 || (naxis == 3.0 && naxis3 == 1.0)))
        throw std::runtime_error("FITS: unsupported NAXIS");
    const double w = number_of(kw, "NAXIS1", 0.0);
    const double h = number_of(kw, "NAXIS2", 0.0);
    check_image_size("FITS", w, h);
    const double bitpix_value = number_of(kw, "BITPIX", 0.0);
    int bitpix = 0;
    for (int b : {8, 16, 32, -32, -64})
        if (bitpix_value == b) bitpix = b;
    if (bitpix == 0) throw std::runtime_error("FITS: BITPIX");
    const double bzero = number_of(kw, "BZERO", 0.0);
    const double bscale = number_of(kw, "BSCALE", 1.0);

    Image img;
    img.width = static_cast<int32_t>(w);
    img.height = static_cast<int32_t>(h);
    const uint64_t count = static_cast<uint64_t>(img.width) * static_cast<uint64_t>(img.height);
    const uint64_t bpp = static_cast<uint64_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
    if (bytes.size() < data_offset || bytes.size() - data_offset < count * bpp)
        throw std::runtime_error("FITS: short data");

    img.pixels.resize(static_cast<size_t>(count));
    const uint8_t* p = bytes.data() + data_offset;
    switch (bitpix) {
        case 8: img.pedestal = convert<8>(p, bscale, bzero, img.pixels); break;
        case 16: img.pedestal = convert<16>(p, bscale, bzero, img.pixels); break;
        case 32: img.pedestal = convert<32>(p, bscale, bzero, img.pixels); break;
        case -32: img.pedestal = convert<-32>(p, bscale, bzero, img.pixels); break;
        default: img.pedestal = convert<-64>(p, bscale, bzero, img.pixels); break;
    }

    img.exposure = has(kw, "EXPTIME") ? number_of(kw, "EXPTIME", 0.0) : number_of(kw, "EXPOSURE", 0.0);
    double gain = has(kw, "GAIN") ? number_of(kw, "GAIN", 0.0) : number_of(kw, "EGAIN", 0.0);
    if (!(gain > 0.0 && gain < 1000.0)) gain = 0.0;
    img.gain = gain;
    img.jd = fits_time(kw, img.exposure, start_flag);
    return img;
}

}  // namespace orvane
