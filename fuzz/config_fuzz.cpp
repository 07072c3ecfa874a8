// Configuration files (.cfg): key=value lines, comments and section headers, and the number
// readers every stage applies to the values.
#include <cmath>

#include "fuzz_target.h"
#include "session/settings.h"

namespace {

orvane_fuzz::Seeds seeds() {
    return {
        {"simulated.cfg", orvane_fuzz::simulated_field().config},
        {"sections_and_comments.cfg",
         "\xEF\xBB\xBF; written by another program\r\n"
         "[camera]\r\n"
         "  focal_length_mm = 1250 ; note\r\n"
         "pixel_width_mm=0.009\r\n"
         "pixel_height_mm =9e-3\r\n"
         "# x=1\r\n"
         "[time]\r\n"
         "ExpUnit=2\r\nTimeOffsetH=-3\rTimeDelay= 0x1p-2\n"
         "AutoRotatePier=1\n"
         "x=\n"
         "=no key\n"
         "no equals sign\n"
         "mpc_code = Z84\n"
         "observer = J. Doe, A. N. Other\n"
         "catalog = 7\n"
         "saturation = 1e400\n"
         "detect_sigma = -nan\n"
         "report_band = R"},
    };
}

void run(const uint8_t* data, size_t size) {
    const std::string path = orvane_fuzz::input_file("input.cfg", data, size);
    orvane::Settings settings;
    orvane::fill_default_settings(settings);
    ORVANE_FUZZ_CHECK(orvane::load_config_file(settings, path));
    for (const auto& [key, value] : settings) {
        // A key or value never carries a line break: each came from one line.
        ORVANE_FUZZ_CHECK(key.find_first_of("\r\n") == std::string::npos);
        ORVANE_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
        ORVANE_FUZZ_CHECK(std::isfinite(orvane::setting_number(settings, key, 1.0)));
    }
}

}  // namespace

ORVANE_FUZZ_TARGET(config, run, seeds)
