// The window program's look at a chosen or dropped file before a session starts with it:
// an image file not named as FITS must show the text header of an SBIG file.
#include "fuzz_target.h"
#include "input_check.h"
#include "sbig_fixture.h"

namespace {

orvane_fuzz::Seeds seeds() {
    const std::vector<uint16_t> px = sbig_fixture::test_pixels(4, 3);
    return {
        {"compressed.st7", sbig_fixture::file(4, 3, px, true, {{"Date", "03/05/24"}, {"Time", "21:10:30"}})},
        {"raw_cr.st7", sbig_fixture::header("ST-7 Image", {{"Width", "4"}, {"Height", "3"}}, "\r") +
                           sbig_fixture::raw_data(px)},
        {"no_height.st7", sbig_fixture::header("ST-7 Image", {{"Width", "4"}})},
        {"jpeg_start.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11)},
    };
}

void run(const uint8_t* data, size_t size) {
    const std::string path = orvane_fuzz::input_file("dropped.st7", data, size);
    const std::string problem = orvane_app::check_inputs({path});
    // Either accepted, or refused with a message that names the file.
    ORVANE_FUZZ_CHECK(problem.empty() || problem.find("dropped.st7") != std::string::npos);
}

}  // namespace

ORVANE_FUZZ_TARGET(image_check, run, seeds)
