// The session loader: time settings, legacy keys, pier side, overrides and calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "fits_fixture.h"
#include "image/load_frame.h"
#include "orvane_engine.h"

using namespace orvane;
using fixture::card;

namespace {

// One second as a fraction of a day, so offsets given in seconds can be added directly to Julian
// dates.
constexpr double kSecond = 1.0 / 86400.0;
// 2024-03-05 0h UTC is MJD 60374 (almanac value).
constexpr double kDay = 2460374.5;
// 21:10:30.5 is 21 * 3600 + 10 * 60 + 30.5 = 76230.5 s after midnight, so this is the Julian date
// the DATE-OBS card written by timed() stands for; every expected time below is relative to it.
constexpr double kHeader = kDay + 76230.5 * kSecond;  // DATE-OBS 21:10:30.5

// Each test gets a fresh session and its own scratch folder, so settings, dark and flat paths set
// in one test cannot leak into another.
class LoadFrame : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fixture::scratch("load_frame");
        s_ = engine_create();
        ASSERT_NE(s_, nullptr);
    }
    void TearDown() override { engine_destroy(s_); }

    std::string file(const std::string& name, const std::string& content) {
        return fixture::write(dir_ / name, content);
    }
    // A 2 x 2 16-bit image with the header time above and the given exposure.
    std::string timed(const std::string& name, const std::string& exptime,
                      std::vector<std::string> extra = {}) {
        // The exposure text goes into the card as given, so callers can write any number the
        // loader must then scale by the ExpUnit setting.
        extra.push_back(card("DATE-OBS", "'2024-03-05T21:10:30.5'"));
        extra.push_back(card("EXPTIME", exptime));
        return file(name, fixture::image(16, 2, 2, {10, 20, 30, 40}, extra));
    }
    Image load(const std::string& path, bool calibrate = false) {
        // Clearing first keeps the file under test at index 0. Settings, dark and flat paths stay
        // in the session across calls, which several tests rely on.
        engine_clear_images(s_);
        engine_add_image(s_, path.c_str());
        return load_frame(*s_, 0, calibrate);
    }

    std::filesystem::path dir_;
    Session* s_ = nullptr;
};

}  // namespace

TEST_F(LoadFrame, TimeReferenceAndExposureUnit) {
    const std::string path60 = timed("t60.fits", "60");
    const std::string path2 = timed("t2.fits", "2");
    const std::string path2000 = timed("t2000.fits", "2000");
    // The expected values show how the header time is shifted to mid-exposure. With time_reference
    // 0 the header marks the start, so half the exposure is added. With 1 it is the middle, and
    // with 2 the end, where half is subtracted. ExpUnit 0 counts minutes, so 2 gives 120 s and a
    // 60 s shift. ExpUnit 2 counts milliseconds, so 2000 gives 2 s and a 1 s shift. Absent, empty,
    // 1 and 5 all mean seconds.
    const struct {
        std::string path;
        const char* time_reference;
        const char* exp_unit;  // nullptr: absent
        double jd;
        double exposure;
    } cases[] = {
        {path60, "0", nullptr, kHeader + 30 * kSecond, 60},
        {path60, "1", nullptr, kHeader, 60},
        {path60, "2", nullptr, kHeader - 30 * kSecond, 60},
        {path60, "7", nullptr, kHeader, 60},    // other values behave like Middle
        {path60, "1.9", nullptr, kHeader, 60},  // truncated to 1
        {path2, "0", "0", kHeader + 60 * kSecond, 120},
        {path2, "2", "0", kHeader - 60 * kSecond, 120},
        {path2, "1", "0", kHeader, 120},
        {path2000, "0", "2", kHeader + 1 * kSecond, 2},
        {path2, "0", "1", kHeader + 1 * kSecond, 2},
        {path2, "0", "", kHeader + 1 * kSecond, 2},  // empty: the default, seconds
        {path2, "0", "5", kHeader + 1 * kSecond, 2},
    };
    for (const auto& c : cases) {
        engine_set_setting(s_, "time_reference", c.time_reference);
        if (c.exp_unit) engine_set_setting(s_, "ExpUnit", c.exp_unit);
        else s_->settings.erase("ExpUnit");
        const Image img = load(c.path);
        // A tolerance of 1e-8 days is under a millisecond.
        EXPECT_NEAR(img.jd, c.jd, 1e-8) << c.path << " L=" << c.time_reference;
        EXPECT_DOUBLE_EQ(img.exposure, c.exposure);
    }
}

TEST_F(LoadFrame, ClockCorrectionsAndOverride) {
    const std::string path = timed("c.fits", "60");
    engine_set_setting(s_, "time_reference", "1");
    engine_set_setting(s_, "TimeOffsetH", "3");
    // An offset of 3 hours is subtracted as 3/24 of a day.
    EXPECT_NEAR(load(path).jd, kHeader - 3.0 / 24, 1e-8);
    engine_set_setting(s_, "TimeDelay", "2.5");
    engine_set_setting(s_, "time_offset_s", "-1");
    // TimeDelay and time_offset_s both enter with their own sign, 2.5 - 1 = +1.5 s, on top of the
    // hour offset.
    EXPECT_NEAR(load(path).jd, kHeader - 3.0 / 24 + 1.5 * kSecond, 1e-8);
    // engine_image_time reports the same corrected time as load_frame without the caller loading
    // the image.
    EXPECT_NEAR(engine_image_time(s_, 0), kHeader - 3.0 / 24 + 1.5 * kSecond, 1e-8);

    engine_set_image_time(s_, 0, 2460000.25);
    // The override replaces the computed time outright, so the hour and second offsets are not
    // applied to it.
    EXPECT_DOUBLE_EQ(engine_image_time(s_, 0), 2460000.25);  // no offset on top of it
    engine_set_image_time(s_, 0, NAN);                       // ignored
    EXPECT_DOUBLE_EQ(engine_image_time(s_, 0), 2460000.25);
    // With one image in the list, index 3, index -1 and a null session are all ignored, which
    // leaves a single entry in the override map.
    engine_set_image_time(s_, 3, 2450000.0);
    engine_set_image_time(s_, -1, 2450000.0);
    engine_set_image_time(nullptr, 0, 2450000.0);
    EXPECT_EQ(s_->time_overrides.size(), 1u);
    // Setting 0.0 removes the override and falls back to the corrected header time.
    engine_set_image_time(s_, 0, 0.0);
    EXPECT_NEAR(engine_image_time(s_, 0), kHeader - 3.0 / 24 + 1.5 * kSecond, 1e-8);
    EXPECT_TRUE(s_->time_overrides.empty());

    // Invalid indices and a null session yield 0.0 instead of failing.
    EXPECT_EQ(engine_image_time(s_, 1), 0.0);
    EXPECT_EQ(engine_image_time(s_, -1), 0.0);
    EXPECT_EQ(engine_image_time(nullptr, 0), 0.0);
    engine_add_image(s_, (dir_ / "missing.fits").c_str());
    // A listed but unreadable file also gives 0.0 from engine_image_time, while load_frame throws
    // for it below.
    EXPECT_EQ(engine_image_time(s_, 1), 0.0);
    EXPECT_THROW(load_frame(*s_, 5, false), std::out_of_range);
    EXPECT_THROW(load_frame(*s_, 1, false), std::runtime_error);
}

// With AutoRotatePier at 1, only a WEST pier side turns the 2 x 2 image by 180 degrees, which
// reverses the pixel order. The match ignores case and leading blanks. An EAST card, a missing
// card, or a setting of 0 or empty leaves the pixels as stored.
TEST_F(LoadFrame, PierSideRotation) {
    const struct {
        std::vector<std::string> cards;
        const char* auto_rotate;
        bool rotated;
    } cases[] = {
        {{card("PIERSIDE", "'WEST'")}, "1", true},
        {{card("PIERSIDE", "'  west'")}, "1", true},
        {{card("PIERSIDE", "'EAST'")}, "1", false},
        {{}, "1", false},
        {{card("PIERSIDE", "'WEST'")}, "0", false},
        {{card("PIERSIDE", "'WEST'")}, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path =
            file("p" + std::to_string(n++) + ".fits", fixture::image(16, 2, 2, {1, 2, 3, 4}, c.cards));
        engine_set_setting(s_, "AutoRotatePier", c.auto_rotate);
        const std::vector<uint16_t> expected =
            c.rotated ? std::vector<uint16_t>{4, 3, 2, 1} : std::vector<uint16_t>{1, 2, 3, 4};
        // n - 1 is the index of the case just built, because n was advanced when its file was
        // named.
        EXPECT_EQ(load(path).pixels, expected) << "case " << n - 1;
    }
}

TEST_F(LoadFrame, DarkAndFlatCalibration) {
    const std::string light = file("light.fits", fixture::image(16, 2, 2, {1000, 2000, 3000, 100}));
    const std::string dark = file("dark.fits", fixture::image(16, 2, 2, {100, 100, 100, 200}));
    // Flat median (2 + 4) / 2 = 3: factors 2/3, 4/3, 4/3, and 0 leaves its pixel alone.
    const std::string flat = file("flat.fits", fixture::image(16, 2, 2, {2, 4, 4, 0}));
    const std::string flat0 = file("flat0.fits", fixture::image(16, 2, 2, {0, 0, 0, 5}));
    const std::string small = file("small.fits", fixture::image(16, 1, 1, {7}));

    EXPECT_EQ(engine_set_dark(s_, dark.c_str()), 1);
    // The dark is subtracted with clipping at zero: 100 - 200 gives 0. An uncalibrated load
    // ignores the dark.
    EXPECT_EQ(load(light, true).pixels, (std::vector<uint16_t>{900, 1900, 2900, 0}));
    EXPECT_EQ(load(light, false).pixels, (std::vector<uint16_t>{1000, 2000, 3000, 100}));

    EXPECT_EQ(engine_set_flat(s_, flat.c_str()), 1);
    // 900 / (2/3) = 1350; 1900 * 3/4 = 1425; 2900 * 3/4 = 2175; the clipped pixel stays 0.
    EXPECT_EQ(load(light, true).pixels, (std::vector<uint16_t>{1350, 1425, 2175, 0}));

    // An empty path clears the dark and counts as success.
    EXPECT_EQ(engine_set_dark(s_, ""), 1);
    EXPECT_EQ(engine_set_flat(s_, flat0.c_str()), 1);  // median 0: no division
    // The flat {0, 0, 0, 5} has a median of 0, so the flat step is skipped entirely instead of
    // dividing by zero.
    EXPECT_EQ(load(light, true).pixels, (std::vector<uint16_t>{1000, 2000, 3000, 100}));
    EXPECT_EQ(engine_set_flat(s_, small.c_str()), 1);  // other size: ignored
    EXPECT_EQ(engine_set_dark(s_, small.c_str()), 1);
    // Frames whose size differs from the light are accepted when set but not applied.
    EXPECT_EQ(load(light, true).pixels, (std::vector<uint16_t>{1000, 2000, 3000, 100}));

    // Rejected paths keep the previous ones; a file that vanishes later makes images unreadable.
    EXPECT_EQ(engine_set_dark(s_, (dir_ / "none.fits").c_str()), 0);
    // A missing file and a directory are both refused with 0, and the previous dark path stays in
    // place.
    EXPECT_EQ(engine_set_dark(s_, "/tmp"), 0);
    EXPECT_EQ(s_->dark_path, small);
    EXPECT_EQ(engine_set_flat(nullptr, flat.c_str()), 0);
    std::filesystem::remove(small);
    // The dark is read at load time, not when it is set, so deleting it makes calibrated loads
    // throw while plain loads still work.
    EXPECT_THROW(load(light, true), std::runtime_error);
    EXPECT_NO_THROW(load(light, false));
    // A null path clears the setting just as an empty one does.
    EXPECT_EQ(engine_set_dark(s_, nullptr), 1);
    EXPECT_EQ(engine_set_flat(s_, nullptr), 1);
    EXPECT_TRUE(s_->dark_path.empty());
    EXPECT_TRUE(s_->flat_path.empty());
}

TEST_F(LoadFrame, CalibrationRoundsAndClips) {
    const std::string light = file("l.fits", fixture::image(32, 1, 4, {65535, 3, 5, 10}));
    // Median of {1, 2, 2, 4} is 2: factors 0.5, 1, 1, 2.
    const std::string flat = file("f.fits", fixture::image(16, 1, 4, {1, 2, 2, 4}));
    EXPECT_EQ(engine_set_flat(s_, flat.c_str()), 1);
    // 65535 / 0.5 = 131070 is clipped to the 16-bit maximum, and 10 / 2 = 5. The 32-bit light is
    // still returned as 16-bit pixels.
    EXPECT_EQ(load(light, true).pixels, (std::vector<uint16_t>{65535, 3, 5, 5}));
    // Median 4: factors 2, 2, 1, 1, 1; 3 / 2 = 1.5 and 5 / 2 = 2.5 both round to 2 (ties to even).
    const std::string light5 = file("l5.fits", fixture::image(16, 1, 5, {3, 5, 7, 9, 11}));
    const std::string flat5 = file("f5.fits", fixture::image(16, 1, 5, {8, 8, 4, 4, 4}));
    EXPECT_EQ(engine_set_flat(s_, flat5.c_str()), 1);
    // The flat factors are 8/4 = 2, 2, then 1 three times.
    EXPECT_EQ(load(light5, true).pixels, (std::vector<uint16_t>{2, 2, 7, 9, 11}));
}

TEST_F(LoadFrame, CalibrationFramesUseTheMirrorSettings) {
    const std::string light = file("ml.fits", fixture::image(16, 2, 1, {500, 500}));
    const std::string dark = file("md.fits", fixture::image(16, 2, 1, {100, 0}));
    engine_set_setting(s_, "flip_horizontal", "1");
    EXPECT_EQ(engine_set_dark(s_, dark.c_str()), 1);
    // With the flip on, the dark is mirrored like the light to {0, 100}, so the second output
    // pixel loses 100.
    EXPECT_EQ(load(light, true).pixels, (std::vector<uint16_t>{500, 400}));

    // A west-pier image turned by 180 degrees is corrected sensor pixel by sensor pixel: the
    // hot pixel of the dark (sensor column 0) follows the image's own hot pixel.
    engine_set_setting(s_, "flip_horizontal", "0");
    engine_set_setting(s_, "AutoRotatePier", "1");
    const std::string west = file("mw.fits", fixture::image(16, 3, 1, {900, 500, 500},
                                                            {card("PIERSIDE", "'WEST'")}));
    const std::string hot = file("mh.fits", fixture::image(16, 3, 1, {400, 0, 0}));
    const std::string flat = file("mf.fits", fixture::image(16, 3, 1, {1, 1, 2}));
    EXPECT_EQ(engine_set_dark(s_, hot.c_str()), 1);
    EXPECT_EQ(engine_set_flat(s_, flat.c_str()), 1);
    // The plain load only turns the image: {900, 500, 500} becomes {500, 500, 900}.
    EXPECT_EQ(load(west, false).pixels, (std::vector<uint16_t>{500, 500, 900}));
    // Flat median 1: the last sensor pixel (first after turning) is halved.
    EXPECT_EQ(load(west, true).pixels, (std::vector<uint16_t>{250, 500, 500}));
}

TEST(MedianIgnoringNan, Cases) {
    const float nan = NAN;
    // NaNs are dropped first, so an empty list and an all-NaN list both give NaN.
    EXPECT_TRUE(std::isnan(median_ignoring_nan({})));
    EXPECT_TRUE(std::isnan(median_ignoring_nan({nan, nan})));
    EXPECT_EQ(median_ignoring_nan({3, 1, 2}), 2.0);
    // The four remaining values {1, 2, 3, 4} have an even count, so the two middle ones are
    // averaged: (2 + 3) / 2 = 2.5.
    EXPECT_EQ(median_ignoring_nan({4, nan, 1, 3, 2}), 2.5);
    EXPECT_EQ(median_ignoring_nan({5}), 5.0);
    // The midpoint is formed in double. Half of 1e30f is exactly 5e29f, and the added 0.5 is lost
    // at that magnitude, so an exact comparison holds.
    EXPECT_EQ(median_ignoring_nan({1, 1e30f}), 5e29f / 1.0 + 0.5);
}

TEST(LegacyNumber, DefaultOnlyWhenAbsentOrEmpty) {
    Settings s{{"ExpUnit", ""}, {"TimeDelay", "x"}, {"TimeOffsetH", "-2"}};
    EXPECT_EQ(legacy_number(s, "ExpUnit", 1), 1);
    // Only absent or empty values fall back to the default. A value that is not a number, such as
    // x, reads as 0, not 4.
    EXPECT_EQ(legacy_number(s, "TimeDelay", 4), 0);
    EXPECT_EQ(legacy_number(s, "TimeOffsetH", 0), -2);
    EXPECT_EQ(legacy_number(s, "AutoRotatePier", 0), 0);
    // The extension check ignores case, and a compressed name ending in .gz is not taken as FITS.
    EXPECT_TRUE(is_fits_path("a.FtS"));
    EXPECT_FALSE(is_fits_path("a.fit.gz"));
}

TEST_F(LoadFrame, DarkSubtractionBelowZeroKeepsTheNoise) {
    // A faint sky, 5 ADU above the dark with a noise of 8 ADU, falls below 0 in a quarter of
    // its pixels once the dark is subtracted: the result gets a pedestal instead of a clipped
    // noise. A bias-subtracted master dark (a float file around 0, read with a pedestal of its
    // own) is subtracted at its physical values.
    const int w = 100, h = 100;
    std::vector<double> light(w * h), dark(w * h), dark_float(w * h);
    // A fixed seed keeps the noise, and so the statistics checked below, the same on every run.
    uint32_t state = 7;
    auto noise = [&] {  // a sum of uniform steps: about normal, sigma 8
        double s = 0.0;
        for (int k = 0; k < 12; ++k) {
            // A linear congruential step. The top 24 bits divided by 2^24 give a uniform value in
            // [0, 1). Twelve of these minus 6 have unit variance, so scaling by 8 gives sigma 8.
            state = state * 1664525u + 1013904223u;
            s += (state >> 8) / double(1 << 24);
        }
        return std::round(8.0 * (s - 6.0));
    };
    for (size_t i = 0; i < light.size(); ++i) {
        dark_float[i] = noise();
        dark[i] = 1000.0 + dark_float[i];
        // The light reuses the dark's noise plus fresh noise, so light minus dark is 5 plus one
        // noise term of sigma 8, negative for about a quarter of the pixels.
        light[i] = dark[i] + 5.0 + noise();
    }
    const std::string l = file("faint.fits", fixture::image(-32, w, h, light));
    const struct {
        std::string dark;
        double level;
        bool pedestal;
    } cases[] = {{file("dark.fits", fixture::image(-32, w, h, dark)), 5.0, true},
                 {file("darkf.fits", fixture::image(-32, w, h, dark_float)), 1005.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dark);
        EXPECT_EQ(engine_set_dark(s_, c.dark.c_str()), 1);
        const Image img = load(l, true);
        double sum = 0.0, sum2 = 0.0;
        size_t zeros = 0;
        for (uint16_t v : img.pixels) {
            // Removing the pedestal recovers the physical value, negatives included.
            const double x = v - img.pedestal;
            sum += x;
            sum2 += x * x;
            zeros += v == 0;
        }
        const double mean = sum / img.pixels.size();
        EXPECT_NEAR(mean, c.level, 0.5);
        // The spread comes from the mean of squares minus the squared mean. Clipping negatives to
        // zero would shrink it below 8 and raise the mean.
        EXPECT_NEAR(std::sqrt(sum2 / img.pixels.size() - mean * mean), 8.0, 0.5);
        // At most 1 pixel in 500, 20 of the 10000 here, may still end up at zero.
        EXPECT_LE(zeros, img.pixels.size() / 500);
        EXPECT_EQ(img.pedestal > 0.0, c.pedestal);
    }
}
