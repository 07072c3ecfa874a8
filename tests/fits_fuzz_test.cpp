// Random, truncated and corrupted FITS headers: the reader either returns a consistent image
// or fails with one of its own messages; never a crash, an absurd allocation or a stray read.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "fits_fixture.h"
#include "image/image_reader.h"

using namespace orvane;
using fixture::card;

namespace {

// Reads the bytes; returns "" on success, the message on a reader error.
std::string outcome(const std::vector<uint8_t>& bytes) {
    try {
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

void expect_reader_message(const std::string& msg) {
    if (msg.empty()) return;
    EXPECT_EQ(msg.rfind("FITS: ", 0), 0u) << msg;
}

const char* kKeys[] = {"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "NAXIS3", "BZERO",
                       "BSCALE", "EXPTIME", "EXPOSURE", "GAIN", "EGAIN", "DATE-OBS", "TIME-OBS",
                       "UT", "OBSJD", "MJD-OBS", "COMMENT", "END", "", "PIERSIDE"};
const char* kValues[] = {"2", "3", "1", "0", "-1", "8", "16", "32", "-32", "-64", "64",
                         "65535", "65536", "2000000000", "1e308", "-1e308", "nan", "inf",
                         "'2024-03-05T21:10:30.5'", "'", "''", "'a''b", "'9999-99-99T99:99:99'",
                         "'-2147483648-1-1'", "1.5 / c", "/", "", "T", "0x7fffffff",
                         "99999999999999999999", "'T'"};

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
    EXPECT_GT(images, 500);
}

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
            if (n >= 2880 + 1200 * static_cast<size_t>(std::abs(bitpix) / 8)) {
                EXPECT_EQ(msg, "");
            } else {
                EXPECT_NE(msg, "");
            }
        }
        std::uniform_int_distribution<size_t> pos(0, 2879);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 200; ++i) {
            std::string g = f;
            for (int k = 0; k < 8; ++k) g[pos(rng)] = static_cast<char>(byte(rng));
            expect_reader_message(outcome(fixture::bytes(g)));
        }
    }
}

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
