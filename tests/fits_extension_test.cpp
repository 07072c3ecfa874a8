// Multi-extension FITS files whose primary unit holds no data: the first image extension is
// read, with the time and exposure of the primary header when it has none of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "fits_fixture.h"
#include "image/image_reader.h"

using namespace orvane;
using fixture::card;

namespace {

// A card in the fixed format that the mandatory keywords need: the value right-aligned to
// column 30.
std::string fixed(const std::string& key, const std::string& value) {
    return card(key, std::string(20 - std::min<size_t>(20, value.size()), ' ') + value);
}

std::string primary(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cards = {fixed("SIMPLE", "T"), fixed("BITPIX", "16"), fixed("NAXIS", "0"),
                                      fixed("EXTEND", "T"), card("DATE-OBS", "'2024-03-05T21:10:30'"),
                                      fixed("EXPTIME", "60.0")};
    cards.insert(cards.end(), extra.begin(), extra.end());
    return fixture::header(cards);
}

// A binary table of three rows of one double: a unit before the image to be skipped.
std::string table() {
    return fixture::header({card("XTENSION", "'BINTABLE'"), fixed("BITPIX", "8"), fixed("NAXIS", "2"),
                            fixed("NAXIS1", "8"), fixed("NAXIS2", "3"), fixed("PCOUNT", "0"),
                            fixed("GCOUNT", "1"), fixed("TFIELDS", "1"), card("TTYPE1", "'X'"),
                            card("TFORM1", "'1D'")}) +
           fixture::data(-64, {1.0, 2.0, 3.0});
}

std::string image_extension(int naxis, const std::vector<double>& values,
                            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cards = {card("XTENSION", "'IMAGE   '"), fixed("BITPIX", "16"),
                                      fixed("NAXIS", std::to_string(naxis))};
    if (naxis >= 2) {
        cards.push_back(fixed("NAXIS1", "3"));
        cards.push_back(fixed("NAXIS2", "2"));
    }
    if (naxis == 3) cards.push_back(fixed("NAXIS3", "3"));
    cards.insert(cards.end(), {fixed("PCOUNT", "0"), fixed("GCOUNT", "1")});
    cards.insert(cards.end(), extra.begin(), extra.end());
    return fixture::header(cards) + (values.empty() ? "" : fixture::data(16, values));
}

std::string outcome(const std::string& file, Image* img = nullptr) {
    try {
        Image read = read_fits(fixture::bytes(file), true);
        if (img) *img = std::move(read);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(FitsExtension, FirstImageExtensionAfterATableIsRead) {
    const std::vector<double> values = {1, 2, 3, 400, 500, -600};
    const std::string file = primary() + table() + image_extension(0, {}) + image_extension(2, values);
    // The fixture is a valid FITS file by an outside judge.
    const auto dir = fixture::scratch("fits_extension");
    const std::string path = fixture::write(dir / "mef.fits", file);
    if (FILE* p = ::popen(("fitsverify -q '" + path + "' 2>&1").c_str(), "r")) {
        char buf[512] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        ::pclose(p);
        EXPECT_NE(std::string(buf, n).find("verification OK"), std::string::npos) << buf;
    }

    Image img;
    ASSERT_EQ(outcome(file, &img), "");
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.height, 2);
    EXPECT_EQ(img.pixels, (std::vector<uint16_t>{1, 2, 3, 400, 500, 0}));
    // The primary's time (start of a 60 s exposure) and exposure.
    EXPECT_NEAR(img.jd, 2460374.5 + (76230.0 + 30.0) / 86400.0, 1e-9);
    EXPECT_EQ(img.exposure, 60.0);

    // The extension's own keywords come first.
    const std::string own = primary() + image_extension(2, values, {fixed("EXPTIME", "10.0"),
                                                                    card("DATE-OBS", "'2024-03-06'")});
    ASSERT_EQ(outcome(own, &img), "");
    EXPECT_EQ(img.exposure, 10.0);
    EXPECT_NEAR(img.jd, 2460375.5 + 5.0 / 86400.0, 1e-9);
}

TEST(FitsExtension, FilesThatStillCannotBeRead) {
    const std::vector<double> values = {1, 2, 3, 4, 5, 6};
    const std::string cut = image_extension(2, values);
    const struct {
        std::string file;
        const char* message;
    } cases[] = {
        {primary(), "FITS: unsupported NAXIS"},                        // no extension at all
        {primary() + table(), "FITS: unsupported NAXIS"},              // no image extension
        {primary() + table().substr(0, 2880), "FITS: unsupported NAXIS"},  // table data cut off
        {primary() + cut.substr(0, 2880 + 6), "FITS: short data"},
        {primary() + image_extension(3, std::vector<double>(18, 1.0)), "FITS: unsupported NAXIS"},
        {primary() + cut.substr(0, 1000), "FITS: unsupported NAXIS"},  // header without END
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.file), c.message);
}

}  // namespace
