// FITS images: the reader of the primary unit or the first image extension (headers, data
// sizes, BITPIX conversion, time keywords), the header text that engine_image_header shows,
// and the field-centre and optics hints that the front ends take from that text.
#include <stdexcept>

#include "fits_fixture.h"
#include "fuzz_target.h"
#include "image/header_keywords.h"
#include "image/image_reader.h"

namespace {

using fixture::card;

// A card with its value right-aligned to column 30, as writers put mandatory keywords.
std::string fixed(const std::string& key, const std::string& value) {
    return card(key, std::string(20 - std::min<size_t>(20, value.size()), ' ') + value);
}

// A whole primary image with the mandatory keywords in the fixed format, then `extra`.
std::string primary_image(int bitpix, int width, int height, const std::vector<double>& values,
                  const std::vector<std::string>& extra) {
    std::vector<std::string> cards = {fixed("SIMPLE", "T"), fixed("BITPIX", std::to_string(bitpix)),
                                      fixed("NAXIS", "2"), fixed("NAXIS1", std::to_string(width)),
                                      fixed("NAXIS2", std::to_string(height))};
    cards.insert(cards.end(), extra.begin(), extra.end());
    return fixture::header(cards) + fixture::data(bitpix, values);
}

orvane_fuzz::Seeds seeds() {
    orvane_fuzz::Seeds out;
    const auto& field = orvane_fuzz::simulated_field();
    const char* names[] = {"sim_bitpix16.fits", "sim_bitpix8.fits", "sim_bitpix32.fits",
                           "sim_bitpix-32.fits", "sim_bitpix-64.fits"};
    for (size_t i = 0; i < field.fits.size(); ++i) out.push_back({names[i], field.fits[i]});

    // Multi-extension: a primary unit without data (time and exposure only there), a binary
    // table to skip, an empty image extension, then the image.
    const std::string primary =
        fixture::header({fixed("SIMPLE", "T"), fixed("BITPIX", "16"), fixed("NAXIS", "0"),
                         fixed("EXTEND", "T"), card("DATE-OBS", "'2024-03-05T21:10:30.250'"),
                         fixed("EXPTIME", "60.0"), card("OBJCTRA", "'11 42 37.50'"),
                         card("OBJCTDEC", "'+02 47 12.0'")});
    const std::string table =
        fixture::header({card("XTENSION", "'BINTABLE'"), fixed("BITPIX", "8"), fixed("NAXIS", "2"),
                         fixed("NAXIS1", "8"), fixed("NAXIS2", "3"), fixed("PCOUNT", "0"),
                         fixed("GCOUNT", "1"), fixed("TFIELDS", "1"), card("TTYPE1", "'X'"),
                         card("TFORM1", "'1D'")}) +
        fixture::data(-64, {1.0, 2.0, 3.0});
    const std::string empty_image = fixture::header(
        {card("XTENSION", "'IMAGE   '"), fixed("BITPIX", "16"), fixed("NAXIS", "0"),
         fixed("PCOUNT", "0"), fixed("GCOUNT", "1")});
    const std::string image = fixture::header(
        {card("XTENSION", "'IMAGE   '"), fixed("BITPIX", "-32"), fixed("NAXIS", "2"),
         fixed("NAXIS1", "4"), fixed("NAXIS2", "3"), fixed("PCOUNT", "0"), fixed("GCOUNT", "1"),
         card("GAIN", "1.25 / e-/ADU")}) +
        fixture::data(-32, {1, 2, 3, 4, 500, 600, 70000, -5, 9, 10, 11, 12});
    out.push_back({"mef_table_then_image.fits", primary + table + empty_image + image});

    // A cube of one plane, the time split over DATE-OBS and TIME-OBS, quoted text with a
    // doubled quote, a comment after a number, and a repeated keyword.
    out.push_back({"cube_one_plane.fits",
                   fixture::header({fixed("SIMPLE", "T"), fixed("BITPIX", "32"), fixed("NAXIS", "3"),
                                    fixed("NAXIS1", "3"), fixed("NAXIS2", "2"), fixed("NAXIS3", "1"),
                                    card("DATE-OBS", "'2023-11-02'"), card("TIME-OBS", "'03:04:05.5'"),
                                    card("DATE-OBS", "'1999-01-01'"), card("OBSERVER", "'IT''S ME'"),
                                    card("EXPOSURE", "12.5 / seconds"), card("PIERSIDE", "'WEST'"),
                                    fixture::raw_card("COMMENT a comment card"),
                                    fixture::raw_card("HISTORY a history card")}) +
                       fixture::data(32, {0, 1, 70000, -70000, 65535, 2147483647.0})});

    // The other time keywords and the optics hints.
    out.push_back({"mjd_optics.fits",
                   primary_image(8, 2, 2, {0, 1, 128, 255},
                                  {card("MJD-OBS", "60389.5"), card("BZERO", "0"), card("BSCALE", "257"),
                                   card("FOCALLEN", "2450"), card("XPIXSZ", "7.52"),
                                   card("YPIXSZ", "7.52"), card("CRVAL1", "175.65625"),
                                   card("CRVAL2", "2.786667")})});
    out.push_back({"obsjd_ut.fits",
                   primary_image(-64, 2, 1, {1.5, 2.5},
                                  {card("OBSJD", "2460389.75"), card("UT", "'21:10:30'"),
                                   card("EGAIN", "0.8")})});
    return out;
}

void run(const uint8_t* data, size_t size) {
    try {
        orvane_fuzz::check_image(orvane::read_fits(std::vector<uint8_t>(data, data + size), true), size);
    } catch (const std::runtime_error& e) {
        ORVANE_FUZZ_CHECK(orvane_fuzz::starts_with(e.what(), "FITS: "));
    }
    const orvane::HeaderInfo info =
        orvane::header_text(orvane_fuzz::input_file("input.fits", data, size));
    // At most one line feed per 80-byte card, and never more text than the file holds.
    ORVANE_FUZZ_CHECK(info.text.size() <= size + size / 80 + 1);
    orvane::read_header_hints(info.text, true);
}

}  // namespace

ORVANE_FUZZ_TARGET(fits, run, seeds)
