// Accuracy figures of the mover stages against the simulator's truth (not timings):
//  - linking (with the brightness filter): completeness per per-frame SNR bin and per rate
//    bin, the causes of the misses, false movers per field and what they are made of, and the
//    spread of position error / reported uncertainty, over simulated 1.9-megapixel fields with
//    40 injected movers each (sparse and crowded star fields, 3, 4, 6 and 8 frames, three
//    seeds), at the default settings, with link_mag_e = 1 and with max_rate = 10"/min. The
//    per-frame SNR is the simulator's expected PSF-fit SNR (sim::expected_snr); the aperture
//    SNR the detection reports is about 0.65 of it;
//  - the model fitter: centroid error of fitted point sources against the Cramer-Rao limit of
//    the true (pixel-integrated Gaussian) PSF at SNR 20-300, and the recovered length and
//    direction of trails.
// Each benchmark runs once and prints its table; the headline numbers are also counters.
//   build/bin/mover_figures_bench   (a few minutes of CPU: the 24 fields are reduced once)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/pipeline_fixture.h"
#include "detect/detect.h"
#include "movers/brightness_filter.h"
#include "movers/linker.h"
#include "movers/model_fitter.h"
#include "reports/uncertainty.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

constexpr int kMoversPerField = 40;

// Magnitude of a mover with the given single-frame SNR (its trail included).
double mag_for_snr(const sim::Scenario& sc, double snr, double trail_px) {
    double lo = 5.0, hi = 30.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (sim::expected_snr(sc, mid, trail_px) > snr ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

struct Injected {
    double snr, rate;
};

// The example's optics and sky with 40 movers over per-frame SNR 3-60 and 0.05-8"/min,
// log-uniform, each placed in its own cell of an 8 x 5 grid so that whole paths stay on
// the image.
sim::Scenario field(bool crowded, int frames, uint64_t seed, std::vector<Injected>& injected) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("example"));
    sc.name = "movers";
    sc.seed = seed;
    sc.frames = frames;
    if (crowded) sc.star_density = 8.0;
    sc.movers.clear();
    injected.clear();
    std::mt19937_64 rng(seed * 7919 + static_cast<uint64_t>(frames) * 31 + (crowded ? 1 : 0));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double scale = sc.scale_x();
    const double span = (frames - 1) * sc.interval_s / 60.0;
    for (int m = 0; m < kMoversPerField; ++m) {
        Injected in{std::exp(std::log(3.0) + u(rng) * std::log(60.0 / 3.0)),
                    std::exp(std::log(0.05) + u(rng) * std::log(8.0 / 0.05))};
        const double pa = 360.0 * u(rng);
        const double trail = in.rate * sc.exposure_s / 60.0 / scale;
        const double d = in.rate * span / scale;  // path length, px
        const double dx = -d * std::sin(pa * kDegToRad), dy = d * std::cos(pa * kDegToRad);
        const double cw = (sc.width - 80.0) / 8.0, ch = (sc.height - 80.0) / 5.0;
        double mx = 40.0 + cw * (m % 8 + 0.2 + 0.6 * u(rng));
        double my = 40.0 + ch * (m / 8 + 0.2 + 0.6 * u(rng));
        mx = std::clamp(mx, 40.0 + std::fabs(dx) / 2, sc.width - 41.0 - std::fabs(dx) / 2);
        my = std::clamp(my, 40.0 + std::fabs(dy) / 2, sc.height - 41.0 - std::fabs(dy) / 2);
        sim::MoverSpec mover;
        mover.name = "M" + std::to_string(m + 1);
        mover.mag = mag_for_snr(sc, in.snr, trail);
        mover.rate = in.rate;
        mover.pa = pa;
        mover.fx = (mx - dx / 2) / (sc.width - 1);
        mover.fy = (my - dy / 2) / (sc.height - 1);
        sc.movers.push_back(mover);
        injected.push_back(in);
    }
    return sc;
}

// Sky offset (arcsec east, north) of a measurement from the truth.
void offset(const sim::SourceTruth& t, const Measurement& m, double& dxi, double& deta) {
    sky_offset(t.ra, t.dec, m.ra, m.dec, dxi, deta);
}

double seg_distance(double px, double py, double x0, double y0, double x1, double y1) {
    const double vx = x1 - x0, vy = y1 - y0, l2 = vx * vx + vy * vy;
    const double s = l2 > 0 ? std::clamp(((px - x0) * vx + (py - y0) * vy) / l2, 0.0, 1.0) : 0.0;
    return std::hypot(px - x0 - s * vx, py - y0 - s * vy);
}

// What a measurement of a false mover lies on.
std::string made_of(const sim::DataSet& ds, const Measurement& m) {
    const sim::SimFrame& f = ds.frames[static_cast<size_t>(m.frame)];
    const double fwhm = ds.scenario.fwhm_px();
    for (const auto& t : f.movers)
        if (std::hypot(t.x - m.x, t.y - m.y) < 2.0 * fwhm) return "mover";
    for (const auto& c : f.cosmic_rays)
        if (seg_distance(m.x, m.y, c.x0, c.y0, c.x1, c.y1) < 3.0) return "cosmic ray";
    for (const auto& h : ds.hot_pixels)
        if (std::hypot(h.x - m.x, h.y - m.y) < 2.5) return "hot pixel";
    for (const auto& s : f.stars)
        if (std::hypot(s.x - m.x, s.y - m.y) < 2.0 * fwhm) return "star residual";
    return "noise";
}

struct Bins {
    std::vector<double> edges;
    std::vector<int> found, total;
    explicit Bins(std::vector<double> e) : edges(std::move(e)), found(edges.size() - 1), total(edges.size() - 1) {}
    void add(double v, bool ok) {
        for (size_t b = 0; b + 1 < edges.size(); ++b)
            if (v >= edges[b] && v < edges[b + 1]) {
                total[b] += 1;
                found[b] += ok ? 1 : 0;
            }
    }
    void print(const char* name) const {
        std::printf("%s\n", name);
        for (size_t b = 0; b < total.size(); ++b)
            std::printf("  %6.2f - %6.2f   %4d / %4d   %6.1f %%\n", edges[b], edges[b + 1], found[b], total[b],
                        total[b] ? 100.0 * found[b] / total[b] : 0.0);
    }
};

double sd(const std::vector<double>& v) {
    double m = 0, s = 0;
    for (double x : v) m += x;
    m /= v.size();
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / (v.size() - 1));
}

// One simulated field reduced to solved plates (no mover search yet), kept for all variants.
struct Reduced {
    bool crowded = false;
    int frames = 0;
    std::vector<Injected> injected;
    SimRun run;
};

const std::vector<Reduced>& reduced_fields() {
    static std::vector<Reduced> fields;
    if (!fields.empty()) return fields;
    for (int crowded = 0; crowded < 2; ++crowded)
        for (int frames : {3, 4, 6, 8})
            for (uint64_t seed : {11u, 22u, 33u}) {
                Reduced f;
                f.crowded = crowded != 0;
                f.frames = frames;
                f.run.ds = sim::simulate(field(f.crowded, frames, seed, f.injected));
                f.run.session.settings = settings_of(f.run.ds, "figures");
                f.run.catalog = catalog_of(f.run.ds, "figures",
                                           setting_number(f.run.session.settings, "catalog_faint_mag", 18.0));
                reduce(f.run, false);
                fields.push_back(std::move(f));
            }
    return fields;
}

// Why a mover was missed: what the detections near its true positions were.
std::string miss_reason(const Reduced& f, const std::vector<Frame>& frames, size_t t) {
    int detected = 0, free = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        const Frame& fr = frames[k];
        const auto& truth = f.run.ds.frames[k].movers[t];
        const double scale = 0.5 * (pixel_scale_x(fr.plate) + pixel_scale_y(fr.plate));
        for (size_t d = 0; d < fr.detections.size(); ++d) {
            if (std::hypot(fr.detections[d].x - truth.x, fr.detections[d].y - truth.y) * scale >= 1.5) continue;
            ++detected;
            free += fr.detection_status[d] == 0 ? 1 : 0;
            break;
        }
    }
    if (detected < 3) return "detected on fewer than 3 images";
    if (free < 3) return "flagged stationary (motion unresolved)";
    return "rejected by the tests";
}

// The linker and the brightness filter over every field with the settings of `variant`:
// 0 defaults, 1 link_mag_e = 1, 2 max_rate = 10"/min.
void Linking(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    const std::vector<Reduced>& fields = reduced_fields();
    for (auto _ : state) {
        Bins by_snr({3, 5, 8, 12, 20, 35, 60.01});
        Bins by_rate({0.05, 0.1, 0.3, 1, 3, 8.01});  // SNR >= 8 only
        std::map<std::string, Bins> by_frames;
        std::map<std::string, int> false_kinds, misses;
        std::vector<double> ratio_ra, ratio_dec, ratio_point;
        int false_movers = 0, hi_found = 0, hi_total = 0;
        double seconds = 0.0;
        for (const Reduced& f : fields) {
            const SimRun& r = f.run;
            Session s;
            s.settings = r.session.settings;
            if (variant == 1) s.settings["link_mag_e"] = "1";
            if (variant == 2) s.settings["max_rate"] = "10";
            s.frames = r.result.frames;
            s.run_gain = r.result.gain;
            std::vector<std::string> log;
            const std::clock_t c0 = std::clock();
            std::vector<Mover> movers = link_movers(s.frames, r.catalog, s.settings, log);
            brightness_filter(s.frames, movers);
            seconds += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
            std::vector<char> found(f.injected.size(), 0);
            for (const Mover& mv : movers) {
                // The truth mover with most measurements within 2" of it.
                int best = -1, best_n = 0;
                for (size_t t = 0; t < f.injected.size(); ++t) {
                    int n = 0;
                    for (const auto& m : mv.measurements) {
                        double dx, dy;
                        offset(r.ds.frames[static_cast<size_t>(m.frame)].movers[t], m, dx, dy);
                        n += std::hypot(dx, dy) < 2.0 ? 1 : 0;
                    }
                    if (n > best_n) {
                        best_n = n;
                        best = static_cast<int>(t);
                    }
                }
                if (best_n < 3) {
                    ++false_movers;
                    std::map<std::string, int> kinds;
                    for (const auto& m : mv.measurements) kinds[made_of(r.ds, m)] += 1;
                    std::string what;
                    for (const auto& [k, n] : kinds) what += (what.empty() ? "" : " + ") + k;
                    false_kinds[what] += 1;
                    continue;
                }
                const auto t = static_cast<size_t>(best);
                found[t] = 1;
                const bool point = f.injected[t].rate * r.ds.scenario.exposure_s / 60.0 < r.ds.scenario.fwhm_arcsec;
                for (const auto& m : mv.measurements) {
                    double dx, dy;
                    offset(r.ds.frames[static_cast<size_t>(m.frame)].movers[t], m, dx, dy);
                    const PositionUncertainty pu = position_uncertainty(s.frames, mv, m, s);
                    ratio_ra.push_back(dx / pu.sig_ra);
                    ratio_dec.push_back(dy / pu.sig_dec);
                    if (point && f.injected[t].snr >= 8) {
                        ratio_point.push_back(dx / pu.sig_ra);
                        ratio_point.push_back(dy / pu.sig_dec);
                    }
                }
            }
            const std::string key = std::string(f.crowded ? "crowded" : "sparse ") + " " + std::to_string(f.frames) +
                                    " frames";
            by_frames.try_emplace(key, std::vector<double>{3, 8, 60.01});
            for (size_t t = 0; t < f.injected.size(); ++t) {
                const Injected& in = f.injected[t];
                by_snr.add(in.snr, found[t]);
                by_frames.at(key).add(in.snr, found[t]);
                if (in.snr < 8) continue;
                by_rate.add(in.rate, found[t]);
                hi_total += 1;
                hi_found += found[t];
                if (!found[t])
                    misses[miss_reason(f, s.frames, t) + (in.rate < 0.3 ? ", rate < 0.3\"/min" : ", rate >= 0.3\"/min")] += 1;
            }
        }
        const char* names[] = {"default settings", "link_mag_e = 1", "max_rate = 10\"/min"};
        std::printf("\nLinking (%s): %zu fields of 1600 x 1200 px, %d movers each; linker %.2f s CPU in all\n",
                    names[variant], fields.size(), kMoversPerField, seconds);
        by_snr.print("completeness by per-frame SNR (all rates)");
        by_rate.print("completeness by rate (\"/min), SNR >= 8");
        std::printf("completeness by field (SNR 3-8 | SNR >= 8)\n");
        for (const auto& [k, b] : by_frames)
            std::printf("  %-22s %3d/%3d  %6.1f %%  |  %3d/%3d  %6.1f %%\n", k.c_str(), b.found[0], b.total[0],
                        100.0 * b.found[0] / std::max(1, b.total[0]), b.found[1], b.total[1],
                        100.0 * b.found[1] / std::max(1, b.total[1]));
        std::printf("movers of SNR >= 8 missed, by cause\n");
        for (const auto& [k, n] : misses) std::printf("  %4d  %s\n", n, k.c_str());
        std::printf("false movers: %d in %zu fields (%.3f per field)\n", false_movers, fields.size(),
                    static_cast<double>(false_movers) / fields.size());
        for (const auto& [k, n] : false_kinds) std::printf("  %3d  %s\n", n, k.c_str());
        std::printf("position error / reported uncertainty, %zu measurements: sd %.2f (RA) %.2f (Dec), "
                    "robust sd %.2f / %.2f; untrailed movers of SNR >= 8: sd %.2f, robust sd %.2f\n",
                    ratio_ra.size(), sd(ratio_ra), sd(ratio_dec), robust_sigma(ratio_ra), robust_sigma(ratio_dec),
                    sd(ratio_point), robust_sigma(ratio_point));
        state.counters["completeness_snr8"] = static_cast<double>(hi_found) / std::max(1, hi_total);
        state.counters["false_per_field"] = static_cast<double>(false_movers) / fields.size();
        state.counters["ratio_sd"] = 0.5 * (sd(ratio_ra) + sd(ratio_dec));
    }
}
BENCHMARK(Linking)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

// Pixel-integrated Gaussian and its derivative along one axis, for the Cramer-Rao limit.
double cell(double i, double c, double s) {
    const double k = 1.0 / (std::sqrt(2.0) * s);
    return 0.5 * (std::erf((i + 0.5 - c) * k) - std::erf((i - 0.5 - c) * k));
}
double cell_d(double i, double c, double s) {
    const double k = 1.0 / (std::sqrt(2.0) * s);
    const double a = (i + 0.5 - c) * k, b = (i - 0.5 - c) * k;
    return -k / std::sqrt(kPi) * (std::exp(-a * a) - std::exp(-b * b));
}

// Cramer-Rao variance of x and y (px^2) for a source of flux f at (x, y) on background b
// (ADU above bias) in the window of half-size g, flux, position and background free.
void cramer_rao(double x, double y, double f, double b, double s, const sim::Scenario& sc, int g, double& vx,
                double& vy) {
    double fm[4][4] = {};
    const long cx = std::lround(x), cy = std::lround(y);
    for (long j = cy - g; j <= cy + g; ++j)
        for (long i = cx - g; i <= cx + g; ++i) {
            const double px = cell(i, x, s), py = cell(j, y, s);
            const double mu = b + f * px * py;
            const double var = (mu * sc.gain + sc.read_noise_e * sc.read_noise_e) / (sc.gain * sc.gain);
            const double d[4] = {px * py, -f * cell_d(i, x, s) * py, -f * px * cell_d(j, y, s), 1.0};
            for (int p = 0; p < 4; ++p)
                for (int q = 0; q < 4; ++q) fm[p][q] += d[p] * d[q] / var;
        }
    // Invert by Gauss-Jordan.
    double inv[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int c = 0; c < 4; ++c) {
        const double p = fm[c][c];
        for (int k = 0; k < 4; ++k) {
            fm[c][k] /= p;
            inv[c][k] /= p;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double m = fm[r][c];
            for (int k = 0; k < 4; ++k) {
                fm[r][k] -= m * fm[c][k];
                inv[r][k] -= m * inv[c][k];
            }
        }
    }
    vx = inv[1][1];
    vy = inv[2][2];
}

// A frame of point sources (rate-0 movers) or trails on a flat sky, Gaussian PSF.
sim::Scenario point_field(double mag, double rate, uint64_t seed, std::mt19937_64& rng) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("ordinary"));
    sc.seed = seed;
    sc.frames = 1;
    sc.star_density = 0.0;
    sc.sky_gradient_x = sc.sky_gradient_y = 0.0;
    sc.hot_pixels = sc.cosmic_rays = 0;
    sc.psf = "gaussian";
    sc.movers.clear();
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 8; ++i) {
            sim::MoverSpec m;
            m.mag = mag;
            m.rate = rate;
            m.pa = 360.0 * u(rng);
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
                sim::Scenario sc = point_field(0.0, 0.0, seed, rng);
                const double mag = mag_for_snr(sc, snr, 0.0);
                for (auto& m : sc.movers) m.mag = mag;
                const sim::DataSet ds = sim::simulate(sc);
                const Image im = image_of(ds.frames[0]);
                const double s = sc.fwhm_px() / kFwhmPerSigma;
                const int g = static_cast<int>(std::ceil(3.0 * s)) + 1;
                PsfShape shape;
                shape.sigma_x = shape.sigma_y = s;
                for (const auto& t : ds.frames[0].movers) {
                    FitComponent c;
                    c.x = t.x + 0.6 * u(rng);
                    c.y = t.y + 0.6 * u(rng);
                    c.flux = t.flux * (1.0 + 0.2 * u(rng));
                    c.gain = sc.gain;
                    c.pixel_noise = std::sqrt(sc.sky_adu * sc.gain + sc.read_noise_e * sc.read_noise_e) / sc.gain;
                    std::vector<FitComponent> comps{c};
                    double bg = sc.bias_adu + sc.sky_adu + 5.0 * u(rng);
                    if (!fit_model(im, t.x, t.y, g, shape, shape, comps, bg, nullptr, 80, 0.0)) continue;
                    double vx, vy;
                    cramer_rao(t.x, t.y, t.flux, sc.sky_adu, s, sc, g, vx, vy);
                    e2 += std::pow(comps[0].x - t.x, 2) + std::pow(comps[0].y - t.y, 2);
                    c2 += vx + vy;
                    r2 += comps[0].err_x * comps[0].err_x + comps[0].err_y * comps[0].err_y;
                    ++n;
                }
            }
            const double ratio = std::sqrt(e2 / c2);
            worst = std::max(worst, ratio);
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
                        const int g = std::min(static_cast<int>(std::ceil(0.75 * shape.length + 3 * s)) + 2, 60);
                        if (!fit_model(im, c.x, c.y, g, shape, shape, comps, bg, nullptr, 60, 3 * s + 3)) continue;
                        dl.push_back(comps[0].fit_length - t.trail_px);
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
                std::printf("  %5.0f   %4.0f   %4zu      %+7.3f           %6.3f           %6.3f           %6.3f\n",
                            length, snr, dl.size(), bias, sd(dl), std::sqrt(a2 / da.size()),
                            std::sqrt(c2 / (2 * dl.size())));
            }
        }
    }
}
BENCHMARK(FitterTrails)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
