// Robust statistics and the measurement of single sources (background annulus, centroid,
// PSF fit, aperture photometry, manual measurement) on small rendered stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "detect/detect_internal.h"
#include "session/constants.h"
#include "star_field.h"

using namespace orvane;

using Stamp = fixture::StarField;

TEST(RobustStats, MedianOfOddEvenAndEmpty) {
    std::vector<double> odd{5, 1, 4, 2, 3};
    EXPECT_EQ(median_of(odd), 3.0);
    EXPECT_EQ(median_of(std::vector<double>{4, 1, 3, 2}), 2.5);
    EXPECT_EQ(median_of(std::vector<double>{7}), 7.0);
    EXPECT_TRUE(std::isnan(median_of(std::vector<double>{})));
}

TEST(RobustStats, RobustSigmaIsScaledMad) {
    // Median 3, absolute deviations 2 1 0 1 97 -> MAD 1.
    EXPECT_DOUBLE_EQ(robust_sigma({1, 2, 3, 4, 100}), 1.4826);
    // Large normal sample: close to the true sigma.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> n(10.0, 2.0);
    std::vector<double> v(20000);
    for (double& x : v) x = n(rng);
    EXPECT_NEAR(robust_sigma(v), 2.0, 0.05);
}

TEST(RobustStats, SigmaClipCases) {
    const ClipResult empty = sigma_clip({}, 3.0, 10);
    EXPECT_TRUE(std::isnan(empty.center));
    EXPECT_EQ(empty.sigma, 0.0);
    EXPECT_EQ(empty.count, 0);

    const ClipResult one = sigma_clip({42.0}, 3.0, 10);
    EXPECT_EQ(one.center, 42.0);
    EXPECT_EQ(one.sigma, 0.0);
    EXPECT_EQ(one.count, 1);

    // Zero MAD stops at once: every value survives and the sigma is the sample deviation.
    const ClipResult flat = sigma_clip({5, 5, 5, 5, 5, 9}, 3.0, 10);
    EXPECT_EQ(flat.count, 6);
    EXPECT_EQ(flat.center, 5.0);
    EXPECT_NEAR(flat.sigma, std::sqrt(16.0 / 5.0), 1e-12);

    // Normal sample with gross outliers: the outliers go, centre and sigma come back.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> n(1000.0, 10.0);
    std::vector<double> v(5000);
    for (double& x : v) x = n(rng);
    for (int i = 0; i < 100; ++i) v.push_back(5000.0 + i);
    const ClipResult c = sigma_clip(v, 3.0, 10);
    EXPECT_NEAR(c.center, 1000.0, 0.5);
    EXPECT_NEAR(c.sigma, 10.0, 0.5);
    EXPECT_LE(c.count, 5000);
    EXPECT_GT(c.count, 4900);
}

TEST(RobustStats, SixteenBitClipMatchesSigmaClip) {
    // The fast path over 16-bit values gives what sigma_clip gives on the same values, over
    // a narrow range (histogram) and a wide one (sorted).
    std::mt19937_64 rng(9);
    for (size_t n : {1, 2, 3, 16, 17, 300, 511, 512, 4096, 4097}) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind);
            std::normal_distribution<double> g(1000.0, kind == 2 ? 0.3 : 15.0);
            std::vector<uint16_t> v(n);
            for (uint16_t& x : v) {
                x = static_cast<uint16_t>(std::clamp(std::lround(g(rng)), 0L, 65535L));
                if (kind == 1 && rng() % 10 == 0) x = static_cast<uint16_t>(rng() % 65536);
            }
            const ClipResult a = sigma_clip(std::vector<double>(v.begin(), v.end()), 3.0, 10);
            detail::ClipScratch scratch;
            const ClipResult b = detail::sigma_clip_u16(v, 3.0, 10, scratch);
            EXPECT_EQ(a.count, b.count);
            EXPECT_EQ(a.center, b.center);
            EXPECT_NEAR(a.sigma, b.sigma, 1e-9 * (1.0 + a.sigma));
        }
    }
}

TEST(MeasureSource, FailsWithoutAnnulusOrWeightOrPeak) {
    DetectionParams p;  // R = 4
    Detection d;
    // 9x9 image: the annulus 7..12 px from the centre holds no pixel.
    Stamp small(9, 9, 100.0);
    small.add_gaussian(4, 4, 5000, 1.2);
    EXPECT_FALSE(measure_source(small.image(), 4, 4, p, 4.0, d));
    // Flat patch: no positive centroid weight.
    Stamp flat(41, 41, 100.0);
    EXPECT_FALSE(measure_source(flat.image(), 20, 20, p, 4.0, d));
    // Start pixel below the background (a dark dip next to a star) fails at the amplitude.
    Stamp dip(41, 41, 100.0);
    dip.add_gaussian(21, 20, 5000, 1.2);
    dip.at(20, 20) = 50.0;
    EXPECT_FALSE(measure_source(dip.image(), 20, 20, p, 4.0, d));
    // Outside the image, or no usable centroid radius.
    Stamp star(41, 41, 100.0);
    star.add_gaussian(20, 20, 5000, 1.2);
    EXPECT_TRUE(measure_source(star.image(), 20, 20, p, 4.0, d));
    for (double b : {double(NAN), -double(INFINITY), -3e9, -1.0})
        EXPECT_FALSE(measure_source(star.image(), 20, 20, p, b, d)) << b;
    EXPECT_FALSE(measure_source(flat.image(), -1, 3, p, 4.0, d));
    EXPECT_FALSE(measure_source(flat.image(), 41, 3, p, 4.0, d));
}

TEST(MeasureSource, IsolatedStarsFitCloseToTruth) {
    struct Case {
        double sigma_px;
        double beta;  // 0: Gaussian
        double x0, y0;
    };
    const Case cases[] = {{1.5, 0.0, 30.3, 29.8}, {1.0, 0.0, 30.5, 30.5},
                          {2.2, 0.0, 29.9, 30.1}, {1.5, 2.5, 30.2, 30.35}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sigma " << c.sigma_px << " beta " << c.beta);
        Stamp s(61, 61, 500.0);
        const double fwhm = c.sigma_px * kFwhmPerSigma;
        if (c.beta > 1.0)
            s.add_moffat(c.x0, c.y0, 40000.0, fwhm, c.beta);
        else
            s.add_gaussian(c.x0, c.y0, 40000.0, c.sigma_px);
        s.add_noise(1.5, 3.0, 11);
        DetectionParams p;
        p.psf_beta = c.beta;
        p.gain = 1.5;
        p.aperture_radius = 6;
        Detection d;
        const int px = static_cast<int>(std::lround(c.x0)), py = static_cast<int>(std::lround(c.y0));
        ASSERT_TRUE(measure_source(s.image(), px, py, p, 1e9, d));
        EXPECT_TRUE(d.fitted);
        EXPECT_NEAR(d.x, c.x0, 0.03);
        EXPECT_NEAR(d.y, c.y0, 0.03);
        EXPECT_NEAR(d.fwhm, fwhm, 0.06 * fwhm);
        // Moffat wings reach into the background annulus.
        EXPECT_NEAR(d.background, 500.0, c.beta > 1.0 ? 4.0 : 1.0);
        EXPECT_NEAR(d.background_sigma, std::sqrt(500.0 / 1.5 + 9.0), 2.0);
        EXPECT_LT(d.fit_rms, 0.05);
        EXPECT_EQ(d.px, px);
        EXPECT_EQ(d.py, py);
        // A radius-6 aperture holds nearly all of a compact Gaussian; Moffat wings lose more.
        const double expected = c.beta > 1.0 ? 0.85 : 0.99;
        EXPECT_NEAR(d.flux / 40000.0, expected, 0.05);
        EXPECT_GT(d.snr, 100.0);
        EXPECT_TRUE(std::isfinite(d.peak_snr));
    }
}

TEST(MeasureSource, ApertureFractionsOnPixelCentre) {
    // R = 1 on an exact pixel centre: the pixel counts 25/25, side neighbours 11/25, diagonal
    // neighbours 3/25; a flat background and a symmetric 3x3 excess make the flux exact.
    Stamp s(31, 31, 1000.0);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) s.at(15 + dx, 15 + dy) += (dx == 0 && dy == 0) ? 300 : 100;
    DetectionParams p;
    p.aperture_radius = 1;
    p.gain = 2.0;
    Detection d;
    ASSERT_TRUE(measure_source(s.image(), 15, 15, p, 2.0, d));
    EXPECT_NEAR(d.x, 15.0, 1e-9);
    EXPECT_NEAR(d.y, 15.0, 1e-9);
    EXPECT_NEAR(d.flux, 524.0, 1e-6);  // 300 + 100 x (4 x 11 + 4 x 3) / 25
    // Flat annulus 4...9 px (208 pixels), sigma 1 after the clip's fallback; the aperture
    // holds n = 1 + 4 x 11/25 + 4 x 3/25 = 3.24 pixels. Worked by hand:
    // snr = 524 / sqrt((3.24 / 208 + 1) x 3.24 x 1^2 + 524 / 2) = 32.17144.
    EXPECT_EQ(d.background_sigma, 1.0);
    EXPECT_NEAR(d.snr, 32.17144, 1e-5);
}

TEST(MeasureSource, BrighterNeighbourInFitBoxFallsBackToCentroid) {
    // A faint star with a much brighter one 3 px away: with the centroid radius limited to
    // 2 px the fit box still sees the bright star and the fitted centre runs off.
    Stamp s(61, 61, 300.0);
    s.add_gaussian(30.0, 30.0, 3000.0, 1.0);
    s.add_gaussian(33.0, 30.0, 200000.0, 1.0);
    DetectionParams p;
    p.saturation = 65536;
    Detection d;
    ASSERT_TRUE(measure_source(s.image(), 30, 30, p, 2.0, d));
    EXPECT_FALSE(d.fitted);
    EXPECT_EQ(d.fit_rms, 1.0);
    EXPECT_LT(std::fabs(d.x - 30.0), 2.0);
}

TEST(MeasureSource, FlatToppedStarKeepsItsCentreNotItsWidth) {
    // A star clipped flat at 13000 ADU (a photographic plate, or a camera that saturates
    // softly below the saturation setting), its plateau nearly as wide as the fit box: the
    // fitted width runs into its limit (a FWHM of 35 px, which the detection would refuse).
    // Such a fit measures the centre but neither the width nor the amplitude: the star is
    // kept as not fitted, with its moment width.
    const DetectionParams p;  // R = 4: fit box half-size 5, width limit 15 px
    Stamp s(61, 61, 1000.0, 8.0, 11);
    s.add_gaussian(30.3, 29.6, 1.5e6, 3.0);
    for (double& v : s.v) v = std::min(v, 13000.0);
    const Image img = s.image();
    Detection d;
    ASSERT_TRUE(measure_source(img, 30, 30, p, 1e9, d));
    EXPECT_FALSE(d.fitted);
    EXPECT_EQ(d.fit_rms, 1.0);
    EXPECT_LE(d.fwhm, 6.0 * (p.aperture_radius + 1));
    EXPECT_NEAR(d.x, 30.3, 0.05);
    EXPECT_NEAR(d.y, 29.6, 0.05);
    // The detection keeps it (measured from the first pixel of the plateau it found, which
    // moves the fit box, and so the centre, within a pixel).
    const std::vector<Detection> ds = detect_frame(img, p);
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_LT(std::hypot(ds[0].x - 30.3, ds[0].y - 29.6), 1.0);
}

TEST(MeasureNear, PicksTheQualifyingNearestMaximum) {
    Stamp s(61, 61, 400.0);
    s.add_gaussian(20.0, 30.0, 50000.0, 1.3);  // bright
    s.add_gaussian(26.0, 30.0, 2000.0, 1.3);   // under 10 % of the bright one's peak
    s.add_gaussian(45.0, 30.0, 20000.0, 1.3);  // qualifies, far from the bright one
    s.add_noise(1.0, 2.0, 7);
    const Image img = s.image();
    DetectionParams p;  // R = 4
    Detection d;
    // Nearest is the faint star, but it is below 10 % of the brightest: the bright star wins.
    ASSERT_TRUE(measure_near(img, 23.5, 30.0, p, d));
    EXPECT_NEAR(d.x, 20.0, 0.05);
    // Near the third star.
    ASSERT_TRUE(measure_near(img, 44.2, 31.0, p, d));
    EXPECT_NEAR(d.x, 45.0, 0.05);
    EXPECT_NEAR(d.y, 30.0, 0.05);
    // Farther than R from every maximum (no noise, so the stars are the only maxima): fails.
    Stamp clean(61, 61, 400.0);
    clean.add_gaussian(20.0, 30.0, 50000.0, 1.3);
    EXPECT_FALSE(measure_near(clean.image(), 25.0, 30.0, p, d));
    EXPECT_TRUE(measure_near(clean.image(), 23.0, 31.0, p, d));
    // Not finite, empty image.
    EXPECT_FALSE(measure_near(img, NAN, 30.0, p, d));
    EXPECT_FALSE(measure_near(img, 20.0, INFINITY, p, d));
    EXPECT_FALSE(measure_near(Image{}, 20.0, 30.0, p, d));
    EXPECT_FALSE(measure_near(img, 1e30, -1e30, p, d));
}
