// Accuracy figures of the model fitter against the simulator's truth (not timings): the
// centroid error of fitted point sources against the Cramer-Rao limit of the true
// (pixel-integrated Gaussian) PSF at SNR 20-300, and the recovered length and direction of
// trails. Each benchmark runs once and prints its table; the headline numbers are counters.
//   build/bin/fitter_figures_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "../tests/cramer_rao.h"
#include "../tests/pipeline_fixture.h"
#include "figures_sim.h"
#include "movers/model_fitter.h"

using namespace orvane;
using namespace pipeline_fixture;
using figures::mag_for_snr;
using figures::sd;

namespace {

// A frame of point sources (rate-0 movers) or trails on a flat sky, Gaussian PSF.
sim::Scenario point_field(double mag, double rate, uint64_t seed, std::mt19937_64& rng) {
    // Starts from the ordinary scenario and strips everything but the movers: one frame, no stars,
    // a flat sky, no hot pixels or cosmic rays and a Gaussian PSF, so that each fit sees one
    // isolated source on a known background.
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("ordinary"));
    sc.seed = seed;
    sc.frames = 1;
    sc.star_density = 0.0;
    sc.sky_gradient_x = sc.sky_gradient_y = 0.0;
    sc.hot_pixels = sc.cosmic_rays = 0;
    sc.psf = "gaussian";
    sc.movers.clear();
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Lays out 48 movers on an 8 x 6 grid of cells, one per cell, so that neighbours stay far
    // apart; the shared generator also draws the later starting guesses, so the whole table
    // depends on this order of draws.
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 8; ++i) {
            sim::MoverSpec m;
            m.mag = mag;
            m.rate = rate;
            m.pa = 360.0 * u(rng);
            // Each source sits at its cell's centre, shifted by at most 0.15 of a cell per axis:
            // for i = 0 and the highest draw, fx = (0.5 + 0.15) / 8 = 0.08125.
            m.fx = (i + 0.5 + 0.3 * (u(rng) - 0.5)) / 8.0;
            m.fy = (j + 0.5 + 0.3 * (u(rng) - 0.5)) / 6.0;
            sc.movers.push_back(m);
        }
    return sc;
}

void FitterCramerRao(benchmark::State& state) {
    for (auto _ : state) {
        std::printf("\nFitter: point sources, true Gaussian width fixed, flux/position/background free\n");
        std::printf("  SNR   sources   rms error (px)   Cramer-Rao (px)   ratio   reported/actual\n");
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> u(-0.5, 0.5);
        double worst = 0.0;
        for (double snr : {20.0, 50.0, 100.0, 200.0, 300.0}) {
            double e2 = 0, c2 = 0, r2 = 0;
            int n = 0;
            for (uint64_t seed = 1; seed <= 10; ++seed) {
                // The scenario is built with a placeholder magnitude first because mag_for_snr
                // needs the scenario's sky, PSF and exposure; the real magnitude is then set on
                // every mover.
                sim::Scenario sc = point_field(0.0, 0.0, seed, rng);
                const double mag = mag_for_snr(sc, snr, 0.0);
                for (auto& m : sc.movers) m.mag = mag;
                const sim::DataSet ds = sim::simulate(sc);
                const Image im = image_of(ds.frames[0]);
                // The PSF's sigma is fixed at the simulator's true width, so only flux, position
                // and background are fitted; the fit size grows with it, e.g. sigma 1.5 gives
                // ceil(4.5) + 1 = 6.
                const double s = sc.fwhm_px() / kFwhmPerSigma;
                const int g = static_cast<int>(std::ceil(3.0 * s)) + 1;
                PsfShape shape;
                shape.sigma_x = shape.sigma_y = s;
                for (const auto& t : ds.frames[0].movers) {
                    FitComponent c;
                    // Starting guesses are spread around the truth: up to 0.3 px per axis in
                    // position, 10 % in flux and 2.5 ADU in background.
                    c.x = t.x + 0.6 * u(rng);
                    c.y = t.y + 0.6 * u(rng);
                    c.flux = t.flux * (1.0 + 0.2 * u(rng));
                    c.gain = sc.gain;
                    // Per-pixel noise in ADU: the sky's shot noise and the read noise added in
                    // electrons, then divided by the gain.
                    c.pixel_noise = std::sqrt(sc.sky_adu * sc.gain + sc.read_noise_e * sc.read_noise_e) / sc.gain;
                    std::vector<FitComponent> comps{c};
                    double bg = sc.bias_adu + sc.sky_adu + 5.0 * u(rng);
                    // Fits that fail are left out, so n counts only the converged ones.
                    if (!fit_model(im, t.x, t.y, g, shape, shape, comps, bg, nullptr, 80, 0.0)) continue;
                    double vx, vy;
                    cramer_rao::position_variance(t.x, t.y, t.flux, sc.sky_adu, s, sc, g, vx, vy);
                    e2 += std::pow(comps[0].x - t.x, 2) + std::pow(comps[0].y - t.y, 2);
                    c2 += vx + vy;
                    r2 += comps[0].err_x * comps[0].err_x + comps[0].err_y * comps[0].err_y;
                    ++n;
                }
            }
            // The 2n in the printed per-axis rms values cancels here, so the ratio compares the
            // summed squared errors with the summed Cramer-Rao variances directly; 1 means the
            // fitter reaches the limit.
            const double ratio = std::sqrt(e2 / c2);
            worst = std::max(worst, ratio);
            // The last column is the fitter's reported errors against its actual ones.
            std::printf("  %4.0f   %5d       %.4f          %.4f          %.3f     %.3f\n", snr, n,
                        std::sqrt(e2 / (2 * n)), std::sqrt(c2 / (2 * n)), ratio, std::sqrt(r2 / e2));
        }
        state.counters["worst_ratio"] = worst;
    }
}
BENCHMARK(FitterCramerRao)->Iterations(1)->Unit(benchmark::kSecond);

void FitterTrails(benchmark::State& state) {
    for (auto _ : state) {
        std::printf("\nFitter: trails (start 1 px, 20 %% in length and 5 deg off the truth)\n");
        std::printf("  length   SNR   fits   length bias (px)   length sd (px)   angle sd (deg)   centre rms (px)\n");
        std::mt19937_64 rng(9);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double length : {8.0, 15.0, 25.0, 40.0}) {
            for (double snr : {30.0, 100.0}) {
                std::vector<double> dl, da;
                double c2 = 0;
                for (uint64_t seed = 1; seed <= 3; ++seed) {
                    sim::Scenario sc = point_field(0.0, 0.0, seed, rng);
                    // The movers' rate is derived from the wanted trail length through the
                    // scenario's pixel scale and exposure, so the trails come out near that
                    // length.
                    const double rate = length * sc.scale_x() * 60.0 / sc.exposure_s;
                    const double mag = mag_for_snr(sc, snr, length);
                    for (auto& m : sc.movers) {
                        m.mag = mag;
                        m.rate = rate;
                    }
                    const sim::DataSet ds = sim::simulate(sc);
                    const Image im = image_of(ds.frames[0]);
                    const double s = sc.fwhm_px() / kFwhmPerSigma;
                    for (const auto& t : ds.frames[0].movers) {
                        const double angle = std::atan2(t.y_end - t.y_start, t.x_end - t.x_start);
                        PsfShape shape;
                        shape.sigma_x = shape.sigma_y = s;
                        shape.pixel_integration = s >= 1.2;  // as the trail search fits
                        // The trail's starting shape is off the truth by up to 20 % in length and
                        // 5 degrees in direction, and the centre by up to 1 px per axis; flux and
                        // background start at their true values.
                        shape.length = t.trail_px * (1.0 + 0.2 * u(rng));
                        const double a0 = angle + 5.0 * kDegToRad * u(rng);
                        shape.ux = std::cos(a0);
                        shape.uy = std::sin(a0);
                        FitComponent c;
                        c.x = t.x + u(rng);
                        c.y = t.y + u(rng);
                        c.flux = t.flux;
                        c.trail = true;
                        std::vector<FitComponent> comps{c};
                        double bg = sc.bias_adu + sc.sky_adu;
                        // The fit size follows the trail's length and the PSF, capped at 60:
                        // length 40 with sigma 1.5 gives ceil(30 + 4.5) + 2 = 37.
                        const int g = std::min(static_cast<int>(std::ceil(0.75 * shape.length + 3 * s)) + 2, 60);
                        if (!fit_model(im, c.x, c.y, g, shape, shape, comps, bg, nullptr, 60, 3 * s + 3)) continue;
                        dl.push_back(comps[0].fit_length - t.trail_px);
                        // A trail's direction is the same either way along it, so the angle error
                        // is folded into 0 to 90 degrees: a fit at 179 degrees from the truth
                        // counts as 1 degree.
                        double turn = std::fmod(std::fabs(std::atan2(comps[0].fit_sin, comps[0].fit_cos) - angle), kPi);
                        turn = std::min(turn, kPi - turn);
                        da.push_back(turn * kRadToDeg);
                        c2 += std::pow(comps[0].x - t.x, 2) + std::pow(comps[0].y - t.y, 2);
                    }
                }
                double bias = 0;
                for (double v : dl) bias += v;
                bias /= dl.size();
                double a2 = 0;
                for (double v : da) a2 += v * v;
                // The angle column is an rms about zero, not a standard deviation, and the centre
                // rms is per axis.
                std::printf("  %5.0f   %4.0f   %4zu      %+7.3f           %6.3f           %6.3f           %6.3f\n",
                            length, snr, dl.size(), bias, sd(dl), std::sqrt(a2 / da.size()),
                            std::sqrt(c2 / (2 * dl.size())));
            }
        }
    }
}
BENCHMARK(FitterTrails)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
