// The PSF and trail model fitter and the frame PSF estimate: the profiles against their
// definitions, fits of simulated point sources and trails against the simulator's truth,
// the limits of the fit, and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cramer_rao.h"
#include "movers/model_fitter.h"
#include "movers/psf_estimate.h"
#include "pipeline_fixture.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

// One frame of point sources (or trails) on a flat sky with a Gaussian PSF, no stars; with
// a companion, each source has a second one of the same brightness at that offset (px).
sim::DataSet sources(double mag, double rate, uint64_t seed, double companion_dx = 0.0, double companion_dy = 0.0) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("ordinary"));
    sc.seed = seed;
    sc.frames = 1;
    sc.star_density = 0.0;
    sc.psf = "gaussian";
    sc.movers.clear();
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 6; ++i) {
            sim::MoverSpec m;
            m.mag = mag;
            m.rate = rate;
            m.pa = 37.0 + 41.0 * (i + 6 * j);
            m.fx = (i + 0.5 + 0.07 * j) / 6.0;
            m.fy = (j + 0.5 + 0.05 * i) / 4.0;
            sc.movers.push_back(m);
            if (companion_dx == 0.0 && companion_dy == 0.0) continue;
            m.fx += companion_dx / (sc.width - 1);
            m.fy += companion_dy / (sc.height - 1);
            sc.movers.push_back(m);
        }
    return sim::simulate(sc);
}

double true_sigma(const sim::DataSet& ds) { return ds.scenario.fwhm_px() / kFwhmPerSigma; }

TEST(ModelFitter, ProfilesFollowTheirDefinitions) {
    PsfShape point;
    point.sigma_x = 1.3;
    point.sigma_y = 1.9;
    PsfShape almost = point;
    almost.length = 0.0005;  // below 0.001: a point source
    almost.ux = 0.6;
    almost.uy = 0.8;
    EXPECT_DOUBLE_EQ(psf_profile(almost, 0.7, -1.1), psf_profile(point, 0.7, -1.1));

    // The trail is the point profile averaged along the segment.
    PsfShape trail = point;
    trail.length = 9.0;
    trail.ux = 0.6;
    trail.uy = 0.8;
    for (bool integrate : {false, true}) {
        trail.pixel_integration = point.pixel_integration = integrate;
        for (const auto& [dx, dy] : {std::pair{0.0, 0.0}, {2.5, 3.0}, {-1.0, 2.0}, {4.0, -3.0}}) {
            double sum = 0.0;
            const int n = 4000;
            for (int k = 0; k < n; ++k) {
                const double s = -4.5 + 9.0 * (k + 0.5) / n;
                sum += psf_profile(point, dx - s * trail.ux, dy - s * trail.uy);
            }
            EXPECT_NEAR(psf_profile(trail, dx, dy), sum / n, 1e-6) << dx << " " << dy;
        }
    }
    // Unit flux: the profiles sum to 1 over the pixels.
    for (const PsfShape& s : {point, trail}) {
        double sum = 0.0;
        for (int y = -40; y <= 40; ++y)
            for (int x = -40; x <= 40; ++x) sum += psf_profile(s, x + 0.3, y - 0.2);
        EXPECT_NEAR(sum, 1.0, 1e-3);
    }
}

// Point sources at three signal-to-noise ratios: the fitted centres scatter about the truth
// as the reported uncertainties say, close to the best any fit could do.
TEST(ModelFitter, PointSourcesMatchTheTruth) {
    for (const double mag : {15.0, 17.0, 18.5}) {
        const sim::DataSet ds = sources(mag, 0.0, 3);
        const Image im = image_of(ds.frames[0]);
        const sim::Scenario& sc = ds.scenario;
        PsfShape shape;
        shape.sigma_x = shape.sigma_y = true_sigma(ds);
        const int g = static_cast<int>(std::ceil(3.0 * shape.sigma_x)) + 1;
        double err2 = 0.0, reported2 = 0.0, flux_ratio = 0.0, background_offset = 0.0;
        int n = 0;
        for (const auto& t : ds.frames[0].movers) {
            FitComponent c;
            c.x = t.x + 0.4;
            c.y = t.y - 0.3;
            c.flux = 0.8 * t.flux;
            c.gain = sc.gain;
            c.pixel_noise = std::sqrt(sc.sky_adu * sc.gain + sc.read_noise_e * sc.read_noise_e) / sc.gain;
            std::vector<FitComponent> comps{c};
            double background = sc.bias_adu + sc.sky_adu + 20.0;
            double rms = kNaN;
            ASSERT_TRUE(fit_model(im, t.x, t.y, g, shape, shape, comps, background, &rms, 80, 0.0));
            err2 += std::pow(comps[0].x - t.x, 2) + std::pow(comps[0].y - t.y, 2);
            reported2 += std::pow(comps[0].err_x, 2) + std::pow(comps[0].err_y, 2);
            flux_ratio += comps[0].flux / t.flux;
            background_offset += background - (sc.bias_adu + sc.sky_adu);
            EXPECT_GT(rms, 0.0);
            ++n;
        }
        const double err = std::sqrt(err2 / n), reported = std::sqrt(reported2 / n);
        EXPECT_GT(reported / err, 0.7) << mag;
        EXPECT_LT(reported / err, 1.4) << mag;
        EXPECT_NEAR(flux_ratio / n, 1.0, 0.03) << mag;
        EXPECT_NEAR(background_offset / n, 0.0, 2.0) << mag;
        // Centroid noise for S/N s and width sigma is about sigma / s, a little above that
        // when the sky dominates.
        const double snr = sim::expected_snr(sc, mag);
        EXPECT_LT(err, 2.5 * shape.sigma_x / snr) << mag;
    }
}

// Bright sources, where the source's own photons dominate the noise of its central pixels:
// with the gain's noise model the fit weights the pixels by their variances and reaches the
// Cramer-Rao limit (a plain least-squares fit stays about 20 % above it at SNR 600).
TEST(ModelFitter, BrightSourcesReachTheCramerRaoLimit) {
    sim::Scenario probe = sim::load_scenario(sim::scenario_path("ordinary"));
    probe.psf = "gaussian";
    double mag = 10.0;  // SNR 600
    while (sim::expected_snr(probe, mag) > 600.0) mag += 0.01;
    double err2 = 0.0, bound2 = 0.0;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const sim::DataSet ds = sources(mag, 0.0, seed);
        const Image im = image_of(ds.frames[0]);
        const sim::Scenario& sc = ds.scenario;
        PsfShape shape;
        shape.sigma_x = shape.sigma_y = true_sigma(ds);
        const int g = static_cast<int>(std::ceil(3.0 * shape.sigma_x)) + 1;
        for (const auto& t : ds.frames[0].movers) {
            FitComponent c;
            c.x = t.x + 0.3;
            c.y = t.y - 0.2;
            c.flux = 0.9 * t.flux;
            c.gain = sc.gain;
            c.pixel_noise = std::sqrt(sc.sky_adu * sc.gain + sc.read_noise_e * sc.read_noise_e) / sc.gain;
            std::vector<FitComponent> comps{c};
            double background = sc.bias_adu + sc.sky_adu;
            ASSERT_TRUE(fit_model(im, t.x, t.y, g, shape, shape, comps, background, nullptr, 80, 0.0));
            double vx, vy;
            cramer_rao::position_variance(t.x, t.y, t.flux, sc.sky_adu, shape.sigma_x, sc, g, vx, vy);
            err2 += std::pow(comps[0].x - t.x, 2) + std::pow(comps[0].y - t.y, 2);
            bound2 += vx + vy;
        }
    }
    EXPECT_LT(std::sqrt(err2 / bound2), 1.1);
}

// The misfit near a source: about 1 where one source is fitted to one source, far above 1
// where it is fitted to a blend of two, even when the window's reduced chi^2 (diluted by
// the sky around them) stays near 1.
TEST(ModelFitter, TheMisfitSeesABlendTheWindowDilutes) {
    for (const double offset : {0.0, 1.6}) {
        const sim::DataSet ds = sources(16.0, 0.0, 7, offset, 0.5 * offset);
        const Image im = image_of(ds.frames[0]);
        const sim::Scenario& sc = ds.scenario;
        PsfShape shape;
        shape.sigma_x = shape.sigma_y = true_sigma(ds);
        std::vector<double> misfit, window;
        const size_t step = offset > 0.0 ? 2 : 1;  // the first of each pair
        for (size_t k = 0; k < ds.frames[0].movers.size(); k += step) {
            const sim::SourceTruth& t = ds.frames[0].movers[k];
            FitComponent c;
            c.x = t.x;
            c.y = t.y;
            c.flux = t.flux;
            c.gain = sc.gain;
            c.pixel_noise = std::sqrt(sc.sky_adu * sc.gain + sc.read_noise_e * sc.read_noise_e) / sc.gain;
            std::vector<FitComponent> comps{c};
            double background = sc.bias_adu + sc.sky_adu, reduced = kNaN;
            ASSERT_TRUE(fit_model(im, t.x, t.y, 14, shape, shape, comps, background, nullptr, 80, 0.0, nullptr,
                                  &reduced));
            misfit.push_back(comps[0].misfit);
            window.push_back(reduced);
        }
        const double m = median_of(misfit), w = median_of(window);
        SCOPED_TRACE(offset);
        if (offset == 0.0) {
            EXPECT_NEAR(w, 1.0, 0.15);
            EXPECT_NEAR(m, 1.0, 0.3);
        } else {
            EXPECT_LT(w, 2.0);
            EXPECT_GT(m, 4.0);
            EXPECT_GT(m, 3.0 * w);
        }
    }
}

TEST(ModelFitter, TrailsMatchTheTruth) {
    const sim::DataSet ds = sources(15.5, 12.0, 5);  // 12"/min over 60 s: about 18 px
    const Image im = image_of(ds.frames[0]);
    const double s = true_sigma(ds);
    for (const auto& t : ds.frames[0].movers) {
        const double angle = std::atan2(t.y_end - t.y_start, t.x_end - t.x_start);
        PsfShape shape;
        shape.sigma_x = shape.sigma_y = s;
        shape.pixel_integration = true;
        shape.length = 0.8 * t.trail_px;
        shape.ux = std::cos(angle + 0.06);
        shape.uy = std::sin(angle + 0.06);
        FitComponent c;
        c.x = t.x + 0.8;
        c.y = t.y - 0.6;
        c.flux = t.flux;
        c.trail = true;
        std::vector<FitComponent> comps{c};
        double background = 400.0;
        const int g = static_cast<int>(std::ceil(0.75 * shape.length + 3 * s)) + 2;
        ASSERT_TRUE(fit_model(im, c.x, c.y, g, shape, shape, comps, background, nullptr, 60, 3 * s + 3));
        EXPECT_NEAR(comps[0].fit_length, t.trail_px, 0.6);
        double turn = std::fmod(std::fabs(std::atan2(comps[0].fit_sin, comps[0].fit_cos) - angle), kPi);
        EXPECT_LT(std::min(turn, kPi - turn) * kRadToDeg, 1.0);
        EXPECT_LT(std::hypot(comps[0].x - t.x, comps[0].y - t.y), 0.2);
    }
}

TEST(ModelFitter, TrailLengthAndAngleErrorsDescribeTheScatter) {
    // Short faint trails (about 8 px, SNR about 10): the length and direction the noise
    // leaves uncertain, as far as the reported errors say and no further.
    std::vector<double> pull_length, pull_angle;
    for (uint64_t seed : {31u, 32u, 33u}) {
        sim::Scenario probe = sim::load_scenario(sim::scenario_path("ordinary"));
        const double rate = 8.0 * probe.scale_x() * 60.0 / probe.exposure_s;
        double lo = 10.0, hi = 25.0;  // magnitude of SNR 10
        for (int i = 0; i < 40; ++i) (sim::expected_snr(probe, 0.5 * (lo + hi), 8.0) > 10.0 ? lo : hi) = 0.5 * (lo + hi);
        const sim::DataSet ds = sources(0.5 * (lo + hi), rate, seed);
        const Image im = image_of(ds.frames[0]);
        const double s = true_sigma(ds);
        for (const auto& t : ds.frames[0].movers) {
            const double angle = std::atan2(t.y_end - t.y_start, t.x_end - t.x_start);
            PsfShape shape{s, s, t.trail_px, std::cos(angle), std::sin(angle), true};
            FitComponent c;
            c.x = t.x;
            c.y = t.y;
            c.flux = t.flux;
            c.trail = true;
            std::vector<FitComponent> comps{c};
            double background = 400.0;
            const int g = static_cast<int>(std::ceil(0.75 * shape.length + 3 * s)) + 2;
            if (!fit_model(im, c.x, c.y, g, shape, shape, comps, background, nullptr, 60, 3 * s + 3)) continue;
            const FitComponent& f = comps[0];
            ASSERT_GT(f.err_length, 0.0);
            ASSERT_GT(f.err_angle, 0.0);
            double turn = std::remainder(std::atan2(f.fit_sin, f.fit_cos) - angle, kPi);
            pull_length.push_back((f.fit_length - t.trail_px) / f.err_length);
            pull_angle.push_back(turn / f.err_angle);
        }
    }
    ASSERT_GE(pull_length.size(), 60u);
    for (const auto* pulls : {&pull_length, &pull_angle}) {
        double m = 0.0, v = 0.0;
        for (double p : *pulls) m += p;
        m /= static_cast<double>(pulls->size());
        for (double p : *pulls) v += (p - m) * (p - m);
        const double sd = std::sqrt(v / static_cast<double>(pulls->size() - 1));
        EXPECT_GT(sd, 0.7);
        EXPECT_LT(sd, 1.4);
    }
}

TEST(ModelFitter, SharedFreeShapeIsFittedOnce) {
    const sim::DataSet ds = sources(15.0, 0.0, 7);
    const Image im = image_of(ds.frames[0]);
    const auto& a = ds.frames[0].movers[0];
    const auto& b = ds.frames[0].movers[1];
    // One window holding both sources; each starts with its own wrong width, both share
    // the first shape record.
    PsfShape shape;
    shape.sigma_x = shape.sigma_y = 1.2 * true_sigma(ds);
    std::vector<FitComponent> comps(2);
    for (size_t k = 0; k < 2; ++k) {
        const auto& t = k == 0 ? a : b;
        comps[k].x = t.x;
        comps[k].y = t.y;
        comps[k].flux = t.flux;
        comps[k].shape_free = true;
    }
    const double cx = 0.5 * (a.x + b.x), cy = 0.5 * (a.y + b.y);
    const int g = static_cast<int>(std::ceil(0.5 * std::hypot(a.x - b.x, a.y - b.y) + 8));
    double background = 400.0;
    ASSERT_TRUE(fit_model(im, cx, cy, g, shape, shape, comps, background, nullptr, 80, 0.0));
    EXPECT_DOUBLE_EQ(comps[0].fit_sigma_x, comps[1].fit_sigma_x);
    EXPECT_DOUBLE_EQ(comps[0].fit_sigma_y, comps[1].fit_sigma_y);
    EXPECT_NEAR(comps[0].fit_sigma_x, true_sigma(ds), 0.03);
    EXPECT_NEAR(comps[0].fit_sigma_y, true_sigma(ds), 0.03);
}

TEST(ModelFitter, LengthPriorHoldsTheLength) {
    const sim::DataSet ds = sources(15.5, 12.0, 5);
    const Image im = image_of(ds.frames[0]);
    const auto& t = ds.frames[0].movers[0];
    PsfShape shape;
    shape.sigma_x = shape.sigma_y = true_sigma(ds);
    shape.pixel_integration = true;
    shape.length = 0.5 * t.trail_px;
    const double angle = std::atan2(t.y_end - t.y_start, t.x_end - t.x_start);
    shape.ux = std::cos(angle);
    shape.uy = std::sin(angle);
    for (const double ref : {0.0, 0.02}) {
        FitComponent c;
        c.x = t.x;
        c.y = t.y;
        c.flux = t.flux;
        c.trail = true;
        c.ref_length = ref;
        c.pixel_noise = 20.0;
        std::vector<FitComponent> comps{c};
        double background = 400.0;
        ASSERT_TRUE(fit_model(im, t.x, t.y, 20, shape, shape, comps, background, nullptr, 80, 0.0));
        if (ref == 0.0)
            EXPECT_NEAR(comps[0].fit_length, t.trail_px, 0.6);
        else
            EXPECT_NEAR(comps[0].fit_length, shape.length, 0.5);
    }
}

// Failures end the fit unconverged with the components at their last accepted values.
TEST(ModelFitter, FailuresAreReported) {
    const sim::DataSet ds = sources(15.0, 0.0, 9);
    const Image im = image_of(ds.frames[0]);
    const auto& t = ds.frames[0].movers[0];
    PsfShape shape;
    shape.sigma_x = shape.sigma_y = true_sigma(ds);
    auto fit = [&](double x, double y, int g, double flux, const Image& image) {
        FitComponent c;
        c.x = x;
        c.y = y;
        c.flux = flux;
        std::vector<FitComponent> comps{c};
        double background = 400.0;
        const bool ok = fit_model(image, x, y, g, shape, shape, comps, background, nullptr, 80, 0.0);
        EXPECT_TRUE(std::isfinite(comps[0].x) || !std::isfinite(x));
        return ok;
    };
    // The source lies 3.5 px off the start: with a half-size of 3 the centre runs into its
    // limit, with 5 it reaches the source.
    EXPECT_FALSE(fit(t.x + 3.5, t.y, 3, t.flux, im));
    EXPECT_TRUE(fit(t.x + 3.5, t.y, 5, t.flux, im));
    EXPECT_FALSE(fit(kNaN, t.y, 6, t.flux, im));
    EXPECT_FALSE(fit(t.x, t.y, 6, kNaN, im));
    EXPECT_FALSE(fit(-50.0, -50.0, 6, t.flux, im));  // no pixel of the window on the image
    EXPECT_FALSE(fit(t.x, t.y, 0, t.flux, im));      // one pixel for four parameters
    EXPECT_FALSE(fit(t.x, t.y, 6, t.flux, Image{}));
    std::vector<FitComponent> none;
    double background = 400.0;
    EXPECT_FALSE(fit_model(im, t.x, t.y, 6, shape, shape, none, background, nullptr, 80, 0.0));
}

// The frame PSF from the plate's reference stars of a reduced Gaussian field.
TEST(FramePsf, MeasuresTheFieldsWidth) {
    SimRun r = make_run("ordinary", [](sim::Scenario& sc) {
        sc.psf = "gaussian";
        sc.frames = 1;
    });
    Frame& f = r.result.frames[0];
    ASSERT_TRUE(f.solved);
    const double s = r.ds.scenario.fwhm_px() / kFwhmPerSigma;
    const FramePsf psf = estimate_frame_psf(f, 59999.0, 4.0);
    ASSERT_TRUE(psf.ok);
    EXPECT_NEAR(psf.shape.sigma_x, s, 0.05 * s);
    EXPECT_NEAR(psf.shape.sigma_y, s, 0.05 * s);
    EXPECT_EQ(psf.shape.length, 0.0);
    // The detection fluxes are aperture fluxes: a little below the total.
    EXPECT_GT(psf.aperture_ratio, 0.8);
    EXPECT_LT(psf.aperture_ratio, 1.05);

    // The estimate needs five good stars: switch the stars on one by one until it
    // succeeds, then off again the last one.
    const std::vector<bool> used = f.plate.match_used;
    f.plate.match_used.assign(used.size(), false);
    size_t k = 0;
    for (; k < used.size(); ++k) {
        if (!used[k]) continue;
        f.plate.match_used[k] = true;
        if (estimate_frame_psf(f, 59999.0, 4.0).ok) break;
    }
    ASSERT_LT(k, used.size());
    f.plate.match_used[k] = false;
    EXPECT_FALSE(estimate_frame_psf(f, 59999.0, 4.0).ok);
}

}  // namespace
