// SBIG camera files: a 2048-byte text header, then 16-bit little-endian pixels, row after
// row, stored raw or with the per-row difference compression of the "Compressed" format.
//
// Header: ASCII lines separated by CR and/or LF, ending at the first NUL byte or at byte
// 2048. The first line names the format; every later "key = value" line is a field (the
// last of a repeated key wins). Fields read: Width, Height (pixels), Exposure (hundredths of
// a second), Date (month/day/two-digit year), Time (h:m:s, UT).
//
// Compressed rows: a 16-bit count n, then n bytes. n = 2 x width marks a raw row; any
// other count a difference-coded row: the first pixel as 16 bits, then for each further
// pixel one signed byte added to the previous pixel (modulo 2^16), or the escape byte 0x80
// followed by the pixel's 16-bit value.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "image_reader.h"
#include "obs_time.h"

namespace orvane {

namespace {

constexpr size_t kHeaderBytes = 2048;

struct SbigHeader {
    std::vector<std::string> lines;  // non-empty, trimmed; lines[0] is the format line
    std::map<std::string, std::string> fields;
};

// The header text of the first min(size, 2048) bytes, up to the first NUL byte.
SbigHeader parse_header(const std::vector<uint8_t>& bytes) {
    const size_t limit = std::min(bytes.size(), kHeaderBytes);
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const size_t end = std::find(text, text + limit, '\0') - text;
    SbigHeader h;
    size_t start = 0;
    for (size_t i = 0; i <= end; ++i) {
        if (i < end && text[i] != '\r' && text[i] != '\n') continue;
        std::string line = trim_header_text(std::string_view(text + start, i - start));
        if (!line.empty()) h.lines.push_back(std::move(line));
        start = i + 1;
    }
    for (size_t k = 1; k < h.lines.size(); ++k) {
        const std::string& line = h.lines[k];
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        h.fields[trim_header_text(std::string_view(line).substr(0, eq))] =
            trim_header_text(std::string_view(line).substr(eq + 1));
    }
    return h;
}

std::string field(const SbigHeader& h, const char* key) {
    const auto it = h.fields.find(key);
    return it == h.fields.end() ? std::string() : it->second;
}

// The field's leading decimal integer (0 when it has none).
int int_field(const SbigHeader& h, const char* key) {
    size_t pos = 0;
    int v = 0;
    scan_int(field(h, key), pos, v);
    return v;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Decodes `height` compressed rows of `width` pixels from p[0, n) into `out`, which arrives
// empty with room for min(width x height, n) pixels: a row never yields more pixels than it
// has bytes, so a header that claims more rows than the file holds cannot make the reader
// allocate beyond the file's size.
void decode_compressed(const uint8_t* p, size_t n, size_t width, size_t height,
                       std::vector<uint16_t>& out) {
    size_t pos = 0;
    for (size_t r = 0; r < height; ++r) {
        if (n - pos < 2) throw std::runtime_error("SBIG: truncated");
        const size_t count = le16(p + pos);
        pos += 2;
        if (n - pos < count) throw std::runtime_error("SBIG: truncated");
        const uint8_t* row = p + pos;
        pos += count;
        if (count == 2 * width) {
            for (size_t i = 0; i < width; ++i) out.push_back(le16(row + 2 * i));
            continue;
        }
        if (count < 2) throw std::runtime_error("SBIG: linha truncada");
        uint16_t value = le16(row);
        out.push_back(value);
        size_t k = 2;
        for (size_t i = 1; i < width; ++i) {
            if (k >= count) throw std::runtime_error("SBIG: linha truncada");
            const auto delta = static_cast<int8_t>(row[k]);
            if (delta == -128) {
                if (count - k < 3) throw std::runtime_error("SBIG: linha truncada");
                value = le16(row + k + 1);
                k += 3;
            } else {
                value = static_cast<uint16_t>(value + delta);
                k += 1;
            }
            out.push_back(value);
        }
    }
}

// Calendar year of the Date field's year: two digits below 50 are 20xx, other two-digit
// years 19xx; a year written with four digits is taken as it stands.
int full_year(int year) {
    if (year >= 100) return year;
    return year < 50 ? 2000 + year : 1900 + year;
}

}  // namespace

Image read_sbig(const std::vector<uint8_t>& bytes, bool start_flag) {
    if (bytes.size() < kHeaderBytes) throw std::runtime_error("SBIG: short file");
    const SbigHeader h = parse_header(bytes);
    if (h.lines.empty()) throw std::runtime_error("SBIG: empty header");

    const int w = int_field(h, "Width");
    const int hgt = int_field(h, "Height");
    check_image_size("SBIG", w, hgt);
    const size_t width = static_cast<size_t>(w), height = static_cast<size_t>(hgt);
    const size_t count = width * height;
    const uint8_t* data = bytes.data() + kHeaderBytes;
    const size_t data_size = bytes.size() - kHeaderBytes;

    Image img;
    img.width = w;
    img.height = hgt;
    if (h.lines[0].find("Compressed") == std::string::npos) {
        if (data_size / 2 < count) throw std::runtime_error("SBIG: short data");
        img.pixels.resize(count);
        for (size_t i = 0; i < count; ++i) img.pixels[i] = le16(data + 2 * i);
    } else {
        img.pixels.reserve(std::min(count, data_size));
        decode_compressed(data, data_size, width, height, img.pixels);
    }

    img.exposure = int_field(h, "Exposure") / 100.0;
    int month = 0, day = 0, year = 0;
    scan_int_triple(field(h, "Date"), '/', month, day, year);
    const double half = start_flag ? img.exposure / 2.0 : 0.0;
    img.jd = plausible_date(full_year(year), month, day)
                 ? calendar_to_jd(full_year(year), month, day,
                                  time_of_day_seconds(field(h, "Time")) + half)
                 : kNaN;
    img.gain = 0.0;
    return img;
}

HeaderInfo sbig_header_text(const std::vector<uint8_t>& bytes) {
    SbigHeader h = parse_header(bytes);
    HeaderInfo info;
    for (const std::string& line : h.lines) {
        info.text += line;
        info.text += '\n';
    }
    info.keywords = std::move(h.fields);
    return info;
}

}  // namespace orvane
