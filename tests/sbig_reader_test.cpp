// SBIG camera files written by the test itself (raw and compressed) read back pixel for
// pixel with their exposure and time; every malformed form fails with the reader's message
// and without allocating more than the file could hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <stdexcept>

#include "fits_fixture.h"
#include "image/image_reader.h"
#include "orvane_engine.h"
#include "sbig_fixture.h"
#include "session/session.h"

using namespace orvane;
using sbig_fixture::Fields;

// The largest single allocation while tracking is on, to show that a header claiming a
// huge image does not make the reader reserve memory the file cannot fill.
namespace {
// Turned on only around the one read_sbig call under test, so allocations made by the test
// framework or by building the input file are not counted.
std::atomic<bool> g_tracking{false};
// The largest request seen since the last reset; each tracked read sets it back to 0 before
// tracking starts.
std::atomic<size_t> g_largest{0};
}  // namespace

// The replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    // Keeps only a new maximum; the size is recorded before the allocation is attempted, so a
    // request that later fails still counts.
    if (g_tracking.load(std::memory_order_relaxed) && n > g_largest.load(std::memory_order_relaxed))
        g_largest.store(n, std::memory_order_relaxed);
    // A zero-byte new must still return a distinct non-null pointer, and malloc(0) may return
    // null, so at least one byte is requested.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both the plain and the sized delete hand the pointer back to free, matching the malloc in the
// replaced new; the sized form ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Builds binary test data from integers, one char per value, so bytes such as 0x00 and values
// above 0x7F go in exactly as written.
std::string bytes_text(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// Returns the reader's runtime_error message, or an empty string when the file reads without
// error; any other exception type escapes and fails the test.
std::string read_error(const std::string& file) {
    try {
        read_sbig(bytes_of(file), true);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// 37x23 mixes small steps with jumps and the extremes 0 and 65535; 1x5 gives rows with only a
// first pixel and no differences; 6x1 gives a single row.
TEST(SbigReader, RawAndCompressedReadBackPixelForPixel) {
    for (bool compressed : {false, true}) {
        for (auto [w, h] : {std::pair{37, 23}, std::pair{1, 5}, std::pair{6, 1}}) {
            const auto px = sbig_fixture::test_pixels(w, h);
            const Image img = read_sbig(bytes_of(sbig_fixture::file(w, h, px, compressed)), true);
            ASSERT_EQ(img.width, w);
            ASSERT_EQ(img.height, h);
            EXPECT_EQ(img.pixels, px) << "compressed " << compressed << " " << w << "x" << h;
            // These files carry no gain field, and the reader reports 0 for it.
            EXPECT_EQ(img.gain, 0.0);
        }
    }
}

TEST(SbigReader, CompressedRowsByHand) {
    // Width 4. Row 0 difference-coded: 0x1000, +5, -5, then the escape to 0x1234.
    // Row 1 with the count 2 x width: stored raw although the file is compressed.
    // Row 2: a step past 65535 wraps around in 16 bits; surplus bytes of a row are skipped.
    const std::string data = bytes_text({7, 0, 0x00, 0x10, 0x05, 0xFB, 0x80, 0x34, 0x12,  //
                                         8, 0, 1, 0, 2, 0, 3, 0, 0xFF, 0xFF,              //
                                         6, 0, 0xFE, 0xFF, 0x05, 0x7F, 0x00, 0xAA});
    const std::string file =
        sbig_fixture::header("ST-8 Compressed Image", {{"Width", "4"}, {"Height", "3"}}) + data;
    const Image img = read_sbig(bytes_of(file), true);
    // Traced: row 0 has count 7: 0x1000, +5 gives 0x1005, 0xFB (-5) gives 0x1000, then 0x80
    // escapes to 0x1234. Row 1 has count 8 = 2 x 4, so it is raw: 1, 2, 3, 0xFFFF. Row 2 has count
    // 6: 0xFFFE, +5 wraps to 3, +0x7F gives 130, 0 keeps 130, and 0xAA is the sixth byte, skipped.
    const std::vector<uint16_t> want = {0x1000, 0x1005, 0x1000, 0x1234, 1, 2, 3, 0xFFFF,
                                        0xFFFE, 3, 130, 130};
    EXPECT_EQ(img.pixels, want);
}

TEST(SbigReader, FieldsAndObservationTime) {
    // 2024-03-05 is JD 2460374.5 at 0h; 21:10:30 is 76230 s of the day.
    const double day = 2460374.5, tod = 76230.0 / 86400.0;
    // Exposure is in hundredths of a second ("6000" reads as 60 s), a two-digit year 99 maps to
    // 1999 and 00 to 2000, and a time of only "12" is noon.
    struct Case {
        Fields fields;
        bool start;
        double jd;
        double exposure;
    } cases[] = {
        {{{"Date", "03/05/24"}, {"Time", "21:10:30"}, {"Exposure", "6000"}}, true,
         day + tod + 30.0 / 86400.0, 60.0},
        {{{"Date", "03/05/24"}, {"Time", "21:10:30"}, {"Exposure", "6000"}}, false, day + tod, 60.0},
        {{{"Date", "03/05/2024"}, {"Time", "21:10:30"}, {"Exposure", "6000"}}, false, day + tod, 60.0},
        {{{"Date", "12/31/99"}, {"Time", "0:0:0"}}, true, 2451543.5, 0.0},
        {{{"Date", "01/01/00"}, {"Time", "12"}, {"Exposure", "250"}}, false, 2451545.0, 2.5},
        // The last of a repeated field wins.
        {{{"Exposure", "100"}, {"Date", "01/01/00"}, {"Exposure", "300"}}, true,
         2451544.5 + 1.5 / 86400.0, 3.0},
        // No date: no time, rather than a day near the year 2000.
        {{{"Time", "21:10:30"}, {"Exposure", "100"}}, false, std::nan(""), 1.0},
    };
    for (const Case& c : cases) {
        Fields f = {{"Width", "2"}, {"Height", "2"}};
        f.insert(f.end(), c.fields.begin(), c.fields.end());
        // Eight bytes are exactly the raw data of a 2x2 image at two bytes per pixel.
        const std::string file = sbig_fixture::header("ST-7 Image", f) + std::string(8, '\x01');
        // With start true the header time is taken as the exposure start and jd moves forward by
        // half the exposure (60 s gives +30 s); with no exposure the shift is zero.
        const Image img = read_sbig(bytes_of(file), c.start);
        // A NaN expectation needs isnan, because EXPECT_NEAR against NaN never passes; the first
        // field's value names the failing case.
        if (std::isnan(c.jd))
            EXPECT_TRUE(std::isnan(img.jd)) << c.fields[0].second;
        else
            EXPECT_NEAR(img.jd, c.jd, 1e-9) << c.fields[0].second;
        EXPECT_DOUBLE_EQ(img.exposure, c.exposure);
    }
}

TEST(SbigReader, LineEndingsReadTheSame) {
    for (const char* eol : {"\r\n", "\n", "\r", "\n\r"}) {
        const std::string file =
            sbig_fixture::header("ST-7 Image", {{"Width", "3"}, {"Height", "1"}, {"Date", "03/05/24"},
                                                {"Time", "21:10:30"}}, eol) + std::string(6, '\x02');
        const Image img = read_sbig(bytes_of(file), false);
        EXPECT_EQ(img.width, 3);
        EXPECT_NEAR(img.jd, 2460374.5 + 76230.0 / 86400.0, 1e-9);
        const HeaderInfo info = sbig_header_text(bytes_of(file));
        // Whatever line ending was written, the header text comes back with "\n" after each line
        // and stops after "End", leaving out the NUL padding.
        EXPECT_EQ(info.text, "ST-7 Image\nWidth = 3\nHeight = 1\nDate = 03/05/24\nTime = 21:10:30\nEnd\n");
        EXPECT_EQ(info.keywords.at("Time"), "21:10:30");
    }
}

TEST(SbigReader, MalformedFilesFailWithTheReadersMessage) {
    const auto px = sbig_fixture::test_pixels(8, 4);
    const std::string raw = sbig_fixture::file(8, 4, px, false);
    const std::string packed = sbig_fixture::file(8, 4, px, true);
    // A compressed 4x1 header with no data, reused below with hand-made rows.
    const std::string hdr = sbig_fixture::header("ST-7 Compressed Image", {{"Width", "4"}, {"Height", "1"}});
    struct Case {
        std::string file;
        const char* message;
    } cases[] = {
        {std::string(1000, 'x'), "SBIG: short file"},
        {std::string(2048, '\0'), "SBIG: empty header"},
        {std::string(2048, ' '), "SBIG: empty header"},
        {sbig_fixture::header("ST-7 Image", {{"Height", "4"}}) + std::string(64, '\0'), "SBIG: bad size"},
        {sbig_fixture::header("ST-7 Image", {{"Width", "0"}, {"Height", "4"}}), "SBIG: bad size"},
        {sbig_fixture::header("ST-7 Image", {{"Width", "65536"}, {"Height", "1"}}), "SBIG: bad size"},
        {sbig_fixture::header("ST-7 Image", {{"Width", "-3"}, {"Height", "1"}}), "SBIG: bad size"},
        {sbig_fixture::header("ST-7 Image", {{"Width", "x"}, {"Height", "1"}}), "SBIG: bad size"},
        {raw.substr(0, raw.size() - 1), "SBIG: short data"},
        {sbig_fixture::header("ST-7 Image", {{"Width", "65535"}, {"Height", "65535"}}) + raw.substr(2048),
         "SBIG: short data"},
        {packed.substr(0, 2049), "SBIG: truncated"},                   // inside a row count
        {packed.substr(0, packed.size() - 1), "SBIG: truncated"},      // inside the last row
        {hdr, "SBIG: truncated"},                                       // no row at all
        {hdr + bytes_text({1, 0, 7}), "SBIG: linha truncada"},                // count below 2
        {hdr + bytes_text({4, 0, 0, 0x10, 1, 1}), "SBIG: linha truncada"},    // 4 pixels in 4 bytes
        {hdr + bytes_text({6, 0, 0, 0x10, 1, 1, 0x80, 0x34, 0x12}), "SBIG: linha truncada"},  // cut escape
        {sbig_fixture::header("ST-7 Compressed Image", {{"Width", "65535"}, {"Height", "65535"}}) +
             packed.substr(2048),
         "SBIG: linha truncada"},
    };
    // Width must be present, numeric and from 1 to 65535. "truncated" means the file ends before a
    // row count or a row's bytes; the other row message means a row's own bytes cannot yield the
    // width's pixels, such as a count below 2 or an escape cut short. The first 40 bytes identify
    // the case.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.file), c.message) << c.file.substr(0, 40);
}

TEST(SbigReader, HugeClaimedSizesAllocateNoMoreThanTheFileHolds) {
    for (bool compressed : {false, true}) {
        // The header claims 65535 x 65535 pixels, about 8.6 GB raw, while only 4096 data bytes
        // follow.
        const std::string file =
            sbig_fixture::header(compressed ? "ST-7 Compressed Image" : "ST-7 Image",
                                 {{"Width", "65535"}, {"Height", "65535"}}) +
            std::string(4096, '\x10');
        const std::vector<uint8_t> bytes = bytes_of(file);
        g_largest = 0;
        g_tracking = true;
        std::string message;
        try {
            read_sbig(bytes, true);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        // Tracking stops before the checks, so the framework's own allocations are not measured.
        g_tracking = false;
        EXPECT_FALSE(message.empty());
        // Here the bound is 4 x (2048 + 4096) = 24576 bytes, so the reader must size its buffers
        // from the bytes present rather than from the claimed size.
        EXPECT_LE(g_largest.load(), 4 * bytes.size()) << message;
    }
}

TEST(SbigReader, ThroughTheEngineInterface) {
    const auto dir = fixture::scratch("sbig_reader");
    const auto px = sbig_fixture::test_pixels(5, 3);
    const std::string good = fixture::write(
        dir / "m42.st7", sbig_fixture::file(5, 3, px, true, {{"Date", "03/05/24"}, {"Time", "21:10:30"},
                                                            {"Exposure", "6000"}}));
    Session* s = engine_create();
    ASSERT_TRUE(s);
    engine_add_image(s, good.c_str());
    // The engine returns the same normalized header text as sbig_header_text.
    EXPECT_EQ(std::string(engine_image_header(s, 0)),
              "ST-7 Compressed Image\nWidth = 5\nHeight = 3\nDate = 03/05/24\nTime = 21:10:30\n"
              "Exposure = 6000\nEnd\n");
    // The header time marks the start (time_reference 0), the middle (1) or the end (2).
    const double start = 2460374.5 + 76230.0 / 86400.0;
    // The setting is changed after the image was added, and the time read back follows it, so the
    // reference is applied when the time is read. A 60 s exposure gives +30 s for the start, none
    // for the middle and -30 s for the end.
    for (auto [reference, jd] : {std::pair{"0", start + 30.0 / 86400.0}, std::pair{"1", start},
                                 std::pair{"2", start - 30.0 / 86400.0}}) {
        engine_set_setting(s, "time_reference", reference);
        EXPECT_NEAR(engine_image_time(s, 0), jd, 1e-9) << reference;
    }

    // A run names the reader's reason for an unreadable image beside the error document.
    struct Bad {
        const char* name;
        std::string content;
        const char* reason;
    } bad[] = {
        {"cut.st7", sbig_fixture::file(5, 3, px, true).substr(0, 2060), "SBIG: truncated"},
        {"tiny.sbig", "SBIG", "SBIG: short file"},
        {"wide.fits", fixture::image(16, 0, 3, {}), "FITS: bad size"},
    };
    for (const Bad& b : bad) {
        const std::string path = fixture::write(dir / b.name, b.content);
        // Each run holds exactly the good image plus one bad one, so the failure can only come
        // from the bad file.
        engine_clear_images(s);
        engine_add_image(s, good.c_str());
        engine_add_image(s, path.c_str());
        EXPECT_EQ(engine_run(s, "", "0", "0", ""), -1);
        const std::string doc = engine_last_json(s);
        EXPECT_NE(doc.find("\"code\":\"image_unreadable\",\"detail\":\"" + path + "\""), std::string::npos);
        // The session keeps the reader's own message, for FITS files as well as SBIG ones.
        EXPECT_EQ(s->unreadable_reason, b.reason);
    }
    engine_destroy(s);
}

}  // namespace
