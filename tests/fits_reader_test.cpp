/*
 * Exercises the FITS reading path from end to end. Each test writes bytes built by the fixture
 * helpers into a scratch folder. It then reads them back through read_image, header_text or the
 * engine's C interface, and compares pixels, keywords, exposure, gain or the exact error text. The
 * two helpers in the anonymous namespace share this pattern: one returns the runtime error message
 * and the other returns the decoded Image. The last two tests work on header text instead of
 * files, checking parse_header_keywords and the sky-position and optics hints that
 * read_header_hints derives from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "fits_fixture.h"
#include "image/header_keywords.h"
#include "image/image_reader.h"
#include "orvane_engine.h"

using namespace orvane;
using fixture::card;

namespace {

// The message of the runtime error that reading `content` as a FITS file gives ("" if none).
std::string read_error(const std::string& content, const std::string& name = "x.fits") {
    // The local is static, so the folder is created on the first call only and reused by every
    // later call.
    static const auto dir = fixture::scratch("fits_reader_err");
    const std::string path = fixture::write(dir / name, content);
    try {
        // Only std::runtime_error is caught, so any other exception type escapes and fails the
        // test; both mirror arguments are false here.
        read_image(path, false, false, false);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // An empty string therefore means the file was read without error, which the ErrorMessages
    // cases use to mark inputs that must be accepted.
    return "";
}

// Writes content under name in its own scratch folder and returns the decoded image; mh and mv go
// straight to read_image as its second and third arguments, whose effect the Mirrors test shows.
Image read_content(const std::string& content, bool mh = false, bool mv = false,
                   const std::string& name = "x.fits") {
    static const auto dir = fixture::scratch("fits_reader_ok");
    return read_image(fixture::write(dir / name, content), mh, mv, false);
}

}  // namespace

TEST(FitsReader, EveryBitpixWithScaling) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case is one 2 x 2 image: raw file values, optional BZERO and BSCALE cards, and the
    // 16-bit results of BZERO + BSCALE * raw, rounded and clamped to 0..65535. For BITPIX 8 with
    // BZERO -10 and BSCALE 2, raw 5 gives 0, 100 gives 190, 255 gives 500, and 0 gives -10, which
    // clamps to 0.
    const struct {
        int bitpix;
        std::vector<std::string> scale;
        std::vector<double> raw;
        std::vector<uint16_t> expected;
    } cases[] = {
        {8, {}, {0, 1, 200, 255}, {0, 1, 200, 255}},
        {8, {card("BZERO", "-10"), card("BSCALE", "2")}, {0, 5, 100, 255}, {0, 0, 190, 500}},
        {16, {}, {-5, 0, 1234, 32767}, {0, 0, 1234, 32767}},
        {16, {card("BZERO", "32768"), card("BSCALE", "1")}, {-32768, -1, 0, 32767}, {0, 32767, 32768, 65535}},
        {32, {}, {-100000, 7, 65535, 100000}, {0, 7, 65535, 65535}},
        {32, {card("BZERO", "2147483648")}, {-2147483647.0 - 1, -2147418113, 0, 2147483647}, {0, 65535, 65535, 65535}},
        {-32, {}, {nan, 70000, -5, 1000.25}, {0, 65535, 0, 1000}},
        {-32, {}, {2.5, 3.5, 0.5, 65535.4}, {2, 4, 0, 65535}},  // ties to even
        {-64, {}, {12345.0, 1e300, -1e300, 0.49}, {12345, 65535, 0, 0}},
        {-64, {card("BSCALE", "0.5")}, {5, 7, 131071, 131072}, {2, 4, 65535, 65535}},
    };
    // BITPIX 32 with BZERO 2147483648: raw -2147418113 lands exactly on 65535, and raw 0 on
    // 2147483648, which clamps to 65535. For -64 with BSCALE 0.5, raw 7 gives 3.5, which rounds to
    // 4, and 131071 gives 65535.5, which rounds to 65536 and clamps to 65535; NaN becomes 0.
    for (const auto& c : cases) {
        const Image img = read_content(fixture::image(c.bitpix, 2, 2, c.raw, c.scale));
        ASSERT_EQ(img.width, 2);
        ASSERT_EQ(img.height, 2);
        // The BITPIX in the failure message tells which case broke, since the loop has no other
        // label.
        EXPECT_EQ(img.pixels, c.expected) << "BITPIX " << c.bitpix;
    }
}

TEST(FitsReader, KeywordValuesAndFirstOccurrence) {
    auto dir = fixture::scratch("fits_reader_kw");
    // String values follow FITS rules: a doubled quote inside quotes is one quote, blanks before
    // the closing quote are dropped, and text after a slash is a comment. An unclosed quote still
    // yields its text. OBJECT appears twice and only its first value is kept.
    const std::string path = fixture::write(
        dir / "kw.fits",
        fixture::image(16, 1, 1, {1},
                       {card("OBJECT", "'IT''S  '  / the name"), card("EXPTIME", "1.5 / seconds"),
                        card("OBJECT", "'second'"), card("EMPTY", "''"), card("NOQUOTE", "'abc"),
                        fixture::raw_card("COMMENT = not a value card? yes it is"),
                        fixture::raw_card("HISTORY text"), card("GAIN", "1.25")}));
    const HeaderInfo h = header_text(path);
    EXPECT_EQ(h.keywords.at("OBJECT"), "IT'S");
    EXPECT_EQ(h.keywords.at("EXPTIME"), "1.5");
    EXPECT_EQ(h.keywords.at("EMPTY"), "");
    EXPECT_EQ(h.keywords.at("NOQUOTE"), "abc");
    // HISTORY cards carry no value indicator, so they never enter the keyword map.
    EXPECT_EQ(h.keywords.count("HISTORY"), 0u);
    // Read as an image, the same file gives exposure and gain as the numbers written in EXPTIME
    // and GAIN.
    const Image img = read_image(path, false, false, false);
    EXPECT_DOUBLE_EQ(img.exposure, 1.5);
    EXPECT_DOUBLE_EQ(img.gain, 1.25);
}

TEST(FitsReader, ExposureAndGainPreference) {
    // EXPTIME wins over EXPOSURE and GAIN over EGAIN whatever the card order, and each fallback is
    // taken only when the preferred keyword is absent. A GAIN of 1000, -1 or a non-number yields
    // 0, and for 1000 the EGAIN that is present is not taken instead.
    const struct {
        std::vector<std::string> cards;
        double exposure, gain;
    } cases[] = {
        {{card("EXPOSURE", "10"), card("EXPTIME", "20")}, 20, 0},
        {{card("EXPOSURE", "10")}, 10, 0},
        {{card("EGAIN", "2"), card("GAIN", "3")}, 0, 3},
        {{card("EGAIN", "2")}, 0, 2},
        {{card("GAIN", "1000"), card("EGAIN", "2")}, 0, 0},
        {{card("GAIN", "-1")}, 0, 0},
        {{card("GAIN", "abc")}, 0, 0},
    };
    for (const auto& c : cases) {
        // One 8-bit pixel suffices, since only the header cards vary between cases.
        const Image img = read_content(fixture::image(8, 1, 1, {1}, c.cards));
        EXPECT_DOUBLE_EQ(img.exposure, c.exposure);
        EXPECT_DOUBLE_EQ(img.gain, c.gain);
    }
}

TEST(FitsReader, ThirdAxisOfOneIsAPlainImage) {
    // A cube whose third axis has length 1 holds the same samples as a 2 x 1 image and is read as
    // one.
    const std::string cube1 =
        fixture::header({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "3"),
                         card("NAXIS1", "2"), card("NAXIS2", "1"), card("NAXIS3", "1")}) +
        fixture::data(8, {4, 5});
    const Image img = read_content(cube1);
    EXPECT_EQ(img.pixels, (std::vector<uint16_t>{4, 5}));
    std::string cube3 = cube1;
    // The 11 replaced characters are exactly the card's NAXIS3 keyword, equals sign and value, so
    // only the value changes; a real third dimension of 3 is refused.
    cube3.replace(cube3.find("NAXIS3  = 1"), 11, "NAXIS3  = 3");
    EXPECT_EQ(read_error(cube3), "FITS: unsupported NAXIS");
}

TEST(FitsReader, ErrorMessages) {
    // Builds a header from optional cards, leaving out any whose text is empty, followed by 32
    // one-byte samples. A 4 x 4 BITPIX 16 image needs exactly those 32 bytes and reads cleanly,
    // while 4 x 5 needs 40 and reports short data.
    auto with = [](const std::string& naxis, const std::string& w, const std::string& h,
                   const std::string& bitpix) {
        std::vector<std::string> cards = {card("SIMPLE", "T")};
        if (!bitpix.empty()) cards.push_back(card("BITPIX", bitpix));
        if (!naxis.empty()) cards.push_back(card("NAXIS", naxis));
        if (!w.empty()) cards.push_back(card("NAXIS1", w));
        if (!h.empty()) cards.push_back(card("NAXIS2", h));
        return fixture::header(cards) + fixture::data(8, std::vector<double>(32, 1), false);
    };
    const std::string end_only = fixture::header({card("SIMPLE", "T")}, true, false);
    // Sizes must be positive integers no larger than 65535, so 0, -4, 0.5, 65536, 2000000000 and a
    // missing NAXIS2 all give bad size, while 65535 passes on to the data check. BITPIX 12, 64 or
    // none is refused. NAXIS 1, 2.5 or none is unsupported. An END must be a whole 80-byte card,
    // so three bare letters after SIMPLE do not count.
    const struct {
        std::string content;
        const char* message;
    } cases[] = {
        {"", "FITS: no END"},
        {std::string(79, ' '), "FITS: no END"},
        {fixture::header({card("SIMPLE", "T"), card("NAXIS", "2")}, false, true), "FITS: no END"},
        {card("SIMPLE", "T") + "END", "FITS: no END"},  // END card cut short
        {with("", "4", "4", "8"), "FITS: unsupported NAXIS"},
        {with("1", "4", "4", "8"), "FITS: unsupported NAXIS"},
        {with("2.5", "4", "4", "8"), "FITS: unsupported NAXIS"},
        {with("2", "0", "4", "8"), "FITS: bad size"},
        {with("2", "4", "", "8"), "FITS: bad size"},
        {with("2", "65536", "4", "8"), "FITS: bad size"},
        {with("2", "2000000000", "4", "8"), "FITS: bad size"},
        {with("2", "-4", "4", "8"), "FITS: bad size"},
        {with("2", "0.5", "4", "8"), "FITS: bad size"},
        {with("2", "4", "4", ""), "FITS: BITPIX"},
        {with("2", "4", "4", "64"), "FITS: BITPIX"},
        {with("2", "4", "4", "12"), "FITS: BITPIX"},
        {with("2", "4", "4", "16"), ""},
        {with("2", "4", "5", "16"), "FITS: short data"},
        {with("2", "65535", "65535", "-64"), "FITS: short data"},
        {end_only + std::string(2880 - 160, ' '), "FITS: unsupported NAXIS"},
    };
    // The first 400 bytes of content, five cards, label a failing case.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.content), c.message) << c.content.substr(0, 400);

    // A header ending with its END card and no data unit at all.
    const std::string bare = fixture::header({card("SIMPLE", "T"), card("BITPIX", "8"),
                                              card("NAXIS", "2"), card("NAXIS1", "1"),
                                              card("NAXIS2", "1")},
                                             true, false);
    // With nothing after END, the 1-byte data unit is missing. Padding the header to 2880 bytes
    // and appending one byte supplies the single 8-bit pixel, so the data unit begins at the first
    // 2880-byte boundary after the header.
    EXPECT_EQ(read_error(bare), "FITS: short data");
    EXPECT_EQ(read_error(bare + std::string(2880 - bare.size(), ' ') + "x"), "");
}

TEST(FitsReader, MissingFileAndNames) {
    try {
        // A file that cannot be opened reports its path after the words cannot open.
        read_image("/nonexistent/dir/a.fits", false, false, false);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot open /nonexistent/dir/a.fits");
    }
    // A directory path also throws a runtime error.
    EXPECT_THROW(read_image("/tmp", false, false, false), std::runtime_error);
    const std::string good = fixture::image(8, 1, 1, {9});
    // The FITS reader is chosen by extension, compared without regard to case, so .fits, .fit and
    // .fts all decode the pixel value 9.
    for (const char* name : {"a.FITS", "b.Fit", "c.fts", "d.fits"})
        EXPECT_EQ(read_content(good, false, false, name).pixels[0], 9) << name;
    // Not FITS by name: handed to the other reader, which refuses it cleanly.
    for (const char* name : {"image.fit.gz", "e.fitsx", "fit", "image.jpg"}) {
        // These names end otherwise, so the bytes go to the other reader, whose error is non-empty
        // and contains no FITS message.
        const std::string msg = read_error(good, name);
        EXPECT_NE(msg, "") << name;
        EXPECT_EQ(msg.find("FITS"), std::string::npos) << name;
    }
}

TEST(FitsReader, Mirrors) {
    // 3 x 2 image: rows {1 2 3} {4 5 6}.
    const std::string content = fixture::image(16, 3, 2, {1, 2, 3, 4, 5, 6});
    // With no flags, the rows come in file order.
    EXPECT_EQ(read_content(content).pixels, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    // The first flag reverses each row: {1 2 3} becomes {3 2 1}.
    EXPECT_EQ(read_content(content, true, false).pixels, (std::vector<uint16_t>{3, 2, 1, 6, 5, 4}));
    // The second flag reverses the order of the rows and keeps each row intact.
    EXPECT_EQ(read_content(content, false, true).pixels, (std::vector<uint16_t>{4, 5, 6, 1, 2, 3}));
    const Image both = read_content(content, true, true);
    // Both flags together turn the image half a turn, so the whole sequence is reversed.
    EXPECT_EQ(both.pixels, (std::vector<uint16_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(both.pixels[0], 6);  // the last pixel of the file's data
    // In a 1 x 3 column, reversing a one-pixel row changes nothing and reversing the rows gives {3
    // 2 1}.
    const Image odd = read_content(fixture::image(8, 1, 3, {1, 2, 3}), true, true);
    EXPECT_EQ(odd.pixels, (std::vector<uint16_t>{3, 2, 1}));
    // The Image keeps the path it was read from.
    EXPECT_NE(odd.path.find("x.fits"), std::string::npos);
}

TEST(FitsReader, HeaderTextThroughTheInterface) {
    auto dir = fixture::scratch("fits_reader_hdr");
    // OBJECT carries blanks after its closing quote and TAB carries a trailing tab, and both are
    // gone from the expected text. Each card becomes one line trimmed at its end, up to and
    // including END.
    const std::string content =
        fixture::image(8, 1, 1, {1}, {card("OBJECT", "'M 31'   "), card("TAB", "1\t")}) ;
    const std::string path = fixture::write(dir / "h.fits", content);
    // The session made here is released by engine_destroy at the end of the test.
    Session* s = engine_create();
    engine_add_image(s, path.c_str());
    const std::string text = engine_image_header(s, 0);
    EXPECT_EQ(text,
              "SIMPLE  = T\nBITPIX  = 8\nNAXIS   = 2\nNAXIS1  = 1\nNAXIS2  = 1\n"
              "OBJECT  = 'M 31'\nTAB     = 1\nEND\n");
    // Index 1 is past the single image, -1 is negative and a null session has no images, so each
    // yields an empty string rather than an error.
    EXPECT_STREQ(engine_image_header(s, 1), "");
    EXPECT_STREQ(engine_image_header(s, -1), "");
    EXPECT_STREQ(engine_image_header(nullptr, 0), "");
    // Adding a path that does not exist still leaves index 1 with no header text.
    engine_add_image(s, "/nonexistent.fits");
    EXPECT_STREQ(engine_image_header(s, 1), "");
    // Without END the text runs to the end of the file.
    const std::string noend = fixture::write(dir / "n.fits", card("A", "1") + card("B", "2"));
    // Without END the whole file counts as header: both cards appear, and the keyword map still
    // gets B.
    EXPECT_EQ(header_text(noend).text, "A       = 1\nB       = 2\n");
    EXPECT_EQ(header_text(noend).keywords.at("B"), "2");
    engine_destroy(s);
}

TEST(FitsReader, ExtensionsAndTrailingBytesAreIgnored) {
    // The 9 x 9 image in the extension after the primary unit must not replace the primary's 2 x 1
    // pixels.
    const std::string primary = fixture::image(16, 2, 1, {7, 8}, {card("EXTEND", "T")});
    const std::string extension =
        fixture::header({card("XTENSION", "'IMAGE   '"), card("BITPIX", "8"), card("NAXIS", "2"),
                         card("NAXIS1", "9"), card("NAXIS2", "9")}) +
        fixture::data(8, std::vector<double>(81, 200));
    EXPECT_EQ(read_content(primary + extension).pixels, (std::vector<uint16_t>{7, 8}));
    // 100000 bytes of 0xFF after the primary data are ignored as well, so reading stops after the
    // bytes the primary header announces.
    EXPECT_EQ(read_content(primary + std::string(100000, '\xff')).pixels, (std::vector<uint16_t>{7, 8}));
}

// The front ends read their header hints from the header text through this map.
TEST(HeaderKeywords, CardsOfTheHeaderText) {
    // The lines mimic header text: a keyword may run into the equals sign as in OBJCTDEC=, a line
    // may end in CR LF, COMMENT has no equals sign, and END closes the text.
    const std::string text =
        "SIMPLE  =                    T / conforming\n"
        "OBJCTRA = '11 42 37.5'         / field centre\n"
        "OBJCTDEC= '+02 47 12'\n"
        "FOCALLEN=               2450.0 / mm\n"
        "NOTE    = 'a / b'\n"
        "COMMENT no equals sign here\n"
        "FOCALLEN=                 99.0\n"
        "XPIXSZ  = 7.52\r\n"
        "END";
    auto kw = orvane::parse_header_keywords(text);
    EXPECT_EQ(kw["OBJCTRA"], "11 42 37.5");
    EXPECT_EQ(kw["OBJCTDEC"], "+02 47 12");
    EXPECT_EQ(kw["FOCALLEN"], "2450.0");  // the first occurrence counts
    EXPECT_EQ(kw["NOTE"], "a / b");       // a slash inside quotes is text
    // The trailing carriage return is not part of the value.
    EXPECT_EQ(kw["XPIXSZ"], "7.52");
    EXPECT_EQ(kw["SIMPLE"], "T");
    // Lines without a value, here COMMENT and END, leave no entry.
    EXPECT_EQ(kw.count("COMMENT"), 0u);
    EXPECT_EQ(kw.count("END"), 0u);
}

// The hints both front ends take from the first image's header.
TEST(HeaderKeywords, FieldCentreAndOpticsHints) {
    // Each case names its scenario and gives the header lines, whether a field centre is wanted,
    // and the expected outputs. kNaN marks no sky position, and an empty string marks an absent
    // hint or no error.
    const struct {
        const char* name;
        std::string header;
        bool want_centre;
        const char *ra, *dec;  // OBJCTRA / OBJCTDEC texts
        double crval_ra, crval_dec;
        const char *focal, *width, *height, *error;
    } cases[] = {
        {"OBJCT before CRVAL", "OBJCTRA = '07 11 44.28' / centre\nOBJCTDEC= '+22 24 16'\n"
         "CRVAL1  = 1.0\nCRVAL2  = 2.0\n", true, "07 11 44.28", "+22 24 16", kNaN, kNaN, "", "",
         "", ""},
        {"CRVAL of an equatorial system, in degrees",
         "CTYPE1  = 'RA---TAN'\nCTYPE2  = 'DEC--TAN'\n"
         "CRVAL1  =                150.0 / deg\nCRVAL2  =                -20.5\n",
         true, "", "", 150.0, -20.5, "", "", "", ""},
        {"CRVAL without CTYPE is no sky position", "CTYPE1  = ''\nCRVAL1  = 1.0\nCRVAL2  = 1.0\n",
         true, "", "", kNaN, kNaN, "", "", "", ""},
        {"nor is CRVAL of galactic axes", "CTYPE1  = 'GLON-TAN'\nCTYPE2  = 'GLAT-TAN'\n"
         "CRVAL1  = 10.0\nCRVAL2  = 5.0\n", true, "", "", kNaN, kNaN, "", "", "", ""},
        // The sky position of the image centre, from a full world coordinate system; values
        // of astropy.wcs (all_pix2world of the centre pixel). The first header is that of a
        // real 512 x 512 frame (ASTRiDE's samples/long.fits), whose reference pixel lies
        // 768 px beside the image: its CRVAL is 0.65 degrees from the field centre.
        {"CD matrix", "NAXIS1  = 512\nNAXIS2  = 512\nCTYPE1  = 'RA---TAN'\nCTYPE2  = 'DEC--TAN'\n"
         "CRVAL1  = 232.2755534\nCRVAL2  = 0.09632738913\nCRPIX1  = -511.5\nCRPIX2  = 256.5\n"
         "CD1_1   = 0.00084444077898485\nCD1_2   = -2.4880646061637E-06\n"
         "CD2_1   = 2.48806460616369E-06\nCD2_2   = 0.00084444077898485\n", true, "", "",
         232.924057177, 0.098231930, "", "", "", ""},
        {"declination first", "NAXIS1  = 300\nNAXIS2  = 200\nCTYPE1  = 'DEC--TAN'\n"
         "CTYPE2  = 'RA---TAN'\nCRVAL1  = -35.5\nCRVAL2  = 81.25\nCRPIX1  = 10\nCRPIX2  = 20\n"
         "CD1_1   = 0\nCD1_2   = 0.0005\nCD2_1   = -0.0005\nCD2_2   = 0\n", true, "", "",
         81.163753317, -35.459719333, "", "", "", ""},
        {"CDELT and CROTA2", "NAXIS1  = 1000\nNAXIS2  = 800\nCTYPE1  = 'RA---TAN'\n"
         "CTYPE2  = 'DEC--TAN'\nCRVAL1  = 10\nCRVAL2  = 60\nCRPIX1  = 1\nCRPIX2  = 1\n"
         "CDELT1  = -0.0004\nCDELT2  = 0.0004\nCROTA2  = 30\n", true, "", "", 9.493560140,
         60.037522406, "", "", "", ""},
        {"SIP terms", "NAXIS1  = 2000\nNAXIS2  = 1500\nCTYPE1  = 'RA---TAN-SIP'\n"
         "CTYPE2  = 'DEC--TAN-SIP'\nCRVAL1  = 359.9\nCRVAL2  = -10\nCRPIX1  = 100.5\n"
         "CRPIX2  = 50.5\nCD1_1   = -0.0003\nCD1_2   = 0.00001\nCD2_1   = 0.00001\n"
         "CD2_2   = 0.0003\nA_ORDER = 2\nB_ORDER = 2\nA_2_0   = 2E-6\nA_1_1   = -1E-6\n"
         "A_0_2   = 3E-6\nB_2_0   = -1E-6\nB_0_2   = 2E-6\n", true, "", "", 359.632377522,
         -9.780820832, "", "", "", ""},
        // The primary header of a file whose images are in extensions (an LCO Sinistro raw
        // frame): no image, so no image centre; its CRVAL is the pointing.
        {"a header without an image of its own", "NAXIS1  = 0\nNAXIS2  = 0\n"
         "CTYPE1  = 'RA---TAN'\nCTYPE2  = 'DEC--TAN'\nCRPIX1  = 512\nCRPIX2  = 512\n"
         "CRVAL1  = 287.3248172\nCRVAL2  = 59.4939290\nCD1_1   = -0.0002161\n"
         "CD1_2   = 0\nCD2_1   = 0\nCD2_2   = 0.0002161\n", true, "", "", 287.3248172,
         59.4939290, "", "", "", ""},
        {"a bad reference pixel", "NAXIS1  = 100\nNAXIS2  = 100\nCTYPE1  = 'RA---TAN'\n"
         "CTYPE2  = 'DEC--TAN'\nCRVAL1  = 10\nCRVAL2  = 20\nCRPIX1  = 'x'\nCRPIX2  = 1\n"
         "CDELT1  = 0.001\nCDELT2  = 0.001\n", true, "", "", kNaN, kNaN, "", "", "",
         "the header value of CRPIX1 is not a number: 'x'"},
        {"centre not wanted: CRVAL not even read", "CRVAL1  = 'x'\nCRVAL2  = 1\nFOCALLEN= 800\n",
         false, "", "", kNaN, kNaN, "800", "", "", ""},
        {"optics", "FOCALLEN=               1000.5 / mm\nXPIXSZ  =                 3.76\n"
         "YPIXSZ  =                  4.5\n", true, "", "", kNaN, kNaN, "1000.5", "0.00376", "0.0045",
         ""},
        {"non-positive values are no hints; no width, no height",
         "FOCALLEN= 0\nXPIXSZ  = 0\nYPIXSZ  = 4.5\n", true, "", "", kNaN, kNaN, "", "", "", ""},
        {"a leading number counts", "XPIXSZ  = '3.76 um'\n", true, "", "", kNaN, kNaN, "",
         "0.00376", "", ""},
        {"a value without a number ends the reading", "OBJCTRA = '01 00 00'\nOBJCTDEC= '+01 00 00'\n"
         "FOCALLEN= 'long'\nXPIXSZ  = 5\n", true, "01 00 00", "+01 00 00", kNaN, kNaN, "", "", "",
         "the header value of FOCALLEN is not a number: 'long'"},
        {"a bad height after a good width", "XPIXSZ  = 5\nYPIXSZ  = 'x'\n", true, "", "", kNaN, kNaN,
         "", "0.005", "", "the header value of YPIXSZ is not a number: 'x'"},
        {"a bad CRVAL", "CTYPE1  = 'RA---TAN'\nCTYPE2  = 'DEC--TAN'\nCRVAL1  = 10\n"
         "CRVAL2  = 'north'\nFOCALLEN= 800\n", true, "", "", kNaN,
         kNaN, "", "", "", "the header value of CRVAL2 is not a number: 'north'"},
    };
    // OBJCTRA and OBJCTDEC texts win over CRVAL. CRVAL counts only under equatorial CTYPE axes, in
    // either order. When the header has NAXIS sizes and a CD matrix or CDELT with CROTA2, plus SIP
    // terms when present, the result is the sky position of the image centre, not CRVAL. With zero
    // sizes, CRVAL itself is returned.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading stops at the first value that is not a number, and the error names that keyword.
        // In the bad-height case the width already taken from XPIXSZ survives, while after a bad
        // FOCALLEN or CRVAL2 the later cards are not read. With want_centre false, CRVAL is
        // skipped entirely, so its bad value raises no error.
        const orvane::HeaderHints h = orvane::read_header_hints(c.header, c.want_centre);
        EXPECT_EQ(h.objct_ra, c.ra);
        EXPECT_EQ(h.objct_dec, c.dec);
        // has_crval must be false exactly when the expected position is NaN, and the position is
        // compared only when present, to within 1e-8 degrees.
        EXPECT_EQ(h.has_crval(), !std::isnan(c.crval_ra));
        if (h.has_crval()) {
            EXPECT_NEAR(h.crval_ra, c.crval_ra, 1e-8);
            EXPECT_NEAR(h.crval_dec, c.crval_dec, 1e-8);
        }
        // Pixel sizes come back as text in millimetres: XPIXSZ 3.76 gives 0.00376, and a leading
        // number as in 3.76 um counts. Non-positive values give no hint, and a height without a
        // width is dropped.
        EXPECT_EQ(h.focal_length_mm, c.focal);
        EXPECT_EQ(h.pixel_width_mm, c.width);
        EXPECT_EQ(h.pixel_height_mm, c.height);
        EXPECT_EQ(h.error, c.error);
    }
}
