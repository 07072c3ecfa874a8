// SBIG camera files, raw and compressed: the reader, the header text that
// engine_image_header shows, and the hints the front ends read from that text.
#include <stdexcept>

#include "fuzz_target.h"
#include "image/header_keywords.h"
#include "image/image_reader.h"
#include "sbig_fixture.h"

namespace {

// The fields a camera program writes, as in the header of a real ST-7 file.
sbig_fixture::Fields camera_fields() {
    return {{"File_version", "3"},          {"Data_version", "1"},
            {"Exposure", "6000"},           {"Focal_length", "80.00000"},
            {"Aperture", "12.56637"},       {"Response_factor", "1.000000"},
            {"Note", "Local time:3/5/2024 at 21:10:30"},
            {"Background", "1000"},         {"Range", "4000"},
            {"Date", "03/05/24"},           {"Time", "21:10:30"},
            {"Exposure_state", "1"},        {"Temperature", "-10.00"},
            {"Number_exposures", "1"},      {"Each_exposure", "6000"},
            {"Observer", "J. Doe"},         {"X_pixel_size", "0.0090"},
            {"Y_pixel_size", "0.0090"},     {"Pedestal", "100"},
            {"E_gain", "2.30"},             {"Filter", "R"}};
}

orvane_fuzz::Seeds seeds() {
    const int w = 16, h = 12;
    const std::vector<uint16_t> px = sbig_fixture::test_pixels(w, h);
    orvane_fuzz::Seeds out;
    out.push_back({"raw.st7", sbig_fixture::file(w, h, px, false, camera_fields())});
    out.push_back({"compressed.st7", sbig_fixture::file(w, h, px, true, camera_fields())});
    // Old files end their lines with CR alone; a four-digit year.
    out.push_back({"compressed_cr.st7",
                   sbig_fixture::header("ST-8 Compressed Image",
                                        {{"Width", "3"}, {"Height", "2"}, {"Date", "12/31/1999"},
                                         {"Time", "23:59:59.5"}, {"Exposure", "250"}},
                                        "\r") +
                       sbig_fixture::compressed_data({1, 2, 0xFFFF, 7, 7, 7}, 3)});
    // A compressed file whose rows are stored raw (count = 2 x width), and an escape byte.
    std::string rows;
    sbig_fixture::put16(rows, 4);
    sbig_fixture::put16(rows, 0x1234);
    sbig_fixture::put16(rows, 0x0001);
    sbig_fixture::put16(rows, 5);
    sbig_fixture::put16(rows, 0x0010);
    rows += '\x80';
    sbig_fixture::put16(rows, 0x1234);
    out.push_back({"raw_rows_escape.st7",
                   sbig_fixture::header("ST-7 Compressed Image", {{"Width", "2"}, {"Height", "2"}}) + rows});
    return out;
}

void run(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    try {
        orvane_fuzz::check_image(orvane::read_sbig(bytes, true), size);
    } catch (const std::runtime_error& e) {
        ORVANE_FUZZ_CHECK(orvane_fuzz::starts_with(e.what(), "SBIG"));
    }
    const orvane::HeaderInfo info = orvane::sbig_header_text(bytes);
    ORVANE_FUZZ_CHECK(info.text.size() <= 2048 + 1);
    orvane::read_header_hints(info.text, true);
}

}  // namespace

ORVANE_FUZZ_TARGET(sbig, run, seeds)
