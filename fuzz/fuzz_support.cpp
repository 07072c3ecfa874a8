/*
 * Shared support for the fuzz targets. register_target fills a process-wide registry, and
 * driver_initialize writes a target's seeds into a folder when it gets -write_seeds=DIR.
 * input_file puts fuzz bytes into scratch files for readers that take a path. check_image and
 * check_catalog check reader results through ORVANE_FUZZ_CHECK, and fail aborts with the file and
 * line. is_strict_json checks the JSON grammar, and simulated_field builds the seed material once
 * and shares it.
 */
#include "fuzz_target.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "scratch.h"
#include "session/session.h"
#include "sim.h"

namespace orvane_fuzz {

std::vector<Target>& registry() {
    // A function-local static is constructed on first use, so registrations made from other files'
    // static initializers never see an unconstructed vector.
    static std::vector<Target> targets;
    return targets;
}

bool register_target(const char* name, RunFn run, SeedsFn seeds) {
    // Duplicate names are kept twice; fuzz_memory's lookup takes the last match.
    registry().push_back({name, run, seeds});
    return true;
}

namespace {

bool write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Write errors may surface only when close flushes, so the stream state is read after close.
    return !out.fail();
}

}  // namespace

// Only the first -write_seeds= argument is acted on: it writes every seed under its own name and
// exits 0, or exits 1 at the first seed that cannot be written. A create_directories error is
// ignored here and shows up when the seed is written. Without the flag, the function returns 0 and
// leaves argc and argv untouched.
int driver_initialize(SeedsFn seeds, int* argc, char*** argv) {
    static const char kFlag[] = "-write_seeds=";
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        if (std::strncmp(arg, kFlag, sizeof kFlag - 1) != 0) continue;
        const std::filesystem::path dir(arg + sizeof kFlag - 1);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        for (const Seed& s : seeds()) {
            if (!write_bytes((dir / s.name).string(), s.bytes)) {
                std::fprintf(stderr, "cannot write the seed %s into %s\n", s.name.c_str(),
                             dir.c_str());
                std::exit(1);
            }
        }
        std::exit(0);
    }
    return 0;
}

std::string input_file(const char* name, const uint8_t* data, size_t size) {
    const std::string path = (fixture::scratch_root() / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // With size 0, fwrite is skipped and an empty file is left. Any open, write or close failure
    // aborts, because the reader would otherwise see stale bytes.
    if (!f || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write the input file %s\n", path.c_str());
        std::abort();
    }
    return path;
}

void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

void check_image(const orvane::Image& img, size_t size) {
    ORVANE_FUZZ_CHECK(img.width >= 1 && img.width <= 65535);
    ORVANE_FUZZ_CHECK(img.height >= 1 && img.height <= 65535);
    // The product is taken in size_t because 65535 × 65535 overflows int.
    const size_t count = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
    ORVANE_FUZZ_CHECK(img.pixels.size() == count);
    // Each pixel must come from at least one input byte; for example, a 4×3 image needs a 12-byte
    // input or more.
    ORVANE_FUZZ_CHECK(count <= size);
}

void check_catalog(const orvane::RefCatalog& stars, double faint_mag) {
    const size_t n = stars.ra.size();
    ORVANE_FUZZ_CHECK(stars.dec.size() == n && stars.mag.size() == n);
    // err and color are optional columns: each is either empty or one entry per star.
    ORVANE_FUZZ_CHECK(stars.err.empty() || stars.err.size() == n);
    ORVANE_FUZZ_CHECK(stars.color.empty() || stars.color.size() == n);
    for (size_t i = 0; i < n; ++i) {
        ORVANE_FUZZ_CHECK(std::isfinite(stars.ra[i]) && std::isfinite(stars.dec[i]));
        ORVANE_FUZZ_CHECK(std::isfinite(stars.mag[i]) && stars.mag[i] <= faint_mag);
        // Stars must come out brightest first, with magnitudes never decreasing.
        ORVANE_FUZZ_CHECK(i == 0 || stars.mag[i - 1] <= stars.mag[i]);
    }
}

namespace {

// A recursive-descent check of the JSON grammar over [p, end).
class JsonCheck {
public:
    explicit JsonCheck(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
    bool document() {
        if (!value(0)) return false;
        blanks();
        return p_ == end_;
    }

private:
    void blanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool take(char c) {
        blanks();
        // The comma expression advances past the matched character and yields true.
        if (p_ < end_ && *p_ == c) return ++p_, true;
        return false;
    }
    // Does not skip blanks; value has already skipped them and checked the first letter.
    bool word(std::string_view w) {
        if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }
    bool digits() {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ > start;
    }
    bool number() {
        if (p_ < end_ && *p_ == '-') ++p_;
        // A leading 0 is taken alone, so "01" stops after the 0 and document fails on the leftover
        // "1".
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        // After a '.', at least one digit must follow, so "1." fails; an exponent also needs
        // digits, so "1e+" fails.
        if (p_ < end_ && *p_ == '.' && (++p_, !digits())) return false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        // Callers call this only when the current character is a quote.
        ++p_;  // the opening quote
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (p_ >= end_) return false;
            const char e = *p_++;
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++p_)
                    if (p_ >= end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
            } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                return false;
            }
        }
        // Input ended before the closing quote.
        return false;
    }
    bool value(int depth) {
        // Bounds the recursion: depth runs from 0, so at most 65 nested levels are accepted.
        if (depth > 64) return false;
        blanks();
        if (p_ >= end_) return false;
        if (*p_ == '{') {
            ++p_;
            if (take('}')) return true;
            do {
                blanks();
                // Keys must be strings; a trailing comma fails because '}' is not a quoted key.
                if (p_ >= end_ || *p_ != '"' || !string() || !take(':') || !value(depth + 1)) return false;
            } while (take(','));
            return take('}');
        }
        if (*p_ == '[') {
            ++p_;
            if (take(']')) return true;
            do {
                // A trailing comma fails because ']' does not start a value.
                if (!value(depth + 1)) return false;
            } while (take(','));
            return take(']');
        }
        if (*p_ == '"') return string();
        if (*p_ == 't') return word("true");
        if (*p_ == 'f') return word("false");
        if (*p_ == 'n') return word("null");
        // Any other character is tried as a number, and number rejects anything that is not a '-'
        // or a digit.
        return number();
    }

    const char* p_;
    const char* end_;
};

}  // namespace

// The whole text must be a single value, with only blanks around it.
bool is_strict_json(std::string_view text) { return JsonCheck(text).document(); }

const SimulatedField& simulated_field() {
    // Built on first call and kept for the process; the scenario is a 32×24 field of two frames
    // with one mover.
    static const SimulatedField field = [] {
        namespace sim = orvane::sim;
        sim::Scenario sc = sim::parse_scenario(
            "name = fuzz\n"
            "title = Orvane fuzz seed (SIMULATED)\n"
            "width = 32\nheight = 24\n"
            "ra = 11 42 37.5\ndec = +02 47 12\n"
            "focal_length_mm = 2450\npixel_um = 7.52\n"
            "date = 2026-03-18T01:12:30.000\nframes = 2\nexposure_s = 60\ninterval_s = 240\n"
            "star_density = 1.0\nbright_stars = 1\n"
            "mover = name A1 mag 15.0 rate 0.55 pa 290 x 0.4 y 0.5 orbit 2.0\n");
        const sim::DataSet ds = sim::simulate(sc);
        SimulatedField f;
        // The first frame is encoded five times in this BITPIX order, and fits_fuzz names the
        // seeds by index in the same order.
        for (int bitpix : {16, 8, 32, -32, -64}) {
            const std::vector<uint8_t> bytes = sim::fits_bytes(ds.frames.at(0), bitpix, 32768.0);
            f.fits.emplace_back(bytes.begin(), bytes.end());
        }
        // The header block and the first rows: a seed stays small.
        const std::string tsv = sim::catalog_tsv(ds);
        size_t end = tsv.find("\n---");
        // The search starts at the line break before the dash row. The first step reaches the end
        // of the dash row and the next twelve reach the ends of data rows, so the header, the dash
        // row and 12 data rows are kept; a shorter table is kept whole.
        for (int rows = 0; rows < 13 && end != std::string::npos; ++rows) end = tsv.find('\n', end + 1);
        f.catalog_tsv = end == std::string::npos ? tsv : tsv.substr(0, end + 1);
        f.config = sim::config_text(ds);
        f.mpcorb = sim::orbits_text(ds);
        return f;
    }();
    return field;
}

}  // namespace orvane_fuzz
