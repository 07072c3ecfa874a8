// Accuracy figures of the trail search and the trail-position pass against the simulator's
// truth (not timings):
//  - trail search: completeness per trail length and per-frame SNR bin, the recovered length
//    and direction, and the trails that match no truth, on single simulated frames of the
//    example's optics (Moffat PSF, 1600 x 1200) holding 20 trails each (length 3-150 px and
//    per-frame SNR 5-100, log-uniform; all directions), a third of them placed 15-40 px from
//    one of the field's saturated bright stars (halo clutter). The search runs at once after
//    the detection, at the defaults (longest kernel for trail_max_len = 30) and with
//    trail_max_len = 150;
//  - false trails: trails found on fields without any trail, on single frames (search at once)
//    and in whole 4-frame runs at the defaults (late search, stationary sources masked);
//  - trail-position pass: position error of the mid-exposure centre against the truth for the
//    default pass (trailed model when the trail is long enough) and for the plain point fit
//    (trail_fit = 2), per trail length, and error / reported uncertainty (sqrt of the fitted
//    covariance) of the default pass. The movers are built from the truth (rate and position
//    angle) with each measurement at the detection the linker would use, so that the pass is
//    measured apart from the linking.
//  - short trails: recovered length and direction of 6-15 px trails at per-frame SNR 5-30, on
//    the Moffat PSF and, as the control, on a Gaussian PSF of the same FWHM.
// The per-frame SNR is the simulator's expected PSF-fit SNR of the whole trail
// (sim::expected_snr).
//   build/bin/trail_figures_bench   (several minutes of CPU)
// TRAIL_FIGURES_FIELDS=N uses at most N fields per figure (while iterating);
// TRAIL_FIGURES_OUTLIERS=1 prints the trail-position measurements 5 sigma or more off the
// truth, =all also the error / sigma of every stored covariance.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/pipeline_fixture.h"
#include "astrometry/plate.h"
#include "detect/detect.h"
#include "figures_sim.h"
#include "movers/trail_position.h"
#include "movers/trail_search.h"
#include "reports/uncertainty.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

constexpr int kTrailsPerField = 20;
const std::vector<double> kLengthEdges{3, 6, 12, 25, 50, 100, 150.01};
const std::vector<double> kSnrEdges{5, 10, 20, 50, 100.01};


int bin_of(const std::vector<double>& edges, double v) {
    for (size_t b = 0; b + 1 < edges.size(); ++b)
        if (v >= edges[b] && v < edges[b + 1]) return static_cast<int>(b);
    return -1;
}

double median(std::vector<double> v) { return v.empty() ? kNaN : median_of(v); }

// Robust spread (1.4826 MAD); NaN for fewer than 3 values.
double spread(const std::vector<double>& v) { return v.size() < 3 ? kNaN : robust_sigma(v); }

double rms(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return v.empty() ? kNaN : std::sqrt(s / static_cast<double>(v.size()));
}


// The example's optics, one frame (or `frames`), with its bright stars and `n` trails.
struct Injected {
    double length, snr, angle;  // px, per-frame SNR, direction (radians, pixel coordinates)
};

sim::Scenario trail_field(uint64_t seed, int frames, int n, double min_len, double max_len,
                          double min_snr, std::vector<Injected>& injected, double max_snr = 100.0) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("example"));
    sc.name = "trails";
    sc.seed = seed;
    sc.frames = frames;
    sc.bright_stars = 12;
    if (frames > 1) sc.interval_s = 75.0;  // short paths: fast movers stay on the image
    sc.movers.clear();
    injected.clear();
    if (n == 0) return sc;
    // The bright stars of the field (the movers do not change the stars of a seed).
    sim::Scenario bare = sc;
    bare.frames = 1;
    const sim::DataSet stars_only = sim::simulate(bare);
    std::vector<std::pair<double, double>> bright;
    for (const auto& s : stars_only.frames[0].stars)
        if (s.saturated) bright.emplace_back(s.x, s.y);

    std::mt19937_64 rng(seed * 104729 + static_cast<uint64_t>(frames));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double scale = sc.scale_x();
    const double span = (frames - 1) * sc.interval_s / 60.0;
    for (int m = 0; m < n; ++m) {
        Injected in{std::exp(std::log(min_len) + u(rng) * std::log(max_len / min_len)),
                    std::exp(std::log(min_snr) + u(rng) * std::log(max_snr / min_snr)), 0.0};
        const double pa = 360.0 * u(rng);
        const double rate = in.length * scale * 60.0 / sc.exposure_s;  // arcsec/min
        const double path = rate * span / scale + in.length;           // px over the run
        const double dx = -std::sin(pa * kDegToRad), dy = std::cos(pa * kDegToRad);  // x flipped: east left
        const double cw = (sc.width - 80.0) / 5.0, ch = (sc.height - 80.0) / 4.0;
        double mx = 40.0 + cw * (m % 5 + 0.5 + 0.3 * (u(rng) - 0.5));
        double my = 40.0 + ch * (m / 5 % 4 + 0.5 + 0.3 * (u(rng) - 0.5));
        if (m % 3 == 0 && !bright.empty()) {
            // Beside a bright star: its halo in the window.
            const auto& b = bright[static_cast<size_t>(m / 3) % bright.size()];
            const double r = 15.0 + 25.0 * u(rng), a = kTwoPi * u(rng);
            mx = b.first + r * std::cos(a);
            my = b.second + r * std::sin(a);
        }
        const double hx = 0.5 * std::fabs(dx) * path + 30.0, hy = 0.5 * std::fabs(dy) * path + 30.0;
        mx = std::clamp(mx, hx, sc.width - 1.0 - hx);
        my = std::clamp(my, hy, sc.height - 1.0 - hy);
        sim::MoverSpec mover;
        mover.name = "T" + std::to_string(m + 1);
        mover.mag = figures::mag_for_snr(sc, in.snr, in.length);
        mover.rate = rate;
        mover.pa = pa;
        // Centre of the whole path at the middle of the run.
        const double first = -0.5 * rate * span / scale;
        mover.fx = (mx + first * dx) / (sc.width - 1);
        mover.fy = (my + first * dy) / (sc.height - 1);
        sc.movers.push_back(mover);
        injected.push_back(in);
    }
    return sc;
}

// Number of fields of a figure: `normal`, or fewer while iterating (TRAIL_FIGURES_FIELDS).
uint64_t fields(uint64_t normal) {
    const char* e = std::getenv("TRAIL_FIGURES_FIELDS");
    const long n = e ? std::atol(e) : 0;
    return n > 0 ? std::min<uint64_t>(normal, static_cast<uint64_t>(n)) : normal;
}

// The truth trail a found trail lies on: index of the mover, or -1.
int matched_truth(const sim::SimFrame& f, const Detection& d, double fwhm) {
    for (size_t k = 0; k < f.movers.size(); ++k) {
        const sim::SourceTruth& t = f.movers[k];
        const double vx = t.x_end - t.x_start, vy = t.y_end - t.y_start, len = std::hypot(vx, vy);
        const double ux = len > 0 ? vx / len : 1.0, uy = len > 0 ? vy / len : 0.0;
        const double along = (d.x - t.x) * ux + (d.y - t.y) * uy;
        const double across = std::fabs((d.x - t.x) * uy - (d.y - t.y) * ux);
        if (across > std::max(3.0, fwhm) || std::fabs(along) > 0.5 * len + 3.0) continue;
        double turn = std::fmod(std::fabs(d.trail_angle - std::atan2(vy, vx)), kPi);
        turn = std::min(turn, kPi - turn);
        if (len >= 2.0 * fwhm && turn > 20.0 * kDegToRad) continue;
        return static_cast<int>(k);
    }
    return -1;
}

double seg_distance(double px, double py, double x0, double y0, double x1, double y1) {
    const double vx = x1 - x0, vy = y1 - y0, l2 = vx * vx + vy * vy;
    const double s = l2 > 0 ? std::clamp(((px - x0) * vx + (py - y0) * vy) / l2, 0.0, 1.0) : 0.0;
    return std::hypot(px - x0 - s * vx, py - y0 - s * vy);
}

// What a trail that matches no truth trail lies on.
std::string made_of(const sim::DataSet& ds, size_t k, const Detection& d) {
    const sim::SimFrame& f = ds.frames[k];
    const double fwhm = ds.scenario.fwhm_px();
    for (const auto& t : f.movers)
        if (seg_distance(d.x, d.y, t.x_start, t.y_start, t.x_end, t.y_end) < 0.5 * d.trail_length + 3.0 * fwhm)
            return "beside a trail";
    for (const auto& c : f.cosmic_rays)
        if (seg_distance(d.x, d.y, c.x0, c.y0, c.x1, c.y1) < 0.5 * d.trail_length + 3.0) return "cosmic ray";
    for (const auto& h : ds.hot_pixels)
        if (std::hypot(h.x - d.x, h.y - d.y) < 0.5 * d.trail_length + 3.0) return "hot pixel";
    for (const auto& s : f.stars)
        if (s.saturated && std::hypot(s.x - d.x, s.y - d.y) < 80.0) return "bright star's halo";
    int near = 0;
    for (const auto& s : f.stars)
        near += std::hypot(s.x - d.x, s.y - d.y) < 0.5 * d.trail_length + fwhm ? 1 : 0;
    if (near >= 2) return "stars in a row";
    if (near == 1) return "one star";
    return "noise";
}

std::string causes(const std::map<std::string, int>& m) {
    std::string out;
    for (const auto& [what, n] : m) out += "  " + what + " " + std::to_string(n) + ";";
    return out;
}

// One frame detected and searched at once.
Frame searched_frame(const sim::DataSet& ds, size_t k, const Settings& settings, TrailTiming& t) {
    Frame f(image_of(ds.frames[k]));
    const DetectionParams p = make_detection_params(settings);
    DeferredTrailInput held;
    f.detections = detect_frame(f, p, &held);
    trail_search_now(f, p, held, t);
    return f;
}

struct Table {
    std::vector<std::vector<int>> found, total;
    Table() : found(kLengthEdges.size() - 1, std::vector<int>(kSnrEdges.size() - 1)), total(found) {}
};

void print_table(const Table& t) {
    std::printf("  length px \\ SNR");
    for (size_t s = 0; s + 1 < kSnrEdges.size(); ++s) std::printf("   %3.0f-%-3.0f ", kSnrEdges[s], kSnrEdges[s + 1]);
    std::printf("\n");
    for (size_t l = 0; l < t.total.size(); ++l) {
        std::printf("  %5.0f - %-5.0f  ", kLengthEdges[l], kLengthEdges[l + 1]);
        for (size_t s = 0; s < t.total[l].size(); ++s) {
            if (t.total[l][s] == 0)
                std::printf("       -    ");
            else
                std::printf("  %3.0f%% (%2d)", 100.0 * t.found[l][s] / t.total[l][s], t.total[l][s]);
        }
        std::printf("\n");
    }
}

void Completeness(benchmark::State& state) {
    const double max_len = static_cast<double>(state.range(0));
    for (auto _ : state) {
        Table table;
        std::vector<std::vector<double>> len_ratio(kLengthEdges.size() - 1), turn(kLengthEdges.size() - 1);
        int unmatched = 0, frames = 0, found_all = 0, total_all = 0;
        std::map<std::string, int> unmatched_causes;
        for (uint64_t seed = 1; seed <= fields(24); ++seed) {
            std::vector<Injected> injected;
            const sim::DataSet ds = sim::simulate(trail_field(seed, 1, kTrailsPerField, 3.0, 150.0, 5.0, injected));
            Settings settings = settings_of(ds, "trail_figures");
            settings["trail_max_len"] = std::to_string(max_len);
            TrailTiming t;
            const Frame f = searched_frame(ds, 0, settings, t);
            ++frames;
            const sim::SimFrame& sf = ds.frames[0];
            const double fwhm = ds.scenario.fwhm_px();
            std::vector<int> best(sf.movers.size(), -1);
            for (size_t d = 0; d < f.detections.size(); ++d) {
                const Detection& det = f.detections[d];
                if (!(det.trail_length > 0.0)) continue;
                const int m = matched_truth(sf, det, fwhm);
                if (m < 0) {
                    ++unmatched;
                    ++unmatched_causes[made_of(ds, 0, det)];
                    continue;
                }
                // The longest piece found on a truth trail stands for it.
                if (best[static_cast<size_t>(m)] < 0 ||
                    det.trail_length > f.detections[static_cast<size_t>(best[static_cast<size_t>(m)])].trail_length)
                    best[static_cast<size_t>(m)] = static_cast<int>(d);
            }
            for (size_t m = 0; m < sf.movers.size(); ++m) {
                const sim::SourceTruth& tr = sf.movers[m];
                const int lb = bin_of(kLengthEdges, tr.trail_px), sb = bin_of(kSnrEdges, injected[m].snr);
                if (lb < 0 || sb < 0) continue;
                const bool ok = best[m] >= 0;
                table.total[static_cast<size_t>(lb)][static_cast<size_t>(sb)] += 1;
                table.found[static_cast<size_t>(lb)][static_cast<size_t>(sb)] += ok ? 1 : 0;
                ++total_all;
                found_all += ok ? 1 : 0;
                if (!ok) continue;
                const Detection& d = f.detections[static_cast<size_t>(best[m])];
                len_ratio[static_cast<size_t>(lb)].push_back(d.trail_length / tr.trail_px);
                double a = std::fmod(d.trail_angle - std::atan2(tr.y_end - tr.y_start, tr.x_end - tr.x_start), kPi);
                if (a > kPi / 2) a -= kPi;
                if (a < -kPi / 2) a += kPi;
                turn[static_cast<size_t>(lb)].push_back(a * kRadToDeg);
            }
        }
        std::printf("\nTrail completeness, trail_max_len %.0f (%d frames, %d trails; found %d)\n", max_len,
                    frames, total_all, found_all);
        print_table(table);
        std::printf("  trails matching no truth: %d in %d frames (%.2f per frame):%s\n", unmatched, frames,
                    static_cast<double>(unmatched) / frames, causes(unmatched_causes).c_str());
        std::printf("  recovered length / true length and direction error (deg), per length bin:\n");
        for (size_t l = 0; l < len_ratio.size(); ++l)
            std::printf("  %5.0f - %-5.0f  n %3zu  length ratio median %.3f spread %.3f   direction median %+.2f spread %.2f\n",
                        kLengthEdges[l], kLengthEdges[l + 1], len_ratio[l].size(), median(len_ratio[l]),
                        spread(len_ratio[l]), median(turn[l]), spread(turn[l]));
        state.counters["found_fraction"] = static_cast<double>(found_all) / std::max(1, total_all);
        state.counters["unmatched_per_frame"] = static_cast<double>(unmatched) / frames;
    }
}
BENCHMARK(Completeness)->Arg(30)->Arg(150)->Iterations(1)->Unit(benchmark::kSecond);

// Short trails (6-15 px, per-frame SNR 5-30), the lengths where the trailed model's fixed
// Gaussian PSF differs most from a real star's profile: recovered length and direction per
// length and SNR bin, on the Moffat PSF of the example (beta 3) and, as the control, on a
// Gaussian PSF of the same FWHM.
void ShortTrails(benchmark::State& state) {
    const bool moffat = state.range(0) != 0;
    const std::vector<double> len_edges{6, 8, 10, 12, 15.01}, snr_edges{5, 8, 12, 20, 30.01};
    for (auto _ : state) {
        const size_t nl = len_edges.size() - 1, ns = snr_edges.size() - 1;
        std::vector<std::vector<std::vector<double>>> ratio(nl, std::vector<std::vector<double>>(ns)), turn = ratio;
        std::vector<std::vector<int>> total(nl, std::vector<int>(ns));
        int unmatched = 0, frames = 0;
        for (uint64_t seed = 401; seed <= 400 + fields(16); ++seed) {
            std::vector<Injected> injected;
            sim::Scenario sc = trail_field(seed, 1, kTrailsPerField, 6.0, 15.0, 5.0, injected, 30.0);
            if (!moffat) sc.psf = "gaussian";
            const sim::DataSet ds = sim::simulate(sc);
            TrailTiming t;
            const Frame f = searched_frame(ds, 0, settings_of(ds, "trail_figures"), t);
            ++frames;
            const sim::SimFrame& sf = ds.frames[0];
            std::vector<int> best(sf.movers.size(), -1);
            for (size_t d = 0; d < f.detections.size(); ++d) {
                const Detection& det = f.detections[d];
                if (!(det.trail_length > 0.0)) continue;
                const int m = matched_truth(sf, det, ds.scenario.fwhm_px());
                if (m < 0) {
                    ++unmatched;
                    continue;
                }
                best[static_cast<size_t>(m)] = static_cast<int>(d);
            }
            for (size_t m = 0; m < sf.movers.size(); ++m) {
                const sim::SourceTruth& tr = sf.movers[m];
                const int lb = bin_of(len_edges, tr.trail_px), sb = bin_of(snr_edges, injected[m].snr);
                if (lb < 0 || sb < 0) continue;
                total[static_cast<size_t>(lb)][static_cast<size_t>(sb)] += 1;
                if (best[m] < 0) continue;
                const Detection& d = f.detections[static_cast<size_t>(best[m])];
                ratio[static_cast<size_t>(lb)][static_cast<size_t>(sb)].push_back(d.trail_length / tr.trail_px);
                double a = std::fmod(d.trail_angle - std::atan2(tr.y_end - tr.y_start, tr.x_end - tr.x_start), kPi);
                if (a > kPi / 2) a -= kPi;
                if (a < -kPi / 2) a += kPi;
                turn[static_cast<size_t>(lb)][static_cast<size_t>(sb)].push_back(a * kRadToDeg);
            }
        }
        std::printf("\nShort trails, %s PSF (%d frames): found/total, length ratio median [min-max], "
                    "direction error rms (deg), per length and SNR bin\n", moffat ? "Moffat" : "Gaussian", frames);
        for (size_t l = 0; l < nl; ++l)
            for (size_t s = 0; s < ns; ++s) {
                const auto& r = ratio[l][s];
                std::printf("  %4.0f-%-4.0f px  SNR %3.0f-%-3.0f  %2zu/%2d", len_edges[l], len_edges[l + 1],
                            snr_edges[s], snr_edges[s + 1], r.size(), total[l][s]);
                if (!r.empty())
                    std::printf("  ratio %.3f [%.2f-%.2f]  dir rms %.1f", median(r), *std::min_element(r.begin(), r.end()),
                                *std::max_element(r.begin(), r.end()), rms(turn[l][s]));
                std::printf("\n");
            }
        std::printf("  trails matching no truth: %d\n", unmatched);
    }
}
BENCHMARK(ShortTrails)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

// Fields without trails: single frames searched at once, and whole runs at the defaults.
void FalseTrails(benchmark::State& state) {
    for (auto _ : state) {
        int single = 0, single_frames = 0, late = 0, late_frames = 0;
        std::map<std::string, int> single_causes, late_causes;
        for (uint64_t seed = 101; seed <= 100 + fields(12); ++seed) {
            std::vector<Injected> none;
            const sim::DataSet ds = sim::simulate(trail_field(seed, 1, 0, 0, 0, 0, none));
            TrailTiming t;
            const Frame f = searched_frame(ds, 0, settings_of(ds, "trail_figures"), t);
            for (const Detection& d : f.detections)
                if (d.trail_length > 0.0) {
                    ++single;
                    ++single_causes[made_of(ds, 0, d)];
                }
            ++single_frames;
        }
        for (const char* scenario : {"example", "crowded"}) {
            for (uint64_t seed = 201; seed <= 200 + fields(3); ++seed) {
                SimRun r = make_run(scenario, [&](sim::Scenario& sc) {
                    sc.seed = seed;
                    sc.frames = 4;
                    sc.movers.clear();
                    sc.bright_stars = std::max(sc.bright_stars, 4);
                });
                for (size_t k = 0; k < r.result.frames.size(); ++k) {
                    ++late_frames;
                    for (const Detection& d : r.result.frames[k].detections)
                        if (d.trail_length > 0.0) {
                            ++late;
                            ++late_causes[made_of(r.ds, k, d)];
                        }
                }
            }
        }
        std::printf("\nFalse trails on fields without trails:\n");
        std::printf("  single frames, search at once: %d in %d frames (%.2f per frame):%s\n", single,
                    single_frames, static_cast<double>(single) / single_frames, causes(single_causes).c_str());
        std::printf("  4-frame runs at the defaults (late search): %d in %d frames (%.2f per frame):%s\n", late,
                    late_frames, static_cast<double>(late) / late_frames, causes(late_causes).c_str());
        state.counters["single_per_frame"] = static_cast<double>(single) / single_frames;
        state.counters["late_per_frame"] = static_cast<double>(late) / late_frames;
    }
}
BENCHMARK(FalseTrails)->Iterations(1)->Unit(benchmark::kSecond);

// Movers from the truth, each measurement at the detection the linker would use: the trail
// detection on the truth trail, else the nearest detection within half the trail + 3 px.
std::vector<Mover> truth_movers(const sim::DataSet& ds, const RunResult& run) {
    std::vector<Mover> movers;
    for (size_t m = 0; m < ds.movers.size(); ++m) {
        Mover mv;
        mv.rate = ds.movers[m].rate;
        mv.position_angle = ds.movers[m].pa;
        mv.detections.assign(run.frames.size(), -1);
        for (size_t k = 0; k < run.frames.size(); ++k) {
            const Frame& f = run.frames[k];
            const sim::SourceTruth& t = ds.frames[k].movers[m];
            if (!f.solved) continue;
            int pick = -1;
            double best = 0.5 * t.trail_px + 3.0;
            for (size_t d = 0; d < f.detections.size(); ++d) {
                const Detection& det = f.detections[d];
                double dist = std::hypot(det.x - t.x, det.y - t.y);
                if (det.trail_length > 0.0) dist *= 0.25;  // a trail wins over its pieces
                if (dist < best) {
                    best = dist;
                    pick = static_cast<int>(d);
                }
            }
            if (pick < 0) continue;
            const Detection& det = f.detections[static_cast<size_t>(pick)];
            mv.detections[k] = pick;
            Measurement meas;
            meas.frame = static_cast<int32_t>(k);
            meas.x = det.x;
            meas.y = det.y;
            meas.flux = det.flux;
            meas.snr = det.snr;
            meas.peak_snr = det.peak_snr;
            meas.jd = f.jd;
            mv.measurements.push_back(meas);
        }
        movers.push_back(std::move(mv));
    }
    return movers;
}

// The nearest saturated star and the nearest other star of the frame to (x, y): distance px
// (and the star's magnitude), for the outlier lines.
std::string surroundings(const sim::SimFrame& f, double x, double y) {
    double sat = 1e9, star = 1e9, star_mag = kNaN;
    for (const auto& s : f.stars) {
        const double d = std::hypot(s.x - x, s.y - y);
        if (s.saturated) sat = std::min(sat, d);
        if (d < star) {
            star = d;
            star_mag = s.mag;
        }
    }
    char line[96];
    std::snprintf(line, sizeof line, "star %.1f px (mag %.1f), saturated star %.0f px", star, star_mag, sat);
    return line;
}

// Error of (x, y) against the truth over the uncertainty the reports give it (the
// measurement's own part of position_uncertainty), on both standard-coordinate axes.
std::pair<double, double> reported_pull(const std::vector<Frame>& frames, const Mover& mover, const Measurement& m,
                                        const Session& session, const sim::SourceTruth& t) {
    const PositionUncertainty u = position_uncertainty(frames, mover, m, session);
    const Jacobian j = local_jacobian(frames[static_cast<size_t>(m.frame)].plate, m.x, m.y);
    const double dx = m.x - t.x, dy = m.y - t.y;
    return {(j.dxi_dx * dx + j.dxi_dy * dy) / u.own_ra, (j.deta_dx * dx + j.deta_dy * dy) / u.own_dec};
}

void TrailPosition(benchmark::State& state) {
    // TRAIL_FIGURES_OUTLIERS: print the measurements 5 sigma or more off the truth; "all":
    // and the error / sigma of every stored covariance.
    const char* outliers = std::getenv("TRAIL_FIGURES_OUTLIERS");
    const bool show = outliers != nullptr, every = show && std::string(outliers) == "all";
    for (auto _ : state) {
        const std::vector<double> edges{0.5, 3, 6, 10, 20, 40, 80.01};
        const size_t bins = edges.size() - 1;
        std::vector<std::vector<double>> err_trail(bins), err_point(bins), pull(bins), reported(bins);
        std::vector<double> along, across;
        int refitted = 0, total = 0;
        for (uint64_t seed = 301; seed <= 300 + fields(6); ++seed) {
            std::vector<Injected> injected;
            SimRun r;
            r.ds = sim::simulate(trail_field(seed, 4, kTrailsPerField, 0.5, 80.0, 10.0, injected));
            r.session.settings = settings_of(r.ds, "trail_figures");
            r.catalog = catalog_of(r.ds, "trail_figures");
            reduce(r, false);
            r.session.run_gain = r.result.gain;
            const std::vector<Mover> movers = truth_movers(r.ds, r.result);
            std::vector<Mover> trailed = movers, point = movers;
            Settings as_point = r.session.settings;
            as_point["trail_fit"] = "2";
            std::vector<std::string> log;
            std::vector<TrailRefit> refits;
            trail_position_pass(r.result.frames, trailed, r.catalog, r.session.settings, r.result.gain, log, &refits);
            trail_position_pass(r.result.frames, point, r.catalog, as_point, r.result.gain, log);
            for (const TrailRefit& rf : refits) {
                const Mover& mv = trailed[rf.mover];
                const Measurement& a = mv.measurements[rf.measurement];
                const Measurement& b = point[rf.mover].measurements[rf.measurement];
                const auto k = static_cast<size_t>(a.frame);
                const sim::SourceTruth& t = r.ds.frames[k].movers[rf.mover];
                const int lb = bin_of(edges, t.trail_px);
                ++total;
                if (lb < 0) continue;
                const auto l = static_cast<size_t>(lb);
                refitted += rf.accepted ? 1 : 0;
                if (rf.accepted) {
                    err_trail[l].push_back(std::hypot(a.x - t.x, a.y - t.y));
                    err_point[l].push_back(std::hypot(b.x - t.x, b.y - t.y));
                }
                const auto [pxi, peta] = reported_pull(r.result.frames, mv, a, r.session, t);
                reported[l].push_back(pxi);
                reported[l].push_back(peta);
                double sx = kNaN, sy = kNaN;
                if (std::isfinite(a.cov_xx)) {
                    sx = (a.x - t.x) / std::sqrt(a.cov_xx);
                    sy = (a.y - t.y) / std::sqrt(a.cov_yy);
                    pull[l].push_back(sx);
                    pull[l].push_back(sy);
                    if (rf.trail && rf.moved) {
                        // Along and across the fitted trail: the centre's uncertainty along it
                        // holds the length's.
                        const double ux = a.trail_cos, uy = a.trail_sin, ex = a.x - t.x, ey = a.y - t.y;
                        const double va = a.cov_xx * ux * ux + 2 * a.cov_xy * ux * uy + a.cov_yy * uy * uy;
                        const double vc = a.cov_xx * uy * uy - 2 * a.cov_xy * ux * uy + a.cov_yy * ux * ux;
                        along.push_back((ex * ux + ey * uy) / std::sqrt(va));
                        across.push_back((ey * ux - ex * uy) / std::sqrt(vc));
                    }
                }
                if (every && std::isfinite(sx))
                    std::printf("  pull seed %llu image %zu mover %zu L %.1f: %.2f %.2f\n",
                                static_cast<unsigned long long>(seed), k + 1, rf.mover, t.trail_px, sx, sy);
                if (!show || std::max(std::fabs(pxi), std::fabs(peta)) < 5.0) continue;
                const int det = mv.detections[k];
                const Detection& d = r.result.frames[k].detections[static_cast<size_t>(det)];
                std::printf("  outlier seed %llu image %zu mover %zu: truth (%.2f, %.2f) L %.1f mag %.2f; detection "
                            "(%.2f, %.2f) L %.1f snr %.1f status %d; fit %s (%.2f, %.2f) sigma %.3f/%.3f chi2/dof %.2f misfit %.2f "
                            "L %.1f/%.1f, %d neighbour(s)%s%s; reported (%.2f, %.2f) pull %.1f/%.1f (cov %.1f/%.1f); "
                            "%s\n",
                            static_cast<unsigned long long>(seed), k + 1, rf.mover, t.x, t.y, t.trail_px, t.mag,
                            d.x, d.y, d.trail_length, d.snr,
                            static_cast<size_t>(det) < r.result.frames[k].detection_status.size()
                                ? r.result.frames[k].detection_status[static_cast<size_t>(det)]
                                : -1,
                            rf.accepted ? "accepted" : "rejected", rf.fit_x,
                            rf.fit_y, rf.err_x, rf.err_y, rf.reduced_chi2, rf.misfit, rf.fit_length, rf.expected_length,
                            rf.neighbours, rf.trail ? ", trail" : "", rf.moved ? ", moved" : "", a.x, a.y, pxi, peta,
                            sx, sy, surroundings(r.ds.frames[k], t.x, t.y).c_str());
            }
        }
        std::printf("\nTrail-position pass: centre error against the truth at mid-exposure (%d of %d "
                    "measurements refitted)\n",
                    refitted, total);
        std::printf("  (error columns: the refitted measurements; reported sigma: all; stored covariance: the "
                    "refitted ones that stored it)\n");
        std::printf("  length px       n   rms trail px  rms point px  ratio   median trail/point px  ratio"
                    "   error/sigma reported sd  robust   stored covariance n  sd  robust\n");
        std::vector<double> all_pull, all_reported;
        for (size_t l = 0; l < bins; ++l) {
            const double a = rms(err_trail[l]), b = rms(err_point[l]);
            const double ma = median(err_trail[l]), mb = median(err_point[l]);
            std::printf("  %5.1f - %-5.1f  %4zu   %8.3f     %8.3f    %6.3f   %8.3f  %8.3f     %6.3f   %8.2f  %6.2f"
                        "      %4zu  %8.2f  %6.2f\n",
                        edges[l], edges[l + 1], err_trail[l].size(), a, b, a / b, ma, mb, ma / mb,
                        figures::sd(reported[l]), spread(reported[l]), pull[l].size() / 2, figures::sd(pull[l]),
                        spread(pull[l]));
            all_pull.insert(all_pull.end(), pull[l].begin(), pull[l].end());
            all_reported.insert(all_reported.end(), reported[l].begin(), reported[l].end());
        }
        std::printf("  error / reported sigma over all: sd %.2f, robust spread %.2f; over the stored covariances: "
                    "sd %.2f, robust spread %.2f\n",
                    figures::sd(all_reported), spread(all_reported), figures::sd(all_pull), spread(all_pull));
        std::printf("  trails fitted (%zu): error / sigma along the trail sd %.2f, robust spread %.2f; across sd %.2f, "
                    "robust spread %.2f\n",
                    along.size(), figures::sd(along), spread(along), figures::sd(across), spread(across));
        state.counters["pull_sd"] = figures::sd(all_pull);
    }
}
BENCHMARK(TrailPosition)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
