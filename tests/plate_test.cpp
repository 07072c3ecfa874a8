// Plate model: least squares, projections, transforms, error model and the plate fit,
// checked against fields built from an exactly known plate.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "astrometry/plate.h"
#include "plate_fixture.h"

using namespace orvane;
using orvane::synth::Field;
using orvane::synth::FieldSpec;
using orvane::synth::TruePlate;

namespace {

// One milliarcsecond, in the arcsec units that separation returns.
constexpr double kMas = 1e-3;

// Angular separation in arcsec, by the haversine formula (independent of the projections
// under test; good to a few microarcseconds at these distances).
double separation(double ra1, double dec1, double ra2, double dec2) {
    const double d1 = dec1 * kDegToRad, d2 = dec2 * kDegToRad;
    const double sd = std::sin((d2 - d1) / 2.0), sa = std::sin((ra2 - ra1) * kDegToRad / 2.0);
    const double h = sd * sd + std::cos(d1) * std::cos(d2) * sa * sa;
    // Rounding can push sqrt(h) just above 1 for near-antipodal points, and the min keeps asin
    // inside its domain.
    return 2.0 * std::asin(std::min(1.0, std::sqrt(h))) * kArcsecPerRadian;
}

// A fit configuration centred on the true tangent point with the true scale; the match radius is
// the larger of one pixel and 2 arcsec.
PlateFitConfig config_for(const Field& f, int order) {
    PlateFitConfig c;
    c.field_ra = f.truth.ra0;
    c.field_dec = f.truth.dec0;
    c.scale_x = c.scale_y = f.truth.scale;
    // With the default scale of 1.2 arcsec/px this gives 2 arcsec; a plate coarser than 2
    // arcsec/px would get one pixel.
    c.match_radius = std::max(f.truth.scale, 2.0);
    c.saturation = 60000.0;
    c.gain = f.frame.gain;
    c.plate_order = order;
    return c;
}

// Zero point 26 with bright limit 12 keeps every star under the 60000 saturation: a mag 12 star
// has flux 10^(0.4*14), about 4e5, and a peak near 500 + 4e5/10.2, about 39000, while mag 9 would
// pass 6e5.
FieldSpec base_spec() {
    FieldSpec s;
    s.zero_point = 26.0;
    s.bright_mag = 12.0;
    return s;
}

// Starts the fit from the exact linear part of the true plate, with the catalogue projected about
// the configured field centre.
bool fit(Field& f, const PlateFitConfig& c) {
    return fit_plate(f.frame, synth::true_linear(f.truth), synth::project(f.cat, c.field_ra, c.field_dec),
                     f.cat, c);
}

// RMS and maximum of the plate's sky error against the truth over a grid on the image.
std::pair<double, double> plate_error(const Field& f) {
    // An 11 by 11 grid of 121 points that includes the image corners, where the distortion terms
    // are largest.
    double s2 = 0.0, mx = 0.0;
    int n = 0;
    for (int i = 0; i <= 10; ++i)
        for (int j = 0; j <= 10; ++j) {
            const double x = i * (f.frame.width - 1) / 10.0, y = j * (f.frame.height - 1) / 10.0;
            const SkyCoord a = pixel_to_sky(f.frame.plate, x, y);
            const SkyCoord b = f.truth.sky(x, y);
            const double d = separation(a.ra, a.dec, b.ra, b.dec);
            s2 += d * d;
            mx = std::max(mx, d);
            ++n;
        }
    // The RMS divides by n, the 121 grid points.
    return {std::sqrt(s2 / n), mx};
}

// The quad and cubic amplitudes are the arcsec reached at the half-diagonal, since TruePlate
// scales u and v by norm; the other terms are fixed fractions of them, so one number sets each
// order.
TruePlate distorted_plate(double quad, double cubic) {
    TruePlate t;
    t.scale = 1.1;
    t.rot_deg = 27.0;
    t.dxi = {quad, -0.5 * quad, 0.3 * quad, cubic, 0.2 * cubic, 0.4 * cubic, -0.3 * cubic};
    // eta gets its own mix of terms so that the two axes do not share one distortion pattern.
    t.deta = {-0.2 * quad, 0.6 * quad, quad, 0.1 * cubic, cubic, -0.5 * cubic, 0.8 * cubic};
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Least squares

TEST(LeastSquares, SolvesKnownSystems) {
    // Square system with a known solution.
    std::vector<double> x;
    // Row by row, 2*1+1*2 = 4, 1*1+3*2+1*3 = 10 and 1*2+4*3 = 14, so (1, 2, 3) is the exact
    // answer.
    ASSERT_TRUE(solve_least_squares({2, 1, 0, 1, 3, 1, 0, 1, 4}, 3, 3, {4, 10, 14}, x));
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[1], 2.0, 1e-12);
    EXPECT_NEAR(x[2], 3.0, 1e-12);

    // A cubic in raw pixel coordinates (columns spanning 20 decades) recovered exactly.
    const double truth[10] = {-1234.5, 1.2, -0.03, 2e-6, -1e-6, 3e-6, 1e-10, -2e-10, 5e-11, 3e-10};
    // Sixty rows of the ten order-3 basis terms in raw pixels up to 4000, where x^3 reaches about
    // 6.4e10 while the constant stays 1, so the solver must handle badly scaled columns.
    std::vector<double> a, b;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 4000.0);
    for (int i = 0; i < 60; ++i) {
        const double px = u(rng), py = u(rng) * 0.75;
        const std::vector<double> phi = plate_basis(px, py, 3);
        double v = 0.0;
        for (int k = 0; k < 10; ++k) v += truth[k] * phi[static_cast<size_t>(k)];
        a.insert(a.end(), phi.begin(), phi.end());
        b.push_back(v);
    }
    // There are 60 rows for 10 unknowns, and the exact values on the right-hand side allow only
    // the true coefficients.
    ASSERT_TRUE(solve_least_squares(a, 60, 10, b, x));
    // The tolerance is relative to each coefficient, because they run from about 1e3 down to
    // 5e-11.
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(x[static_cast<size_t>(k)], truth[k], std::fabs(truth[k]) * 1e-6) << k;

    // Over-determined line fit: the least-squares answer of a known noisy set.
    ASSERT_TRUE(solve_least_squares({1, 0, 1, 1, 1, 2, 1, 3}, 4, 2, {1, 2, 2, 4}, x));
    // Worked by hand: x has mean 1.5 and y has mean 2.25, Sxy = 4.5 and Sxx = 5, so the slope is
    // 0.9 and the intercept is 2.25 - 1.5*0.9 = 0.9.
    EXPECT_NEAR(x[0], 0.9, 1e-12);
    EXPECT_NEAR(x[1], 0.9, 1e-12);
}

TEST(LeastSquares, RefusesDegenerateSystems) {
    std::vector<double> x;
    // The rows are (1,2), (2,4) and (3,6): the second column is twice the first, so the normal
    // matrix is singular.
    EXPECT_FALSE(solve_least_squares({1, 2, 2, 4, 3, 6}, 3, 2, {1, 2, 3}, x));  // dependent columns
    EXPECT_FALSE(solve_least_squares({1, 0, 1, 0, 1, 0}, 3, 2, {1, 2, 3}, x));  // zero column
    // One row for four unknowns leaves the system under-determined, so the solver must return
    // false rather than pick a solution.
    EXPECT_FALSE(solve_least_squares({1, 2, 3, 4}, 1, 4, {1}, x));              // too few rows
    EXPECT_FALSE(solve_least_squares({1, 1, 1, kNaN}, 2, 2, {1, 2}, x));         // not finite
}

// ---------------------------------------------------------------------------------------
// Projections and transforms

TEST(Projection, KnownValuesAndRoundTrips) {
    // About a tangent point on the equator, worked by hand: one degree north is
    // eta = tan 1 deg = 3600.3656"; one degree east and one north is xi = tan 1 deg and
    // eta = tan 1 deg / cos 1 deg = 3600.9140". East is +xi.
    struct Known {
        double ra, dec, xi, eta;
    } known[] = {{0.0, 1.0, 0.0, 3600.365585449}, {1.0, 1.0, 3600.365585449, 3600.914022096},
                 {359.0, -1.0, -3600.365585449, -3600.914022096}};
    for (const Known& k : known) {
        const StandardCoord c = sky_to_standard(k.ra, k.dec, 0.0, 0.0);
        EXPECT_NEAR(c.xi, k.xi, 1e-6) << k.ra << " " << k.dec;
        EXPECT_NEAR(c.eta, k.eta, 1e-6) << k.ra << " " << k.dec;
        const SkyCoord b = standard_to_sky(k.xi, k.eta, 0.0, 0.0);
        EXPECT_NEAR(b.ra, k.ra, 1e-9);
        EXPECT_NEAR(b.dec, k.dec, 1e-9);
    }

    struct Case {
        double ra0, dec0, ra, dec;
    } cases[] = {{150, 20, 150.3, 20.2}, {359.9, 0, 0.1, 0.05}, {0.05, -10, 359.8, -10.1},
                 {10, 89.9, 190, 89.95}, {250, -60, 251.0, -60.4}};
    for (const Case& c : cases) {
        const StandardCoord s = sky_to_standard(c.ra, c.dec, c.ra0, c.dec0);
        const SkyCoord b = standard_to_sky(s.xi, s.eta, c.ra0, c.dec0);
        // The round trip must give RA back in [0, 360) even when the projection crosses RA 0.
        EXPECT_GE(b.ra, 0.0);
        EXPECT_LT(b.ra, 360.0);
        // Compared on the sphere, so an RA of 359.99 against 0.0 still counts as close.
        EXPECT_LT(separation(b.ra, b.dec, c.ra, c.dec), 1e-6) << c.ra << " " << c.dec;
    }
}

TEST(Projection, OnlyTheNearSideOfTheSkyHasAnImage) {
    struct Case {
        double ra, dec, ra0, dec0;
        bool near;
    } cases[] = {
        {89.9, 0.0, 0.0, 0.0, true},   {90.1, 0.0, 0.0, 0.0, false}, {180.0, 0.0, 0.0, 0.0, false},
        {0.0, 89.0, 0.0, -0.5, true},  {0.0, 89.0, 0.0, -1.5, false},
        {190.0, 80.0, 10.0, 80.0, true},  // over the pole, 20 degrees away
        {200.0, -30.0, 20.0, 30.0, false},  // the antipode
        {kNaN, 0.0, 0.0, 0.0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(on_near_side(c.ra, c.dec, c.ra0, c.dec0), c.near) << c.ra << " " << c.dec;
}

TEST(PlateTransforms, SkyToPixelInvertsCubicPlate) {
    PlateSolution p;
    p.ra0 = 45.0;
    p.dec0 = 70.0;
    p.order = 3;
    p.xi_terms = {-2400.0, 1.18, 0.21, 3e-6, -2e-6, 1e-6, 4e-10, -1e-10, 2e-10, -3e-10};
    p.eta_terms = {-1800.0, -0.2, 1.19, -1e-6, 2.5e-6, -2e-6, 1e-10, 3e-10, -2e-10, 1e-10};
    double worst_px = 0.0, worst_sky = 0.0;
    // The grid runs from -50 to 4100 px, so it includes points outside any image, where the cubic
    // terms pull hardest on the inverse.
    for (double x = -50; x <= 4100; x += 415)
        for (double y = -50; y <= 3100; y += 315) {
            const SkyCoord s = pixel_to_sky(p, x, y);
            const PixelCoord q = sky_to_pixel(p, s.ra, s.dec);
            ASSERT_TRUE(q.ok);
            worst_px = std::max(worst_px, std::hypot(q.x - x, q.y - y));
            const SkyCoord s2 = pixel_to_sky(p, q.x, q.y);
            worst_sky = std::max(worst_sky, separation(s.ra, s.dec, s2.ra, s2.dec));
        }
    // Both directions of the round trip are checked: the pixel must come back within a thousandth
    // of a pixel and the sky position within one milliarcsecond.
    EXPECT_LT(worst_px, 1e-3);
    EXPECT_LT(worst_sky, kMas);

    PlateSolution singular = p;
    // This makes xi1*eta2 - xi2*eta1 zero, so the linear part cannot be inverted and sky_to_pixel
    // must report failure.
    singular.xi_terms[2] = singular.xi_terms[1] * singular.eta_terms[2] / singular.eta_terms[1];
    EXPECT_FALSE(sky_to_pixel(singular, 45.0, 70.0).ok);
    // A default PlateSolution has no terms, and the inversion must fail on it rather than divide
    // by zero.
    EXPECT_FALSE(sky_to_pixel(PlateSolution{}, 45.0, 70.0).ok);
    // The far hemisphere has no image on the plate (not the antipode's pixel).
    EXPECT_FALSE(sky_to_pixel(p, 225.0, -70.0).ok);
    EXPECT_FALSE(sky_to_pixel(p, kNaN, 70.0).ok);
}

TEST(PlateTransforms, ScalesAndJacobianFollowTheLinearPart) {
    PlateSolution p;
    p.ra0 = 120.0;
    p.dec0 = -30.0;
    const double s = 0.85, t = 0.6;
    // The linear part is a pure rotation by t = 0.6 rad with scale s, so each column of the 2x2
    // matrix has length s.
    p.xi_terms = {0.0, s * std::cos(t), -s * std::sin(t), 0.0, 0.0, 0.0};
    p.eta_terms = {0.0, s * std::sin(t), s * std::cos(t), 0.0, 0.0, 0.0};
    EXPECT_NEAR(pixel_scale_x(p), s, 1e-12);
    EXPECT_NEAR(pixel_scale_y(p), s, 1e-12);
    // With no terms the scale reads as 0.
    EXPECT_EQ(pixel_scale_x(PlateSolution{}), 0.0);
    // About the tangent point the derivatives are the linear terms.
    const Jacobian j = local_jacobian(p, 10.0, -5.0, 120.0, -30.0);
    EXPECT_NEAR(j.dxi_dx, p.xi_terms[1], 1e-8);
    EXPECT_NEAR(j.dxi_dy, p.xi_terms[2], 1e-8);
    EXPECT_NEAR(j.deta_dx, p.eta_terms[1], 1e-8);
    EXPECT_NEAR(j.deta_dy, p.eta_terms[2], 1e-8);
    // About the pixel's own position, 1000" away, the axes turn with the meridians
    // (by delta-ra * sin(dec)) while the scale stays.
    const Jacobian k = local_jacobian(p, 1000.0, 0.0);
    const SkyCoord here = pixel_to_sky(p, 1000.0, 0.0);
    // The local north axis turns by delta-RA times sin(dec0); dec0 is negative here, so the turn
    // has the opposite sign to the RA offset.
    const double turn = (here.ra - 120.0) * kDegToRad * std::sin(-30.0 * kDegToRad);
    // The tolerances cover the small gnomonic scale change 1000 arcsec from the tangent point.
    EXPECT_NEAR(std::hypot(k.dxi_dx, k.deta_dx), s, 5e-5);  // gnomonic scale change at 1000"
    EXPECT_NEAR(std::atan2(k.deta_dx, k.dxi_dx), t - turn, 2e-5);
}

TEST(ErrorModel, CentroidSigmaFollowsPhotonAndBackgroundNoise) {
    struct Case {
        double fwhm, flux, bgsig, gain, scale, expect;
    } cases[] = {
        // sigma = 1 px: sqrt(1/F) without background
        {kFwhmPerSigma, 10000.0, 0.0, 1.0, 1.0, 0.01},
        // gain 4 multiplies the electrons; scale 2 arcsec/px
        {kFwhmPerSigma, 2500.0, 0.0, 4.0, 2.0, 0.02},
        // background: (1/F)(1 + 8 pi B / F) with B = 100, F = 8 pi * 100
        {kFwhmPerSigma, 800.0 * kPi, 10.0, 1.0, 1.0,
         std::sqrt(2.0 / (800.0 * kPi))},
        // FWHM floor 0.5 px; non-positive gain reads as 1
        {0.1, 100.0, 0.0, 0.0, 1.0, 0.5 / kFwhmPerSigma / 10.0},
    };
    for (const Case& c : cases) {
        Detection d;
        d.fwhm = c.fwhm;
        d.flux = c.flux;
        d.background_sigma = c.bgsig;
        // The tolerance is 1e-9 absolute plus 1e-9 relative, so the small expected values of a few
        // hundredths are held tightly.
        EXPECT_NEAR(centroid_sigma(d, c.scale, c.gain), c.expect, 1e-9 + 1e-9 * c.expect);
    }
}

TEST(ErrorModel, PositionSigmaFromCovariance) {
    PlateSolution p;
    p.xi_terms = {0, 1, 0};
    p.eta_terms = {0, 0, 1};
    p.cov_center_x = 100.0;
    p.cov_center_y = 50.0;
    p.cov_scale = 100.0;
    // cov_xi is a row-major 3 by 3 matrix matching the three-term linear basis; with a diagonal
    // matrix the variance is sum(C_kk * phi_k^2).
    p.cov_xi = {0.01, 0, 0, 0, 0.04, 0, 0, 0, 0.09};
    p.cov_eta = {0.04, 0, 0, 0, 0, 0, 0, 0, 0};
    // phi = (1, 1, -0.5)
    const PositionSigma s = plate_position_sigma(p, 200.0, 0.0);
    EXPECT_NEAR(s.xi, std::sqrt(0.01 + 0.04 + 0.25 * 0.09), 1e-12);
    // Only the constant term has variance in eta: sqrt(0.04) = 0.2.
    EXPECT_NEAR(s.eta, 0.2, 1e-12);
    p.cov_xi.pop_back();  // size does not match the basis
    // Eight entries no longer form a 3 by 3 matrix, so the sigma falls back to 0 instead of
    // reading past the end.
    EXPECT_EQ(plate_position_sigma(p, 200.0, 0.0).xi, 0.0);
    EXPECT_EQ(plate_position_sigma(PlateSolution{}, 0.0, 0.0).eta, 0.0);
}

// ---------------------------------------------------------------------------------------
// The plate fit

TEST(FitPlate, RecoversDistortedPlateWellUnderATenthOfAnArcsecond) {
    const FieldSpec spec = base_spec();
    Field f = synth::make_field(spec, distorted_plate(2.0, 3.0));
    ASSERT_TRUE(fit(f, config_for(f, 3)));
    const PlateSolution& p = f.frame.plate;
    EXPECT_EQ(p.order, 3);
    EXPECT_EQ(p.xi_terms.size(), 10u);
    EXPECT_DOUBLE_EQ(p.ra0, f.truth.ra0);
    EXPECT_GT(p.nref, 100);
    // matched_detections lists every pair found, and nref must not exceed its count nmatch.
    EXPECT_GE(p.nmatch, p.nref);
    EXPECT_EQ(p.matched_detections.size(), static_cast<size_t>(p.nmatch));
    // Every pair is a true pair.
    for (size_t i = 0; i < p.matched_detections.size(); ++i)
        EXPECT_EQ(f.det_star[static_cast<size_t>(p.matched_detections[i])], p.matched_stars[i]);
    const auto [rms, worst] = plate_error(f);
    EXPECT_LT(rms, 0.03);
    EXPECT_LT(worst, 0.06);
    // No excess scatter was simulated beyond the predicted errors.
    EXPECT_LT(p.systematic_ra, 0.03);
    EXPECT_LT(p.systematic_dec, 0.03);
    EXPECT_GT(p.error_xi, 0.0);
    // Order 3 has 10 terms, so each covariance is 10 by 10.
    EXPECT_EQ(p.cov_xi.size(), 100u);
    EXPECT_EQ(p.cov_center_x, (spec.width - 1) / 2.0);
    // cov_scale is half the width, 1024 px, while the covariance centre is the image centre.
    EXPECT_EQ(p.cov_scale, spec.width / 2.0);
}

TEST(FitPlate, JitterAndPositionSigmaMatchTheTruth) {
    // Over several fields: the jitter recovers the extra scatter, and the model error at
    // points over the image is consistent with plate_position_sigma.
    double ratio2 = 0.0;
    int nratio = 0;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        FieldSpec spec = base_spec();
        spec.seed = seed;
        // 0.15 arcsec per axis of scatter beyond the centroid model, which the fit's systematic
        // terms must recover within 0.04.
        spec.extra_noise = 0.15;
        Field f = synth::make_field(spec, distorted_plate(1.0, 1.0));
        ASSERT_TRUE(fit(f, config_for(f, 3)));
        const PlateSolution& p = f.frame.plate;
        EXPECT_NEAR(p.systematic_ra, 0.15, 0.04) << seed;
        EXPECT_NEAR(p.systematic_dec, 0.15, 0.04) << seed;
        for (double fx : {0.1, 0.5, 0.9})
            for (double fy : {0.1, 0.5, 0.9}) {
                const double x = fx * (spec.width - 1), y = fy * (spec.height - 1);
                const StandardCoord fitted = pixel_to_standard(p, x, y);
                const StandardCoord truth = f.truth.standard(x, y);
                const PositionSigma s = plate_position_sigma(p, x, y);
                ASSERT_GT(s.xi, 0.0);
                // Each axis adds the squared error of the fitted plate against the truth, in units
                // of the predicted sigma.
                ratio2 += std::pow((fitted.xi - truth.xi) / s.xi, 2) + std::pow((fitted.eta - truth.eta) / s.eta, 2);
                nratio += 2;
            }
    }
    // If plate_position_sigma predicts the true model error, the normalised RMS is near 1; the
    // band 0.5 to 1.6 allows for 108 samples over six fields.
    const double r = std::sqrt(ratio2 / nratio);
    EXPECT_GT(r, 0.5);
    EXPECT_LT(r, 1.6);
}

TEST(FitPlate, AutomaticOrderFollowsTheDistortion) {
    struct Case {
        double quad, cubic;
        int order;
    } cases[] = {{0.0, 0.0, 1}, {3.0, 0.0, 2}, {0.0, 3.0, 3}, {2.0, 2.0, 3}};
    for (const Case& c : cases) {
        FieldSpec spec = base_spec();
        spec.seed = 11;
        Field f = synth::make_field(spec, distorted_plate(c.quad, c.cubic));
        ASSERT_TRUE(fit(f, config_for(f, 0)));
        EXPECT_EQ(f.frame.plate.order, c.order) << c.quad << " " << c.cubic;
        EXPECT_LT(plate_error(f).first, 0.05);
    }
}

TEST(FitPlate, OrderIsLimitedByThePairCount) {
    struct Case {
        int stars, order, expect;
        bool ok;
    } cases[] = {{20, 3, 2, true}, {17, 2, 1, true}, {30, 3, 3, true}, {5, 1, 1, true}, {4, 1, 0, false}};
    for (const Case& c : cases) {
        FieldSpec spec = base_spec();
        spec.nstars = c.stars;
        spec.margin_px = 0;
        spec.missing_fraction = 0;
        spec.spurious = 0;
        // No margin, no spurious or missing stars and no magnitude limit, so every star becomes
        // exactly one detection with a catalogue entry.
        spec.det_limit_mag = 99;
        spec.seed = 5;
        Field f = synth::make_field(spec, distorted_plate(0.0, 0.0));
        ASSERT_EQ(f.frame.detections.size(), static_cast<size_t>(c.stars));
        const PlateSolution before = f.frame.plate;
        EXPECT_EQ(fit(f, config_for(f, c.order)), c.ok) << c.stars;
        if (c.ok) {
            EXPECT_EQ(f.frame.plate.order, c.expect) << c.stars;
            EXPECT_EQ(f.frame.plate.nmatch, c.stars);
        } else {
            // A failed fit must leave the frame's plate as it was, and here that plate had never
            // been fitted.
            EXPECT_TRUE(f.frame.plate.xi_terms.empty());  // left unchanged
        }
    }
}

TEST(FitPlate, ColourTermOnlyWithEnoughSpreadColours) {
    struct Case {
        double spread;
        int coloured;  // stars keeping a colour (-1 = all)
        bool on;
    } cases[] = {{0.5, -1, true}, {0.5, 9, false}, {0.08, -1, false}};
    for (const Case& c : cases) {
        FieldSpec spec = base_spec();
        spec.color_spread = c.spread;
        spec.color_xi = 0.06;
        spec.color_eta = -0.04;
        Field f = synth::make_field(spec, distorted_plate(1.0, 2.0));
        if (c.coloured >= 0) {
            int kept = 0;
            std::vector<char> detected(f.cat.size(), 0);
            for (int s : f.det_star)
                if (s >= 0) detected[static_cast<size_t>(s)] = 1;
            // Only the first nine detected catalogue stars keep their colours; all other entries,
            // including undetected ones, become NaN.
            for (size_t i = 0; i < f.cat.size(); ++i) {
                if (detected[i] && kept < c.coloured)
                    ++kept;
                else
                    f.cat.color[i] = kNaN;
            }
        }
        ASSERT_TRUE(fit(f, config_for(f, 3)));
        const PlateSolution& p = f.frame.plate;
        if (c.on) {
            EXPECT_GT(p.color_count, 50);
            // These are the astrometric colour shifts that make_field applied to the catalogue, in
            // arcsec per mag of BP-RP - 0.82.
            EXPECT_NEAR(p.color_xi, 0.06, 0.01);
            EXPECT_NEAR(p.color_eta, -0.04, 0.01);
            EXPECT_EQ(p.cov_xi.size(), 100u);  // colour row and column dropped
            EXPECT_LT(plate_error(f).first, 0.03);
        } else {
            EXPECT_EQ(p.color_count, 0);
            EXPECT_EQ(p.color_xi, 0.0);
        }
    }
}

TEST(FitPlate, RejectsDisplacedStars) {
    FieldSpec spec = base_spec();
    // make_field moves six detections by 5 arcsec in x and -3 arcsec in y, an offset of sqrt(34),
    // about 5.8 arcsec.
    spec.outliers = 6;
    Field f = synth::make_field(spec, distorted_plate(1.0, 1.0));
    // Which detections were displaced: the ones whose noisy position is far from truth.
    ASSERT_TRUE(fit(f, config_for(f, 3)));
    const PlateSolution& p = f.frame.plate;
    int rejected_outliers = 0, outliers_matched = 0;
    for (size_t i = 0; i < p.matched_detections.size(); ++i) {
        const size_t d = static_cast<size_t>(p.matched_detections[i]);
        const double off = std::hypot(f.frame.detections[d].x - f.true_x[d], f.frame.detections[d].y - f.true_y[d]);
        // The 4 arcsec cut separates the 5.8 arcsec displaced stars from ordinary centroid noise,
        // which is many times smaller.
        if (off * f.truth.scale > 4.0) {
            ++outliers_matched;
            // A displaced detection may still be matched to its star, but match_used must then
            // keep it out of the fit.
            if (!p.match_used[i]) ++rejected_outliers;
        }
    }
    // The equality holds when every matched displaced detection was rejected.
    EXPECT_EQ(rejected_outliers, outliers_matched);
    EXPECT_LT(plate_error(f).first, 0.03);
}

TEST(FitPlate, CatalogueWithoutUncertaintiesUsesTheDefaultError) {
    FieldSpec spec = base_spec();
    spec.cat_err = 0.05;
    Field stated = synth::make_field(spec, distorted_plate(1.0, 0.0));
    spec.cat_err_stated = false;
    // The same seed gives the same field; cat_err_stated only decides whether the catalogue
    // carries err, since the noise is drawn either way.
    Field unstated = synth::make_field(spec, distorted_plate(1.0, 0.0));
    PlateFitConfig c = config_for(stated, 2);
    c.plate_cat_err = 0.05;
    ASSERT_TRUE(fit(stated, c));
    ASSERT_TRUE(fit(unstated, c));
    // A missing catalogue error defaults to plate_cat_err, so a default equal to the stated 0.05
    // must give identical weights and bit-identical terms.
    EXPECT_EQ(stated.frame.plate.xi_terms, unstated.frame.plate.xi_terms);
    EXPECT_EQ(stated.frame.plate.systematic_dec, unstated.frame.plate.systematic_dec);
    c.plate_cat_err = 0.5;  // a different default changes the weights
    ASSERT_TRUE(fit(unstated, c));
    EXPECT_NE(stated.frame.plate.xi_terms, unstated.frame.plate.xi_terms);
}

TEST(FitPlate, FailsOnACatalogueElsewhere) {
    FieldSpec spec = base_spec();
    Field f = synth::make_field(spec, distorted_plate(0.0, 0.0));
    PlateFitConfig c = config_for(f, 1);
    // The catalogue belongs to a field 2 degrees away.
    const auto far = synth::project(f.cat, f.truth.ra0 + 2.0, f.truth.dec0);
    EXPECT_FALSE(fit_plate(f.frame, synth::true_linear(f.truth), far, f.cat, c));
    EXPECT_TRUE(f.frame.plate.xi_terms.empty());
    // An empty catalogue must also fail.
    EXPECT_FALSE(fit_plate(f.frame, synth::true_linear(f.truth), {}, RefCatalog{}, c));
}

TEST(FitPlate, ConfigurationFromSettings) {
    Settings s{{"focal_length_mm", "2000"}, {"pixel_width_mm", "0.01"}, {"pixel_height_mm", "0.012"},
               {"focal_length_tolerance", "8"}, {"plate_order", "7"}, {"plate_color", "0"}, {"match_radius", "0.5"}};
    const PlateFitConfig c = make_plate_fit_config(s, 10.0, 20.0, 50000.0, 1.3);
    // The scale is pixel size over focal length in radians, converted to arcsec: 0.01/2000 = 5e-6
    // rad, and 0.012 gives the larger Y scale.
    EXPECT_NEAR(c.scale_x, 0.01 / 2000 * kArcsecPerRadianTo3Places, 1e-12);
    EXPECT_NEAR(c.scale_y, 0.012 / 2000 * kArcsecPerRadianTo3Places, 1e-12);
    // The requested 0.5 arcsec radius comes back as scale_y, the larger of the two pixel scales.
    EXPECT_NEAR(c.match_radius, c.scale_y, 1e-12);
    EXPECT_NEAR(c.scale_tolerance, 0.2, 1e-12);
    // Plate order 7 is brought down to 3, and the colour term is off because plate_color is 0.
    EXPECT_EQ(c.plate_order, 3);
    EXPECT_FALSE(c.plate_color);
    EXPECT_TRUE(c.plate_weights);
    EXPECT_EQ(c.pointing_tolerance, 5.0);
    const PlateFitConfig d = make_plate_fit_config(Settings{}, 0, 0, 60000, 1);
    // With empty settings the defaults are a scale tolerance of 0.05, order 1 and a 2 arcsec match
    // radius.
    EXPECT_NEAR(d.scale_tolerance, 0.05, 1e-12);
    EXPECT_EQ(d.plate_order, 1);
    EXPECT_NEAR(d.match_radius, 2.0, 1e-12);
}
