/*
 * Loads one session image with the flip settings applied, then corrects its Julian Date step by
 * step: the exposure unit, an end-of-exposure time reference, the delay and hour offsets,
 * time_offset_s, and finally any per-path override, which replaces the date outright. Between
 * these steps a FITS image whose PIERSIDE begins with W is rotated 180°. The image can then be
 * calibrated by subtracting a dark and dividing by a flat normalised to its median. Dark and flat
 * are read with the same flips and rotation so that they line up with the image pixel for pixel.
 * legacy_number and is_fits_path only forward to setting_number and is_fits_name.
 */
#include "load_frame.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "image_reader.h"
#include "pixel_values.h"
#include "session/settings.h"

namespace orvane {

namespace {

// Truncates a setting's number to an integer without overflowing.
long long truncated(double v) {
    // v == v is false only for NaN, which maps to 0; clamping to ±1e15 keeps the cast inside the
    // range of long long.
    if (!(v == v)) return 0;
    if (v > 1e15) return 1000000000000000LL;
    if (v < -1e15) return -1000000000000000LL;
    return static_cast<long long>(v);
}

// Dark and flat get the same mirroring and the same pier-side rotation as the image, so that
// every sensor pixel is corrected by its own calibration value. The work is done on the
// physical values (any pedestal of the reader taken off), and the result gets a pedestal of
// its own when the subtraction leaves many values below 0.
void calibrate_image(Image& img, const Session& s, bool mirror_h, bool mirror_v, bool rotated) {
    const float img_pedestal = static_cast<float>(img.pedestal);
    std::vector<float> work(img.pixels.size());
    for (size_t i = 0; i < work.size(); ++i)
        work[i] = static_cast<float>(img.pixels[i]) - img_pedestal;
    if (!s.dark_path.empty()) {
        // Only the dark's and flat's pixels are used here, so their times do not matter.
        Image dark = read_image(s.dark_path, mirror_h, mirror_v, true);
        // Reversing the whole pixel vector is the same 180° rotation the image received for a west
        // pier side.
        if (rotated) std::reverse(dark.pixels.begin(), dark.pixels.end());
        // A dark whose size differs from the image's is not applied; the flat below follows the
        // same rule.
        if (dark.width == img.width && dark.height == img.height) {
            const float p = static_cast<float>(dark.pedestal);
            for (size_t i = 0; i < work.size(); ++i)
                work[i] -= static_cast<float>(dark.pixels[i]) - p;
        }
    }
    if (!s.flat_path.empty()) {
        Image flat = read_image(s.flat_path, mirror_h, mirror_v, true);
        if (rotated) std::reverse(flat.pixels.begin(), flat.pixels.end());
        if (flat.width == img.width && flat.height == img.height) {
            const float p = static_cast<float>(flat.pedestal);
            std::vector<float> value(flat.pixels.size());
            for (size_t i = 0; i < value.size(); ++i)
                value[i] = static_cast<float>(flat.pixels[i]) - p;
            // Dividing by value / S leaves a pixel unchanged where the flat equals its median:
            // with S = 1000, a flat value of 500 doubles the pixel. Flat pixels of 0 are skipped,
            // and a median that is not above 0 (NaN included) skips the flat altogether.
            const double level = median_ignoring_nan(value);
            if (level > 0.0) {
                const float S = static_cast<float>(level);
                for (size_t i = 0; i < work.size(); ++i) {
                    if (value[i] != 0.0f) work[i] /= value[i] / S;
                }
            }
        }
    }
    // The reader's pedestal was removed from work, so img.pedestal is replaced by the new
    // pedestal, not added to it.
    img.pedestal = to_pixels(work.size(), [&](size_t i) { return double(work[i]); }, img.pixels);
}

}  // namespace

bool is_fits_path(const std::string& path) { return is_fits_name(path); }

double legacy_number(const Settings& settings, const std::string& key, double def) {
    return setting_number(settings, key, def);
}

// For an even count, nth_element leaves only values no greater than *mid before it, so their
// maximum is the lower middle value: {4, 1, 3, 2} gives 3 and 2, median 2.5.
double median_ignoring_nan(std::vector<float> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }),
                 values.end());
    if (values.empty()) return kNaN;
    const size_t n = values.size();
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.end());
    const double upper = *mid;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), mid);
    return (lower + upper) / 2.0;
}

Image load_frame(const Session& s, size_t index, bool calibrate) {
    if (index >= s.image_paths.size()) throw std::out_of_range("load_frame: image index");
    const std::string& path = s.image_paths[index];
    const Settings& cfg = s.settings;

    const long long L = truncated(setting_number(cfg, "time_reference"));
    const bool flip_v = setting_number(cfg, "flip_vertical") != 0.0;
    const bool flip_h = setting_number(cfg, "flip_horizontal") != 0.0;
    // Time reference 0 means the header time marks the start, and the readers then move the date
    // to mid-exposure; 2 is handled below; other values leave the header time.
    const bool start = L == 0;

    Image img = read_image(path, flip_h, flip_v, start);
    const bool fits = is_fits_name(path);

    // Exposure unit of the FITS header (other programs' key): 0 minutes, 1 s, 2 ms.
    const long long unit = truncated(legacy_number(cfg, "ExpUnit", 1.0));
    // The readers give the exposure in seconds. When ExpUnit says minutes or milliseconds, it is
    // rescaled, and a date already moved by half the old exposure moves by half the difference: 2
    // read as 2 s in minutes becomes 120 s, and the JD moves 59 s later.
    if (fits && (unit == 0 || unit == 2)) {
        const double old_exposure = img.exposure;
        const double new_exposure = unit == 0 ? old_exposure * 60.0 : old_exposure * 0.001;
        if (start) img.jd += (new_exposure - old_exposure) * 0.5 / 86400.0;
        img.exposure = new_exposure;
    }
    // This runs after the rescaling, so the end-of-exposure correction uses the rescaled exposure.
    if (L == 2) img.jd -= 0.5 * img.exposure / 86400.0;  // header time marks the end

    // TimeDelay is in seconds and is added; TimeOffsetH is in hours and is subtracted.
    img.jd += legacy_number(cfg, "TimeDelay", 0.0) / 86400.0 -
              legacy_number(cfg, "TimeOffsetH", 0.0) / 24.0;

    bool rotated = false;
    if (fits && legacy_number(cfg, "AutoRotatePier", 0.0) != 0.0) {
        // The header is read again from the file; only the first non-blank character of PIERSIDE
        // is checked, in either case.
        const HeaderInfo header = header_text(path);
        const auto it = header.keywords.find("PIERSIDE");
        const std::string side = it == header.keywords.end() ? std::string() : it->second;
        const size_t p = side.find_first_not_of(' ');
        if (p != std::string::npos &&
            std::toupper(static_cast<unsigned char>(side[p])) == 'W') {
            std::reverse(img.pixels.begin(), img.pixels.end());
            rotated = true;
        }
    }

    img.jd += setting_number(cfg, "time_offset_s") / 86400.0;

    const auto over = s.time_overrides.find(path);
    // An override keyed by the path replaces the date after all the offsets, so none of them apply
    // to it.
    if (over != s.time_overrides.end()) img.jd = over->second;

    if (calibrate && (!s.dark_path.empty() || !s.flat_path.empty()))
        calibrate_image(img, s, flip_h, flip_v, rotated);
    return img;
}

}  // namespace orvane
