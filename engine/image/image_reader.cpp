/*
 * Loads image files and their headers. read_file_bytes pulls a whole file into memory in 1 MiB
 * chunks. read_image chooses the FITS or SBIG parser by the file's extension, checks that the
 * pixel count equals width times height, and then mirrors the pixels in place. header_text gives a
 * header's text and keyword map without decoding pixels: for FITS names it reads 80-byte cards
 * straight from the file up to END, and for other names it reads the whole file and hands it to
 * sbig_header_text.
 */
#include "image_reader.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "session/cancel.h"

namespace orvane {

std::vector<uint8_t> read_file_bytes(const std::string& path) {
    std::error_code ec;
    // Directories are refused up front, with the same message as a file that cannot be opened.
    if (std::filesystem::is_directory(path, ec)) throw std::runtime_error("cannot open " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> bytes;
    // The reported size is used only to reserve memory; an error, a size of 0 or a size of 2^40
    // bytes or more skips the reservation. The extra chunk lets the last, short read fit: a 3 MiB
    // file reserves 4 MiB, takes three full reads, then a fourth resize to 4 MiB that gets 0
    // bytes.
    const auto size = std::filesystem::file_size(path, ec);
    constexpr size_t kChunk = size_t(1) << 20;
    if (!ec && size > 0 && size < (uint64_t(1) << 40)) {
        try {
            bytes.reserve(static_cast<size_t>(size) + kChunk);
        } catch (const std::exception&) {
            // A failed reservation is reported as the same "cannot open" error rather than as an
            // allocation error.
            throw std::runtime_error("cannot open " + path);
        }
    }
    // Read in chunks: the size reported by the file system is only a hint.
    for (;;) {
        check_cancel();
        const size_t old = bytes.size();
        // The buffer grows by one chunk before each read and shrinks back by what gcount reports,
        // so a file that grows or shrinks while it is read is still read to its end.
        bytes.resize(old + kChunk);
        in.read(reinterpret_cast<char*>(bytes.data() + old), static_cast<std::streamsize>(kChunk));
        const auto got = static_cast<size_t>(in.gcount());
        bytes.resize(old + got);
        if (got < kChunk) break;
    }
    // A short final read leaves eof and fail set, which is normal; only bad() marks a real read
    // error.
    if (in.bad()) throw std::runtime_error("cannot open " + path);
    return bytes;
}

std::string trim_header_text(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

void check_image_size(const char* reader, double width, double height) {
    // Also refuses NaN and fractions below 1, which would truncate to an empty image.
    if (!(width >= 1.0 && width <= 65535.0) || !(height >= 1.0 && height <= 65535.0))
        throw std::runtime_error(std::string(reader) + ": bad size");
}

bool is_fits_name(const std::string& path) {
    auto ends_with = [&](const char* ext) {
        const size_t n = std::char_traits<char>::length(ext);
        if (path.size() < n) return false;
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(path[path.size() - n + i]);
            if (std::tolower(c) != ext[i]) return false;
        }
        return true;
    };
    // A path shorter than 4 characters cannot end in any of the extensions; ends_with lowercases
    // the path's tail, so "IMG.FITS" matches ".fits".
    if (path.size() < 4) return false;
    return ends_with(".fit") || ends_with(".fts") || ends_with(".fits");
}

Image read_image(const std::string& path, bool mirror_h, bool mirror_v, bool start_flag) {
    const std::vector<uint8_t> bytes = read_file_bytes(path);
    Image img = is_fits_name(path) ? read_fits(bytes, start_flag) : read_sbig(bytes, start_flag);
    const size_t w = static_cast<size_t>(img.width);
    const size_t h = static_cast<size_t>(img.height);
    // The mirroring loops index rows by r * w, so a reader that returned a pixel vector of the
    // wrong length is rejected before them.
    if (img.pixels.size() != w * h) throw std::runtime_error("image: pixel count");
    if (mirror_h && w > 1) {
        for (size_t r = 0; r < h; ++r) {
            auto row = img.pixels.begin() + static_cast<std::ptrdiff_t>(r * w);
            std::reverse(row, row + static_cast<std::ptrdiff_t>(w));
        }
    }
    if (mirror_v && h > 1) {
        // Row r is swapped with row h - 1 - r for the first h / 2 rows: with h = 5, rows 0 and 4
        // and rows 1 and 3 swap, and row 2 stays.
        for (size_t r = 0; r < h / 2; ++r) {
            auto a = img.pixels.begin() + static_cast<std::ptrdiff_t>(r * w);
            auto b = img.pixels.begin() + static_cast<std::ptrdiff_t>((h - 1 - r) * w);
            std::swap_ranges(a, a + static_cast<std::ptrdiff_t>(w), b);
        }
    }
    img.path = path;
    return img;
}

namespace {

void strip_trailing(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
}

// Each card, including END, is added to the text with trailing blanks removed; emplace keeps the
// first value of a repeated keyword. A file that cannot be opened gives an empty result.
HeaderInfo fits_header_text(const std::string& path) {
    HeaderInfo info;
    std::ifstream in(path, std::ios::binary);
    if (!in) return info;
    // Cards are read block by block until END: the data unit is never loaded here.
    char card[80];
    std::string keyword, value;
    for (;;) {
        in.read(card, sizeof card);
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        std::string line(card, got);
        strip_trailing(line);
        info.text += line;
        info.text += '\n';
        const bool has_value = parse_fits_card(std::string_view(card, got), keyword, value);
        if (keyword == "END") break;
        if (has_value) info.keywords.emplace(keyword, value);
        // A card shorter than 80 bytes means the file ended, so reading stops even without an END
        // card.
        if (got < sizeof card) break;
    }
    return info;
}

}  // namespace

// Never throws: a directory, or an SBIG file that cannot be read, gives an empty result.
HeaderInfo header_text(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    if (is_fits_name(path)) return fits_header_text(path);
    try {
        return sbig_header_text(read_file_bytes(path));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace orvane
