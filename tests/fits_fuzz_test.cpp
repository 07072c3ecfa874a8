// Random, truncated and corrupted FITS headers and SBIG files: each reader either returns a
// consistent image or fails with one of its own messages; never a crash, an absurd allocation
// or a stray read.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "fits_fixture.h"
#include "sbig_fixture.h"
#include "image/image_reader.h"

using namespace orvane;
using fixture::card;

namespace {

// Reads the bytes; returns "" on success, the message on a reader error.
std::string outcome(const std::vector<uint8_t>& bytes) {
    try {
        // On success, the image must be between 1 and 65535 pixels on each side, and its pixel
        // count must equal width times height.
        const Image img = read_fits(bytes, true);
        EXPECT_GE(img.width, 1);
        EXPECT_GE(img.height, 1);
        EXPECT_LE(img.width, 65535);
        EXPECT_LE(img.height, 65535);
        EXPECT_EQ(img.pixels.size(), static_cast<size_t>(img.width) * static_cast<size_t>(img.height));
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// An empty message means the read succeeded. Any other message must begin with "FITS: ", so a
// runtime_error carrying other text fails the test.
void expect_reader_message(const std::string& msg) {
    if (msg.empty()) return;
    EXPECT_EQ(msg.rfind("FITS: ", 0), 0u) << msg;
}

// Mandatory, scaling, time and exposure keywords, plus "END" and an empty key, so that ends and
// blank keywords can land in the middle of a header.
const char* kKeys[] = {"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "NAXIS3", "BZERO",
                       "BSCALE", "EXPTIME", "EXPOSURE", "GAIN", "EGAIN", "DATE-OBS", "TIME-OBS",
                       "UT", "OBSJD", "MJD-OBS", "COMMENT", "END", "", "PIERSIDE"};
// Values chosen to probe the limits: valid and invalid BITPIX, axis sizes on either side of 65535,
// numbers too large for any integer, nan and inf, unclosed or empty quoted strings, impossible
// dates and a value that is only a comment.
const char* kValues[] = {"2", "3", "1", "0", "-1", "8", "16", "32", "-32", "-64", "64",
                         "65535", "65536", "2000000000", "1e308", "-1e308", "nan", "inf",
                         "'2024-03-05T21:10:30.5'", "'", "''", "'a''b", "'9999-99-99T99:99:99'",
                         "'-2147483648-1-1'", "1.5 / c", "/", "", "T", "0x7fffffff",
                         "99999999999999999999", "'T'"};

// Picks one of ten kinds: kind 0 gives 80 random bytes, kind 1 gives a bare keyword with no "= "
// value, and the other eight give key = value from the tables.
std::string random_card(std::mt19937& rng) {
    std::uniform_int_distribution<size_t> key(0, std::size(kKeys) - 1);
    std::uniform_int_distribution<size_t> val(0, std::size(kValues) - 1);
    std::uniform_int_distribution<int> kind(0, 9);
    const int k = kind(rng);
    if (k == 0) {  // raw random bytes
        std::string c(80, ' ');
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& ch : c) ch = static_cast<char>(byte(rng));
        return c;
    }
    if (k == 1) return fixture::raw_card(kKeys[key(rng)]);
    return card(kKeys[key(rng)], kValues[val(rng)]);
}

}  // namespace

// The first loop builds 0 to 40 random cards, adds END in two iterations out of three (iter % 3 !=
// 0) and then 0 to 9000 filler bytes, so a header may have no END or its data may run short. The
// second loop starts from a valid -32 image of 3 by 2 pixels and adds 0 to 10 random cards (ncards
// / 4).
TEST(FitsFuzz, RandomHeaders) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> ncards(0, 40);
    std::uniform_int_distribution<int> tail(0, 9000);
    int images = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::string h;
        const int n = ncards(rng);
        for (int i = 0; i < n; ++i) h += random_card(rng);
        if (iter % 3 != 0) h += fixture::raw_card("END");
        h += std::string(static_cast<size_t>(tail(rng)), '\x3f');
        const std::string msg = outcome(fixture::bytes(h));
        expect_reader_message(msg);
        images += msg.empty();
    }
    // Valid mandatory cards followed by random ones: many of these must read.
    for (int iter = 0; iter < 1000; ++iter) {
        std::vector<std::string> extra;
        for (int i = ncards(rng) / 4; i > 0; --i) extra.push_back(random_card(rng));
        const std::string f = fixture::image(-32, 3, 2, {1, 2, 3, 4, 5, 6}, extra);
        const std::string msg = outcome(fixture::bytes(f));
        expect_reader_message(msg);
        images += msg.empty();
    }
    // More than 500 reads must succeed across the 4000 inputs.
    EXPECT_GT(images, 500);
}

// Builds one 40 by 30 image for each BITPIX, with every value 7; its seven header cards fit in the
// first 2880-byte block. The image is then cut at random lengths and has header bytes corrupted.
TEST(FitsFuzz, TruncatedAndCorruptedFiles) {
    std::mt19937 rng(777);
    for (int bitpix : {8, 16, 32, -32, -64}) {
        const std::string f = fixture::image(bitpix, 40, 30, std::vector<double>(1200, 7.0),
                                             {card("DATE-OBS", "'2020-01-01T00:00:00'")});
        std::uniform_int_distribution<size_t> cut(0, f.size());
        for (int i = 0; i < 200; ++i) {
            const size_t n = cut(rng);
            const std::string msg = outcome(fixture::bytes(f.substr(0, n)));
            expect_reader_message(msg);
            // A cut file reads exactly when the whole block and all the pixel bytes survive. For
            // BITPIX 16 that is 2880 + 1200 × 2 = 5280 bytes, so 5279 must fail and 5280 must
            // read; the padding after the data is not required.
            if (n >= 2880 + 1200 * static_cast<size_t>(std::abs(bitpix) / 8)) {
                EXPECT_EQ(msg, "");
            } else {
                EXPECT_NE(msg, "");
            }
        }
        // Only the header block is corrupted. Either outcome is allowed, and only the form of the
        // message is checked.
        std::uniform_int_distribution<size_t> pos(0, 2879);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 200; ++i) {
            std::string g = f;
            for (int k = 0; k < 8; ++k) g[pos(rng)] = static_cast<char>(byte(rng));
            expect_reader_message(outcome(fixture::bytes(g)));
        }
    }
}

// Random cards followed by 0 to 100 'E' bytes, which usually leave the file ending partway through
// a card. header_text may return at most one more character per 80 bytes of input, plus one.
TEST(FitsFuzz, HeaderTextOfRandomFiles) {
    auto dir = fixture::scratch("fits_fuzz");
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> ncards(0, 12);
    std::uniform_int_distribution<int> extra(0, 100);
    for (int iter = 0; iter < 200; ++iter) {
        std::string h;
        for (int i = ncards(rng); i > 0; --i) h += random_card(rng);
        h += std::string(static_cast<size_t>(extra(rng)), 'E');
        const std::string path = fixture::write(dir / "r.fits", h);
        const HeaderInfo info = header_text(path);
        EXPECT_LE(info.text.size(), h.size() + h.size() / 80 + 1);
    }
}

// The SBIG reader under the same treatment: random header lines, and valid raw and
// compressed files truncated or with corrupted bytes.
namespace {

// On failure the message must begin with "SBIG: ". On success the image must be non-empty and have
// width times height pixels.
std::string sbig_outcome(const std::vector<uint8_t>& bytes) {
    try {
        const Image img = read_sbig(bytes, true);
        EXPECT_GE(img.width, 1);
        EXPECT_GE(img.height, 1);
        EXPECT_EQ(img.pixels.size(), static_cast<size_t>(img.width) * static_cast<size_t>(img.height));
        // A compressed row yields at most one pixel per byte, a raw one a pixel per two.
        EXPECT_LE(img.pixels.size(), bytes.size());
        return "";
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("SBIG: ", 0), 0u) << msg;
        return msg;
    }
}

// Includes a lowercase "width", an empty key and an unrelated key next to the real ones.
const char* kSbigKeys[] = {"Width", "Height", "Exposure", "Date", "Time", "", "width", "X"};
const char* kSbigValues[] = {"1", "2", "0", "-1", "65535", "65536", "99999999999999", "x", "",
                             "03/05/24", "12/31/99", "99/99/99", "-5/-5/-5", "21:10:30",
                             "99:99:99.9", "nan", "1e308", " 7 ", "=", "3/4"};

}  // namespace

// Half the iterations set Width and Height from 1 to 6. The format line cycles through four forms,
// and lines end in "\r\n" except when iter % 3 is 0, where they end in "\r". Then 0 to 300 random
// bytes follow as data, and more than 100 of the 3000 files must read.
TEST(SbigFuzz, RandomHeaders) {
    std::mt19937 rng(4242);
    std::uniform_int_distribution<size_t> key(0, std::size(kSbigKeys) - 1);
    std::uniform_int_distribution<size_t> val(0, std::size(kSbigValues) - 1);
    std::uniform_int_distribution<int> nlines(0, 12), small(1, 6), tail(0, 300), byte(0, 255);
    const char* formats[] = {"ST-7 Image", "ST-7 Compressed Image", "", "Compressed"};
    int images = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        sbig_fixture::Fields fields;
        if (iter % 2 == 0) {  // a small image size, so that some files read
            fields.push_back({"Width", std::to_string(small(rng))});
            fields.push_back({"Height", std::to_string(small(rng))});
        }
        for (int i = nlines(rng); i > 0; --i) fields.push_back({kSbigKeys[key(rng)], kSbigValues[val(rng)]});
        std::string f = sbig_fixture::header(formats[iter % 4], fields, iter % 3 ? "\r\n" : "\r");
        for (int i = tail(rng); i > 0; --i) f += static_cast<char>(byte(rng));
        images += sbig_outcome(fixture::bytes(f)).empty();
    }
    EXPECT_GT(images, 100);
}

TEST(SbigFuzz, TruncatedAndCorruptedFiles) {
    std::mt19937 rng(31337);
    const auto px = sbig_fixture::test_pixels(40, 30);
    for (bool compressed : {false, true}) {
        const std::string f = sbig_fixture::file(40, 30, px, compressed);
        // Cuts run from 0 to size - 1, so every cut drops at least one byte, and every cut file
        // must fail.
        std::uniform_int_distribution<size_t> cut(0, f.size() - 1);
        for (int i = 0; i < 300; ++i) EXPECT_NE(sbig_outcome(fixture::bytes(f.substr(0, cut(rng)))), "");
        std::uniform_int_distribution<size_t> pos(0, f.size() - 1);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 300; ++i) {
            std::string g = f;
            for (int k = 0; k < 6; ++k) g[pos(rng)] = static_cast<char>(byte(rng));
            // The result is ignored: any outcome is allowed, and sbig_outcome's own checks test
            // the image or the message.
            sbig_outcome(fixture::bytes(g));
        }
    }
}
