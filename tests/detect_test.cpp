// Frame detection: parameters from the settings, background mesh, detection pass rules,
// matched filter and deferred trail input, bad images, and accuracy against simulated truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "detect/detect.h"
#include "fits_fixture.h"
#include "image/image_reader.h"
#include "image/pixel_values.h"
#include "session/constants.h"
#include "sim.h"
#include "star_field.h"

using namespace orvane;

namespace {

using Field = fixture::StarField;

Image flat_image(int w, int h, uint16_t value) {
    Image img;
    img.width = w;
    img.height = h;
    img.pixels.assign(static_cast<size_t>(w) * h, value);
    return img;
}

bool all_finite(const std::vector<Detection>& ds) {
    for (const Detection& d : ds)
        if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.flux) ||
            !std::isfinite(d.snr) || !std::isfinite(d.fwhm) || !std::isfinite(d.peak_snr))
            return false;
    return true;
}

const Detection* nearest(const std::vector<Detection>& ds, double x, double y, double within) {
    const Detection* best = nullptr;
    double bd = within;
    for (const Detection& d : ds) {
        const double r = std::hypot(d.x - x, d.y - y);
        if (r < bd) {
            bd = r;
            best = &d;
        }
    }
    return best;
}

}  // namespace

TEST(DetectionParams, ReadFromSettings) {
    const DetectionParams def = make_detection_params({});
    EXPECT_EQ(def.aperture_radius, 4);
    EXPECT_EQ(def.detect_sigma, 4.0);
    EXPECT_EQ(def.saturation, 60000.0);
    EXPECT_EQ(def.min_fwhm, 0.7);
    EXPECT_EQ(def.max_fit_rms, 0.2);
    EXPECT_TRUE(def.fit_local_background);
    EXPECT_EQ(def.reserved, 1);
    EXPECT_EQ(def.margin_left + def.margin_right + def.margin_top + def.margin_bottom, 0);
    EXPECT_EQ(def.gain, 1.0);
    EXPECT_TRUE(def.matched_filter);
    EXPECT_EQ(def.psf_beta, 0.0);
    EXPECT_TRUE(def.trail_detect);
    EXPECT_EQ(def.trail_max_len, 30.0);
    EXPECT_TRUE(def.trail_prescreen);
    EXPECT_EQ(def.trail_fit_iter, 60);
    EXPECT_EQ(def.trail_gate, 1.0);

    struct Case {
        const char* key;
        const char* value;
        double DetectionParams::*dfield;
        double expected;
    };
    const Case doubles[] = {
        {"detect_sigma", "2.5", &DetectionParams::detect_sigma, 2.5},
        {"detect_sigma", "-1", &DetectionParams::detect_sigma, 4.0},
        {"detect_sigma", "", &DetectionParams::detect_sigma, 4.0},
        {"saturation", "30000", &DetectionParams::saturation, 30000.0},
        {"saturation", "0", &DetectionParams::saturation, 60000.0},
        {"min_fwhm", "0", &DetectionParams::min_fwhm, 0.0},
        {"min_fwhm", "abc", &DetectionParams::min_fwhm, 0.0},
        {"plate_max_rms", "0.35", &DetectionParams::max_fit_rms, 0.35},
        {"gain", "1.6", &DetectionParams::gain, 1.6},
        {"gain", "-2", &DetectionParams::gain, 1.0},
        {"psf_beta", "1", &DetectionParams::psf_beta, 0.0},
        {"psf_beta", "2.5", &DetectionParams::psf_beta, 2.5},
        {"trail_max_len", "0", &DetectionParams::trail_max_len, 30.0},
        {"trail_gate", "-0.5", &DetectionParams::trail_gate, -0.5},
    };
    for (const Case& c : doubles) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(make_detection_params({{c.key, c.value}}).*c.dfield, c.expected);
    }
    EXPECT_EQ(make_detection_params({{"aperture_radius", "3.7"}}).aperture_radius, 3);
    EXPECT_EQ(make_detection_params({{"aperture_radius", "0"}}).aperture_radius, 1);
    EXPECT_EQ(make_detection_params({{"aperture_radius", "-7"}}).aperture_radius, 1);
    EXPECT_GE(make_detection_params({{"aperture_radius", "1e300"}}).aperture_radius, 1);
    EXPECT_EQ(make_detection_params({{"trail_fit_iter", "12.9"}}).trail_fit_iter, 12);
    EXPECT_EQ(make_detection_params({{"trail_fit_iter", "0"}}).trail_fit_iter, 60);
    EXPECT_FALSE(make_detection_params({{"background_mode", "0"}}).fit_local_background);
    EXPECT_FALSE(make_detection_params({{"matched_filter", "0"}}).matched_filter);
    EXPECT_FALSE(make_detection_params({{"trail_detect", "0"}}).trail_detect);
    EXPECT_FALSE(make_detection_params({{"trail_prescreen", "0"}}).trail_prescreen);
    EXPECT_TRUE(make_detection_params({{"matched_filter", "2"}}).matched_filter);
}

TEST(Background, BoxSizeFollowsTheLargerSide) {
    // A step of 100 ADU at x = 640. At x = 615 the 32-px mesh interpolates between two boxes
    // left of the step; the 64-px mesh already blends in the box beyond it (1/8 of the step).
    DetectionParams p;
    for (int w : {1500, 1501}) {
        Field f(w, 1000, 1000.0, 5.0, 3);
        for (int y = 0; y < 1000; ++y)
            for (int x = 640; x < w; ++x) f.v[static_cast<size_t>(y) * w + x] += 100.0;
        const BackgroundMap m = estimate_background(f.image(), p);
        ASSERT_EQ(m.level_plane().size(), static_cast<size_t>(w) * 1000);
        const double l = m.level_at(615, 500);
        if (w == 1500)
            EXPECT_NEAR(l, 1000.0, 1.0);
        else
            EXPECT_NEAR(l, 1012.5, 1.0);
        EXPECT_NEAR(m.noise_at(100, 500), 5.0, 0.3);
    }
    // Without the local background: one level and one noise for the whole image.
    p.fit_local_background = false;
    Field f(300, 200, 1000.0, 5.0, 4);
    for (int y = 0; y < 200; ++y)
        for (int x = 150; x < 300; ++x) f.v[static_cast<size_t>(y) * 300 + x] += 100.0;
    const BackgroundMap m = estimate_background(f.image(), p);
    const std::vector<float> level = m.level_plane(), noise = m.noise_plane();
    const auto [lo, hi] = std::minmax_element(level.begin(), level.end());
    EXPECT_EQ(*lo, *hi);
    const auto [nlo, nhi] = std::minmax_element(noise.begin(), noise.end());
    EXPECT_EQ(*nlo, *nhi);
}

TEST(Background, GlobalLevelAndNoiseOfAClippedField) {
    // One box for the whole image: stars and a bright block are clipped away, and the level
    // and noise come back as the simulated sky (the stars' faint wings stay in).
    DetectionParams p;
    p.fit_local_background = false;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const double level = 700.0, noise = 6.0 + seed;
        Field f(97 + seed, 64, level, noise, seed);
        for (int k = 0; k < 6; ++k) f.add_gaussian(10.0 + 14 * k, 20.0 + 5 * k, 8000.0 * seed, 1.3);
        for (int y = 40; y < 50; ++y)
            for (int x = 10; x < 30; ++x) f.at(x, y) += 900.0;
        const BackgroundMap m = estimate_background(f.image(), p);
        ASSERT_FALSE(m.empty());
        const std::vector<float> plane = m.level_plane();
        EXPECT_NEAR(plane[777], level, 0.6);
        EXPECT_NEAR(m.noise_plane()[1234], noise, 0.04 * noise);
        const auto [lo, hi] = std::minmax_element(plane.begin(), plane.end());
        EXPECT_EQ(*lo, *hi);
    }
}

TEST(Background, MedianFilterOnlyAboveEightBoxes) {
    DetectionParams p;
    // 4 x 2 boxes, one box raised by 500: kept as it is.
    Field a(128, 64, 1000.0, 5.0, 5);
    for (int y = 0; y < 32; ++y)
        for (int x = 32; x < 64; ++x) a.v[static_cast<size_t>(y) * 128 + x] += 500.0;
    const BackgroundMap ma = estimate_background(a.image(), p);
    EXPECT_GT(ma.level_at(47, 15), 1450.0);
    // 3 x 3 boxes, centre box raised: the 3x3 median removes it.
    Field b(96, 96, 1000.0, 5.0, 6);
    for (int y = 32; y < 64; ++y)
        for (int x = 32; x < 64; ++x) b.v[static_cast<size_t>(y) * 96 + x] += 500.0;
    const BackgroundMap mb = estimate_background(b.image(), p);
    EXPECT_NEAR(mb.level_at(47, 47), 1000.0, 2.0);
}

TEST(DetectPass, NoiseFactorIsTheFilteredNoiseOverTheNoise) {
    // The noise factor scales the threshold: the spread of the filtered image of pure noise
    // over the noise itself. Measured on white noise of 30 ADU (whole-ADU rounding adds
    // 0.005 %), away from the renormalised edges. The 1-2-1 kernel of the first pass gives
    // (1 + 4 + 1) / 4^2 = 6/16 exactly.
    const double noise = 30.0;
    const Image img = Field(400, 400, 1000.0, noise, 5).image();
    const DetectionParams p;
    const BackgroundMap bg = estimate_background(img, p);
    for (double width : {0.0, 1.0, 1.5, 2.5}) {
        SCOPED_TRACE(width);
        double factor = 0.0;
        std::vector<float> filtered;
        detect_pass(img, p, bg, width, &filtered, &factor);
        if (width == 0.0) {
            EXPECT_DOUBLE_EQ(factor, 6.0 / 16.0);
        }
        ASSERT_EQ(filtered.size(), img.pixels.size());
        double s = 0.0, s2 = 0.0;
        long n = 0;
        for (int y = 20; y < 380; ++y)
            for (int x = 20; x < 380; ++x) {
                const double v = filtered[static_cast<size_t>(y) * 400 + x];
                s += v;
                s2 += v * v;
                ++n;
            }
        const double spread = std::sqrt(s2 / n - (s / n) * (s / n));
        EXPECT_NEAR(spread / noise, factor, 0.04 * factor);
    }
    // An unbounded width is a flat kernel spanning the image: every pixel gets the mean.
    std::vector<float> filtered;
    double f = 0.0;
    detect_pass(img, p, bg, INFINITY, &filtered, &f);
    ASSERT_EQ(filtered.size(), img.pixels.size());
    double mean = 0.0;
    const std::vector<float> level = bg.level_plane();
    for (size_t i = 0; i < img.pixels.size(); ++i) mean += img.pixels[i] - double(level[i]);
    mean /= double(img.pixels.size());
    for (float v : filtered) ASSERT_NEAR(v, mean, 1e-3);
}

TEST(DetectPass, FilterRenormalisesAtTheEdges) {
    // A constant excess over a constant background filters to the same constant everywhere,
    // edges included, when the weights inside the image are renormalised.
    Image img = flat_image(40, 30, 1100);
    const BackgroundMap bg = BackgroundMap::uniform(40, 30, 1000.0, 1e6);  // nothing above
    std::vector<float> filtered;
    detect_pass(img, DetectionParams{}, bg, 2.0, &filtered, nullptr);
    ASSERT_EQ(filtered.size(), 1200u);
    for (float v : filtered) ASSERT_NEAR(v, 100.0f, 1e-3f);
}

TEST(DetectPass, RegionAndCandidateRules) {
    DetectionParams p;
    p.saturation = 5000;
    Field f(120, 80, 500.0, 10.0, 9);
    f.add_gaussian(60.0, 40.0, 20000.0, 1.4);   // reference star: found
    f.add_gaussian(4.0, 20.0, 20000.0, 1.4);    // 4 px from the left edge: inside the margin of 5
    f.add_gaussian(6.0, 60.0, 20000.0, 1.4);    // 6 px from the left edge: found
    f.add_gaussian(100.0, 20.0, 60000.0, 1.4);  // peak clipped at the saturation level: dropped
    // Two adjacent hot pixels (about 6 sigma): a 2-pixel region only.
    f.v[static_cast<size_t>(60) * 120 + 95] += 60.0;
    f.v[static_cast<size_t>(60) * 120 + 96] += 60.0;
    for (double& v : f.v) v = std::min(v, 5000.0);
    const Image img = f.image();
    const std::vector<Detection> ds = detect_pass(img, p, estimate_background(img, p), 0.0);
    EXPECT_NE(nearest(ds, 60.0, 40.0, 0.3), nullptr);
    EXPECT_NE(nearest(ds, 6.0, 60.0, 0.3), nullptr);
    EXPECT_EQ(nearest(ds, 4.0, 20.0, 3.0), nullptr);
    EXPECT_EQ(nearest(ds, 100.0, 20.0, 3.0), nullptr);
    EXPECT_EQ(nearest(ds, 95.5, 60.0, 3.0), nullptr);
    for (const Detection& d : ds) {
        EXPECT_GT(d.significance, p.detect_sigma);
        EXPECT_GT(d.flux, 0.0);
    }
    EXPECT_TRUE(all_finite(ds));

    // Extra margins move the edge.
    p.margin_left = 3;
    const std::vector<Detection> dm = detect_pass(img, p, estimate_background(img, p), 0.0);
    EXPECT_EQ(nearest(dm, 6.0, 60.0, 3.0), nullptr);
}

TEST(DetectPass, BlendsAndCloseMeasurements) {
    DetectionParams p;
    Field f(100, 60, 500.0, 8.0, 12);
    // Two stars 1.2 px apart measure as one source: only one detection survives.
    f.add_gaussian(30.0, 30.0, 30000.0, 1.5);
    f.add_gaussian(31.2, 30.0, 10000.0, 1.5);
    // Two stars 7 px apart are split into two detections by the 5x5 maxima.
    f.add_gaussian(62.0, 30.0, 30000.0, 1.5);
    f.add_gaussian(69.0, 30.0, 20000.0, 1.5);
    const Image img = f.image();
    const std::vector<Detection> ds = detect_pass(img, p, estimate_background(img, p), 0.0);
    int near_pair = 0;
    for (const Detection& d : ds)
        if (std::hypot(d.x - 30.6, d.y - 30.0) < 3.0) ++near_pair;
    EXPECT_EQ(near_pair, 1);
    EXPECT_NE(nearest(ds, 62.0, 30.0, 0.3), nullptr);
    EXPECT_NE(nearest(ds, 69.0, 30.0, 0.3), nullptr);
    for (size_t i = 1; i < ds.size(); ++i) EXPECT_GE(ds[i - 1].flux, ds[i].flux);
    for (size_t i = 0; i < ds.size(); ++i)
        for (size_t j = i + 1; j < ds.size(); ++j)
            EXPECT_GE(std::hypot(ds[i].x - ds[j].x, ds[i].y - ds[j].y), 1.5);
}

TEST(DetectFrame, BadImagesGiveSensibleLists) {
    std::vector<std::pair<const char*, Image>> cases;
    cases.push_back({"1x1", flat_image(1, 1, 1000)});
    cases.push_back({"7x7", Field(7, 7, 1000, 10, 1).image()});
    cases.push_back({"8x8", Field(8, 8, 1000, 10, 1).image()});
    cases.push_back({"all zero", flat_image(200, 150, 0)});
    cases.push_back({"all saturated", flat_image(200, 150, 65535)});
    cases.push_back({"single row", Field(2000, 1, 1000, 10, 2).image()});
    cases.push_back({"single column", Field(1, 2000, 1000, 10, 2).image()});
    Image short_buf = Field(64, 64, 1000, 10, 3).image();
    short_buf.pixels.resize(64 * 63);
    cases.push_back({"short buffer", short_buf});
    cases.push_back({"empty", Image{}});
    // Stars on a field whose sparse pixels are 0 (dead pixels) and with a block of zeros.
    Field holes(300, 200, 800.0, 12.0, 4);
    for (int k = 0; k < 12; ++k) holes.add_gaussian(30.0 + 20 * k, 40.0 + 10 * (k % 5), 30000.0, 1.5);
    std::mt19937 rng(1);
    for (double& v : holes.v)
        if (rng() % 3 == 0) v = 0.0;
    for (int y = 120; y < 200; ++y)
        for (int x = 0; x < 150; ++x) holes.v[static_cast<size_t>(y) * 300 + x] = 0.0;
    cases.push_back({"zero-holed", holes.image()});
    for (auto& [name, img] : cases) {
        SCOPED_TRACE(name);
        DeferredTrailInput hold;
        const std::vector<Detection> ds = detect_frame(img, DetectionParams{}, &hold);
        EXPECT_TRUE(all_finite(ds));
        const bool tiny = img.width <= 7 || img.height <= 7 ||
                          img.pixels.size() != size_t(img.width) * size_t(img.height);
        if (tiny || std::strcmp(name, "all zero") == 0 || std::strcmp(name, "all saturated") == 0) {
            EXPECT_TRUE(ds.empty());
        }
        for (const Detection& d : ds) {
            EXPECT_GE(d.x, 0.0);
            EXPECT_LE(d.x, img.width - 1.0);
            EXPECT_GE(d.y, 0.0);
            EXPECT_LE(d.y, img.height - 1.0);
        }
    }
}

TEST(DetectFrame, NanHeavyFloatFitsReadsAndDetects) {
    // A BITPIX -32 image, half of it NaN, as the FITS reader delivers it: NaN pixels become 0.
    const int w = 160, h = 120;
    Field f(w, h, 900.0, 10.0, 21);
    for (int k = 0; k < 8; ++k) f.add_gaussian(25.0 + 15 * k, 30.0 + 8 * (k % 3), 25000.0, 1.5);
    std::vector<double> values = f.v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (y >= 70 || (x + y) % 4 == 0) values[static_cast<size_t>(y) * w + x] = kNaN;
    const Image img = read_fits(fixture::bytes(fixture::image(-32, w, h, values)), false);
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    EXPECT_EQ(img.pixels[static_cast<size_t>(80) * w + 3], 0);
    const std::vector<Detection> ds = detect_frame(img, DetectionParams{});
    EXPECT_TRUE(all_finite(ds));
    for (const Detection& d : ds) {
        EXPECT_GE(d.x, 0.0);
        EXPECT_LE(d.y, h - 1.0);
    }
    // The stars lie above the NaN rows but every fourth pixel of them reads 0: most are
    // still found where they are.
    int found = 0;
    for (int k = 0; k < 8; ++k) found += nearest(ds, 25.0 + 15 * k, 30.0 + 8 * (k % 3), 1.0) ? 1 : 0;
    EXPECT_GE(found, 4);
}

TEST(DetectFrame, MatchedFilterFillsTheDeferredHolder) {
    Field f(400, 300, 600.0, 10.0, 31);
    std::mt19937 rng(2);
    for (int k = 0; k < 30; ++k)
        f.add_gaussian(20.0 + (rng() % 360), 20.0 + (rng() % 260), 20000.0 + 1000.0 * k, 1.7);
    const Image img = f.image();

    DetectionParams p;
    DeferredTrailInput hold;
    double elapsed = -1.0;
    const std::vector<Detection> ds = detect_frame(img, p, &hold, &elapsed);
    EXPECT_GE(ds.size(), 25u);
    ASSERT_TRUE(hold.filled);
    EXPECT_EQ(hold.filtered.size(), img.pixels.size());
    EXPECT_EQ(hold.mesh.width, img.width);  // the background as its mesh, no planes
    EXPECT_EQ(hold.mesh.height, img.height);
    EXPECT_TRUE(hold.background.empty());
    EXPECT_TRUE(hold.noise.empty());
    EXPECT_NEAR(hold.sigma, 1.7, 0.15);  // the stars' width
    EXPECT_GT(hold.noise_factor, 0.0);
    EXPECT_LT(hold.noise_factor, 0.375);
    EXPECT_GT(elapsed, 0.0);
    EXPECT_NEAR(hold.mesh.level_at(200, 150), 600.0, 3.0);

    // No holder filled with trail detection or the matched filter off, or too few stars.
    DetectionParams no_trail = p;
    no_trail.trail_detect = false;
    DeferredTrailInput h2;
    detect_frame(img, no_trail, &h2);
    EXPECT_FALSE(h2.filled);
    DetectionParams no_mf = p;
    no_mf.matched_filter = false;
    DeferredTrailInput h3;
    double e3 = -1.0;
    detect_frame(img, no_mf, &h3, &e3);
    EXPECT_FALSE(h3.filled);
    EXPECT_EQ(e3, -1.0);
    Field few(400, 300, 600.0, 10.0, 32);
    for (int k = 0; k < 4; ++k) few.add_gaussian(50.0 + 80 * k, 150.0, 30000.0, 1.7);
    DeferredTrailInput h4;
    EXPECT_EQ(detect_frame(few.image(), p, &h4).size(), 4u);
    EXPECT_FALSE(h4.filled);
    // Undersampled stars (FWHM about 1.2 px): the matched filter would be narrower than 0.6 px.
    Field sharp(400, 300, 600.0, 10.0, 33);
    for (int k = 0; k < 20; ++k) sharp.add_gaussian(30.0 + 17 * k, 40.0 + 11 * (k % 20), 20000.0, 0.45);
    DeferredTrailInput h5;
    double e5 = -1.0;
    EXPECT_GE(detect_frame(sharp.image(), p, &h5, &e5).size(), 15u);
    EXPECT_FALSE(h5.filled);
    EXPECT_EQ(e5, -1.0);
}

TEST(DetectFrame, PiecesOfABrightStarAreNotSources) {
    // A bright star with extended wings, clipped flat at 13000 ADU below the saturation
    // setting (as on a photographic plate): its flat top and its wings break into several
    // peaks above the threshold, but it is one source. A fainter star in its wings stands
    // out of them and stays a source of its own; so does each of a close pair of stars.
    Field f(240, 200, 1000.0, 0.0, 3);
    f.add_moffat(120.3, 100.6, 3e6, 3.5, 2.5);
    f.add_gaussian(134.0, 108.0, 20000.0, 1.5);  // in the wings, 16 px from the bright star
    f.add_gaussian(40.0, 150.0, 60000.0, 1.5);   // a close pair, 7 px apart
    f.add_gaussian(47.0, 150.0, 30000.0, 1.5);
    for (const double xy : {30.0, 60.0, 180.0, 210.0})
        f.add_gaussian(xy + 0.3, 240.0 - xy + 0.2 - 40.0, 40000.0, 1.5);
    for (unsigned seed : {5u, 6u, 7u}) {
        SCOPED_TRACE(seed);
        Field g = f;
        g.add_noise(1.5, 5.0, seed);
        for (double& v : g.v) v = std::min(v, 13000.0);
        const std::vector<Detection> ds = detect_frame(g.image(), DetectionParams{});
        int in_star = 0;
        for (const Detection& d : ds) in_star += std::hypot(d.x - 120.3, d.y - 100.6) < 12.0;
        EXPECT_EQ(in_star, 1);
        EXPECT_NE(nearest(ds, 120.3, 100.6, 1.0), nullptr);
        EXPECT_NE(nearest(ds, 134.0, 108.0, 0.3), nullptr);
        EXPECT_NE(nearest(ds, 40.0, 150.0, 0.3), nullptr);
        EXPECT_NE(nearest(ds, 47.0, 150.0, 0.3), nullptr);
    }
}

TEST(DetectFrame, SkySubtractedFloatImageMatchesTheImageWithItsSky) {
    // The same simulated exposure as the camera wrote it (16-bit, sky and bias in) and as a
    // calibrated float image with its sky subtracted, so that half of the sky is below 0.
    sim::Scenario sc;
    sc.width = 600;
    sc.height = 400;
    sc.frames = 1;
    sc.star_density = 6.0;
    sc.seed = 23;
    const sim::SimFrame f = sim::simulate(sc).frames[0];
    const double sky = sc.sky_adu + sc.bias_adu;
    std::vector<double> raw(f.pixels.begin(), f.pixels.end()), subtracted;
    for (double v : raw) subtracted.push_back(v - sky);
    const Image with_sky =
        read_fits(fixture::bytes(fixture::image(-32, f.width, f.height, raw)), false);
    const Image calibrated =
        read_fits(fixture::bytes(fixture::image(-32, f.width, f.height, subtracted)), false);
    EXPECT_EQ(with_sky.pedestal, 0.0);
    // About 3.1 sigma of the sky noise lifts all but 0.1 % of the sky above 0.
    const double noise = std::sqrt(sc.sky_adu / sc.gain + std::pow(sc.read_noise_e / sc.gain, 2));
    EXPECT_NEAR(calibrated.pedestal, 3.1 * noise, 0.5 * noise);

    const DetectionParams p;
    const std::vector<Detection> a = detect_frame(with_sky, p);
    const std::vector<Detection> b = detect_frame(calibrated, p);
    ASSERT_GT(a.size(), 100u);
    EXPECT_NEAR(double(b.size()), double(a.size()), 0.02 * a.size());
    size_t same = 0;
    for (const Detection& d : b) {
        const Detection* m = nearest(a, d.x, d.y, 0.05);
        if (m && std::fabs(m->flux - d.flux) < 1e-6 * std::fabs(d.flux) + 1.0) ++same;
    }
    EXPECT_GT(same, 0.98 * b.size());
}

TEST(PixelValues, PedestalOnlyForASubtractedSky) {
    std::mt19937 rng(4);
    std::normal_distribution<double> sky(0.0, 20.0);
    const struct {
        const char* name;
        std::vector<double> values;
        double expected, tolerance;
    } cases[] = {
        {"raw frame with a few cold pixels", [] {
             std::vector<double> v(10000, 1000.0);
             for (int i = 0; i < 100; ++i) v[static_cast<size_t>(i) * 97] = -5.0;
             return v;
         }(), 0.0, 0.0},
        {"tiny image, one negative", {-5, 0, 1234, 32767}, 0.0, 0.0},
        {"subtracted sky of sigma 20", [&] {
             std::vector<double> v(100000);
             for (double& x : v) x = sky(rng);
             return v;
         }(), 62.0, 3.0},
        {"NaN pixels do not count", [&] {
             std::vector<double> v(100000, kNaN);
             for (size_t i = 0; i < v.size(); i += 2) v[i] = sky(rng);
             return v;
         }(), 62.0, 3.0},
        {"far below the range", std::vector<double>(1000, -1e9), 32768.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double ped = pedestal_for(c.values.size(), [&](size_t i) { return c.values[i]; });
        EXPECT_NEAR(ped, c.expected, c.tolerance);
        EXPECT_EQ(ped, std::floor(ped));
    }
}

// ----- Accuracy against simulated truth ------------------------------------------------------

namespace {

struct TruthStats {
    std::vector<int> found, total;  // per true-SNR bin
    double spurious_per_mpx = 0.0;
    std::vector<double> crlb_ratio;  // RMS of position error / CRLB, per bin
    std::vector<int> crlb_n;
    std::vector<double> flux_ratio;  // median measured / expected aperture flux, per bin
    std::vector<double> flux_pull;   // RMS of (measured - expected) / (flux / snr), per bin
};

// SNR bins: [3,5) [5,7) [7,10) [10,20) [20,50) [50,inf)
const double kBins[] = {3, 5, 7, 10, 20, 50, 1e300};
constexpr int kNBins = 6;

int bin_of(double snr) {
    for (int b = 0; b < kNBins; ++b)
        if (snr >= kBins[b] && snr < kBins[b + 1]) return b;
    return -1;
}

TruthStats measure_against_truth(const sim::Scenario& sc) {
    const sim::DataSet ds = sim::simulate(sc);
    const DetectionParams p;
    const double g = sc.gain;
    const double sigma = sc.fwhm_px() / kFwhmPerSigma;
    const double vpix = sc.sky_adu / g + (sc.read_noise_e / g) * (sc.read_noise_e / g);
    const double R = p.aperture_radius;

    TruthStats st;
    st.found.assign(kNBins, 0);
    st.total.assign(kNBins, 0);
    std::vector<std::vector<double>> err2(kNBins), ratio(kNBins), pull2(kNBins);
    long spurious = 0;
    double mpx = 0.0;
    for (const sim::SimFrame& f : ds.frames) {
        Image img;
        img.width = f.width;
        img.height = f.height;
        img.pixels = f.pixels;
        const std::vector<Detection> dets = detect_frame(img, p);
        EXPECT_TRUE(all_finite(dets));
        mpx += f.width * double(f.height) / 1e6;
        for (const Detection& d : dets) {
            bool real = false;
            for (const sim::SourceTruth& s : f.stars)
                if (std::hypot(s.x - d.x, s.y - d.y) < 3.0) {
                    real = true;
                    break;
                }
            if (!real) ++spurious;
        }
        for (const sim::SourceTruth& s : f.stars) {
            if (s.saturated || s.x < 12 || s.y < 12 || s.x > f.width - 13 || s.y > f.height - 13)
                continue;
            // Isolated: no other star brighter than 2 % of this one within 4 FWHM.
            bool isolated = true;
            for (const sim::SourceTruth& o : f.stars) {
                if (&o == &s) continue;
                if (o.flux > 0.02 * s.flux && std::hypot(o.x - s.x, o.y - s.y) < 4.0 * sc.fwhm_px()) {
                    isolated = false;
                    break;
                }
            }
            if (!isolated) continue;
            // Expected aperture flux: the pixel-integrated star inside the sub-sampled aperture.
            const double k = 1.0 / (sigma * std::sqrt(2.0));
            double fa = 0.0;
            for (int j = int(s.y) - 6; j <= int(s.y) + 6; ++j)
                for (int i = int(s.x) - 6; i <= int(s.x) + 6; ++i) {
                    int in = 0;
                    for (int b = 0; b < 5; ++b)
                        for (int a = 0; a < 5; ++a)
                            if (std::pow(i - 0.4 + 0.2 * a - s.x, 2) + std::pow(j - 0.4 + 0.2 * b - s.y, 2) <= R * R) ++in;
                    fa += in / 25.0 * s.flux *
                          0.5 * (std::erf((i + 0.5 - s.x) * k) - std::erf((i - 0.5 - s.x) * k)) *
                          0.5 * (std::erf((j + 0.5 - s.y) * k) - std::erf((j - 0.5 - s.y) * k));
                }
            const double snr = fa / std::sqrt(fa / g + kPi * R * R * vpix);
            const int b = bin_of(snr);
            if (b < 0) continue;
            ++st.total[b];
            const Detection* d = nearest(dets, s.x, s.y, 1.5);
            if (!d) continue;
            ++st.found[b];
            // Cramer-Rao bound of x for the pixel-integrated Gaussian on this background.
            double info = 0.0;
            for (int j = int(s.y) - 12; j <= int(s.y) + 12; ++j)
                for (int i = int(s.x) - 12; i <= int(s.x) + 12; ++i) {
                    const double ex = 0.5 * (std::erf((i + 0.5 - s.x) * k) - std::erf((i - 0.5 - s.x) * k));
                    const double ey = 0.5 * (std::erf((j + 0.5 - s.y) * k) - std::erf((j - 0.5 - s.y) * k));
                    const double dex = (std::exp(-std::pow((i - 0.5 - s.x) * k, 2)) -
                                        std::exp(-std::pow((i + 0.5 - s.x) * k, 2))) *
                                       k / std::sqrt(kPi);
                    const double mu = s.flux * ex * ey;
                    const double dmu = s.flux * dex * ey;
                    info += dmu * dmu / (mu / g + vpix);
                }
            const double crlb = 1.0 / std::sqrt(info);
            if (d->fitted) {
                err2[b].push_back(std::pow((d->x - s.x) / crlb, 2));
                err2[b].push_back(std::pow((d->y - s.y) / crlb, 2));
            }
            ratio[b].push_back(d->flux / fa);
            if (d->snr > 0) pull2[b].push_back(std::pow((d->flux - fa) / (d->flux / d->snr), 2));
        }
    }
    st.spurious_per_mpx = spurious / mpx;
    for (int b = 0; b < kNBins; ++b) {
        double m = 0;
        for (double e : err2[b]) m += e;
        st.crlb_ratio.push_back(err2[b].empty() ? kNaN : std::sqrt(m / err2[b].size()));
        st.crlb_n.push_back(static_cast<int>(err2[b].size() / 2));
        st.flux_ratio.push_back(median_of(ratio[b]));
        double q = 0;
        for (double e : pull2[b]) q += e;
        st.flux_pull.push_back(pull2[b].empty() ? kNaN : std::sqrt(q / pull2[b].size()));
    }
    return st;
}

}  // namespace

TEST(DetectAccuracy, AgainstSimulatedTruth) {
    sim::Scenario sc;
    sc.width = 1000;
    sc.height = 800;
    sc.frames = 2;
    sc.star_density = 6.0;
    sc.star_bright_mag = 12.5;
    sc.star_faint_mag = 20.5;
    sc.seed = 17;
    const TruthStats st = measure_against_truth(sc);
    for (int b = 0; b < kNBins; ++b) {
        std::printf("snr [%g,%g): %d/%d found, centroid/CRLB %.2f (%d), flux ratio %.3f, pull %.2f\n",
                    kBins[b], kBins[b + 1], st.found[b], st.total[b], st.crlb_ratio[b],
                    st.crlb_n[b], st.flux_ratio[b], st.flux_pull[b]);
    }
    std::printf("spurious per Mpx: %.2f\n", st.spurious_per_mpx);
    int found = 0, total = 0;
    for (int b = 3; b < kNBins; ++b) {
        found += st.found[b];
        total += st.total[b];
    }
    ASSERT_GT(total, 50);
    EXPECT_GT(found, 0.95 * total);  // completeness above SNR 10
    EXPECT_LT(st.spurious_per_mpx, 10.0);
    for (int b = 4; b < kNBins; ++b) {
        if (st.crlb_n[b] < 10) continue;
        EXPECT_LT(st.crlb_ratio[b], 1.5) << "bin " << b;
        EXPECT_NEAR(st.flux_ratio[b], 1.0, 0.03) << "bin " << b;
        EXPECT_GT(st.flux_pull[b], 0.6) << "bin " << b;
        EXPECT_LT(st.flux_pull[b], 1.5) << "bin " << b;
    }
}

// A faint source is one detection: its brightest pixel, mostly a noise spike a few pixels
// from the top of its filtered light, and that top must not become two candidates each
// measured within half their distance (split sources land pixels from the truth).
TEST(DetectAccuracy, FaintSourcesAreNotSplit) {
    sim::Scenario sc;
    sc.width = 1000;
    sc.height = 800;
    sc.frames = 2;
    sc.psf = "moffat";
    sc.moffat_beta = 3.0;
    sc.sky_adu = 550.0;
    sc.star_density = 6.0;
    sc.star_bright_mag = 16.0;
    sc.star_faint_mag = 20.5;
    sc.seed = 29;
    const sim::DataSet ds = sim::simulate(sc);
    const double fwhm = sc.fwhm_px();
    int isolated = 0, split = 0;
    for (const sim::SimFrame& f : ds.frames) {
        Image img;
        img.width = f.width;
        img.height = f.height;
        img.pixels = f.pixels;
        const std::vector<Detection> dets = detect_frame(img, DetectionParams{});
        for (const sim::SourceTruth& s : f.stars) {
            if (s.mag < 19.0 || s.x < 12 || s.y < 12 || s.x > f.width - 13 || s.y > f.height - 13) continue;
            bool alone = true;
            for (const sim::SourceTruth& o : f.stars)
                if (&o != &s && o.flux > 0.02 * s.flux && std::hypot(o.x - s.x, o.y - s.y) < 4.0 * fwhm) alone = false;
            if (!alone) continue;
            int near = 0;
            for (const Detection& d : dets) near += std::hypot(d.x - s.x, d.y - s.y) < 1.5 * fwhm ? 1 : 0;
            ++isolated;
            split += near > 1 ? 1 : 0;
        }
    }
    ASSERT_GT(isolated, 200);
    EXPECT_LE(split, isolated / 100);
}
