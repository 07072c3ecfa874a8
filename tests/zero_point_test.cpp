// Photometric zero point, colour slope, seeing and plate quality against simulated truth.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "astrometry/plate.h"
#include "astrometry/zero_point.h"
#include "plate_fixture.h"

using namespace orvane;

namespace {

// A solved frame with n used reference pairs: star magnitudes 12..17, colours spread by
// `spread` about 0.82 (the first `coloured` stars only), fluxes from zp + slope * c plus
// `noise` mag of scatter.
struct Calib {
    Frame frame;
    RefCatalog cat;
};

Calib make_calib(int n, double zp, double slope, double spread, int coloured, double noise, unsigned seed = 3) {
    Calib c;
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    c.frame.plate.xi_terms = {0, 1.5, 0};
    c.frame.plate.eta_terms = {0, 0, 1.5};
    for (int i = 0; i < n; ++i) {
        const double mag = 12.0 + 5.0 * i / n;
        const double color = 0.82 + spread * std::clamp(g(rng), -2.5, 2.5);
        c.cat.ra.push_back(10.0);
        c.cat.dec.push_back(10.0);
        c.cat.mag.push_back(mag);
        c.cat.color.push_back(i < coloured ? color : kNaN);
        Detection d;
        const double cc = i < coloured ? color - 0.82 : 0.0;
        d.flux = std::pow(10.0, 0.4 * (zp + slope * cc - mag + noise * g(rng)));
        d.peak = 1000.0;
        d.fwhm = 2.0 + 0.1 * (i % 3);
        c.frame.detections.push_back(d);
        c.frame.plate.matched_detections.push_back(i);
        c.frame.plate.matched_stars.push_back(i);
        c.frame.plate.match_used.push_back(true);
    }
    return c;
}

}  // namespace

TEST(ZeroPoint, RobustLevelWithoutColours) {
    Calib c = make_calib(40, 24.3, 0.0, 0.0, 0, 0.02);
    // One badly blended star, one unused pair, one saturated star and one without flux.
    c.frame.detections[5].flux *= 3.0;
    c.frame.plate.match_used[6] = false;
    c.frame.detections[6].flux *= 5.0;
    c.frame.detections[7].peak = 60000.0;
    c.frame.detections[7].flux *= 5.0;
    c.frame.detections[8].flux = -1.0;
    c.cat.color.clear();
    fit_zero_point(c.frame, c.cat, 60000.0);
    const PlateSolution& p = c.frame.plate;
    EXPECT_NEAR(p.zero_point, 24.3, 0.01);
    EXPECT_NEAR(p.zero_point_sigma, 0.02, 0.008);
    EXPECT_EQ(p.zero_point_sigma2, p.zero_point_sigma);
    EXPECT_EQ(p.nphot, 36);  // 40 less the unused, saturated, fluxless and clipped ones
    EXPECT_EQ(p.color_term, 0.0);
}

TEST(ZeroPoint, ColourSlopeOnlyWithEnoughSpreadColours) {
    struct Case {
        int n, coloured;
        double spread;
        bool slope;
    } cases[] = {
        {30, 30, 0.5, true},    // well spread colours: slope and intercept at BP-RP = 0.82
        {12, 12, 0.5, true},    // twelve stars suffice
        {30, 9, 0.5, false},    // nine usable colours
        {30, 30, 0.05, false},  // colours within about 0.15 mag
    };
    for (const Case& k : cases) {
        Calib c = make_calib(k.n, 25.0, 0.15, k.spread, k.coloured, 0.01, 9);
        fit_zero_point(c.frame, c.cat, 60000.0);
        const PlateSolution& p = c.frame.plate;
        if (k.slope) {
            EXPECT_NEAR(p.color_term, 0.15, 0.02) << k.n;
            EXPECT_NEAR(p.zero_point, 25.0, 0.01) << k.n;
            EXPECT_LT(p.zero_point_sigma, 0.03) << k.n;
        } else {
            EXPECT_EQ(p.color_term, 0.0) << k.n;
        }
        // The count is that of the clipped level.
        EXPECT_LE(p.nphot, k.n);
        EXPECT_GE(p.nphot, k.n * 2 / 3);
    }
}

TEST(ZeroPoint, NoSampleLeavesFieldsUntouched) {
    Calib c = make_calib(10, 25.0, 0.0, 0.0, 0, 0.0);
    for (Detection& d : c.frame.detections) d.peak = 70000.0;
    c.frame.plate.zero_point = 12.5;
    fit_zero_point(c.frame, c.cat, 60000.0);
    EXPECT_EQ(c.frame.plate.zero_point, 12.5);
    EXPECT_EQ(c.frame.plate.nphot, 0);
}

TEST(ZeroPoint, CalibratesAFittedPlate) {
    // End to end on a simulated field: plate fit, then zero point and colour slope.
    synth::FieldSpec spec;
    spec.zero_point = 26.0;
    spec.bright_mag = 12.0;
    spec.zp_color_slope = -0.12;
    synth::Field f = synth::make_field(spec, synth::TruePlate{});
    PlateFitConfig cfg;
    cfg.field_ra = f.truth.ra0;
    cfg.field_dec = f.truth.dec0;
    cfg.scale_x = cfg.scale_y = f.truth.scale;
    cfg.gain = spec.gain;
    ASSERT_TRUE(fit_plate(f.frame, synth::true_linear(f.truth), synth::project(f.cat, cfg.field_ra, cfg.field_dec),
                          f.cat, cfg));
    fit_zero_point(f.frame, f.cat, cfg.saturation);
    EXPECT_NEAR(f.frame.plate.zero_point, 26.0, 0.01);
    EXPECT_NEAR(f.frame.plate.color_term, -0.12, 0.01);
    EXPECT_GT(f.frame.plate.nphot, 100);
    // Seeing: every star has FWHM 3 px at 1.2"/px.
    EXPECT_NEAR(frame_seeing(f.frame), 3.0 * f.truth.scale, 1e-3);
}

TEST(PlateQuality, WordsFromStarCountAndRms) {
    struct Case {
        int nref;
        double rms_ra, rms_dec;
        const char* word;
    } cases[] = {{5, 0.1, 0.1, "few stars"}, {6, 0.24, 0.20, "excellent"}, {6, 0.26, 0.26, "good"},
                 {40, 0.59, 0.6, "good"},    {40, 0.6, 0.6, "poor"},         {40, kNaN, kNaN, "poor"}};
    for (const Case& c : cases) {
        Frame f;
        f.plate.nref = c.nref;
        f.plate.rms_ra = c.rms_ra;
        f.plate.rms_dec = c.rms_dec;
        EXPECT_EQ(plate_quality(f), c.word) << c.nref << " " << c.rms_ra;
    }
}

TEST(Seeing, MedianOfUsedStarsInArcsec) {
    Calib c = make_calib(9, 25.0, 0.0, 0.0, 0, 0.0);  // FWHM 2.0, 2.1, 2.2, ... at 1.5"/px
    c.frame.plate.match_used[2] = false;
    c.frame.plate.match_used[5] = false;
    c.frame.plate.match_used[8] = false;  // the 2.2 px stars are out
    c.frame.plate.match_used[1] = false;  // 2.0, 2.0, 2.0, 2.1, 2.1 left
    EXPECT_NEAR(frame_seeing(c.frame), 2.0 * 1.5, 1e-12);
    Frame empty;
    EXPECT_EQ(frame_seeing(empty), 0.0);
}
