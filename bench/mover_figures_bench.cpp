// Accuracy figures of linking (with the trail-position pass and the brightness filter, in the
// pipeline's order) against the simulator's truth
// (not timings), over simulated 1.9-megapixel fields with 40 injected movers each (sparse and
// crowded star fields, 3, 4, 6 and 8 frames, three seeds), for a few settings variants:
//  - completeness per per-frame SNR bin and per rate bin, over all injected movers and over
//    the movers the linker can be asked to find: detected on at least 3 images, with a motion
//    resolvable at motion_sigma between two of them at least two images apart;
//  - the cause of every miss at SNR >= 8: not detected, motion not resolvable, or what the
//    linker's probe reports along the true track (the test that stopped it);
//  - the free (non-stationary) detections per image and what they are: they set the
//    chance-alignment estimate E;
//  - false movers per field and what they are made of;
//  - the spread of position error / reported uncertainty, untrailed and trailed apart.
// The per-frame SNR is the simulator's expected PSF-fit SNR (sim::expected_snr); the aperture
// SNR the detection reports is about 0.65 of it.
//   build/bin/mover_figures_bench   (a few minutes of CPU: the 24 fields are reduced once)
// MOVER_FIGURES_SEEDS=11 (a comma-separated subset of 11,22,33) runs fewer fields;
// MOVER_FIGURES_VERBOSE=1 prints every miss at SNR >= 8 with its cause, MOVER_FIGURES_DUMP=1
// also the probe's lines along its true track, MOVER_FIGURES_RATIOS=1 every measurement's
// error and reported uncertainty; MOVER_FIGURES_ONLY="crowded 4" (or "sparse 6",
// ...) reduces only the fields of that kind.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/pipeline_fixture.h"
#include "detect/detect.h"
#include "figures_sim.h"
#include "movers/brightness_filter.h"
#include "movers/linker.h"
#include "movers/trail_position.h"
#include "reports/uncertainty.h"
#include "session/constants.h"

using namespace orvane;
using namespace pipeline_fixture;
using figures::mag_for_snr;
using figures::sd;

namespace {

constexpr int kMoversPerField = 40;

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

// What a detection at (x, y) on frame k lies on.
std::string made_of(const sim::DataSet& ds, size_t k, double x, double y) {
    const sim::SimFrame& f = ds.frames[k];
    const double fwhm = ds.scenario.fwhm_px();
    for (const auto& t : f.movers)
        if (seg_distance(x, y, t.x_start, t.y_start, t.x_end, t.y_end) < fwhm) return "mover";
    for (const auto& c : f.cosmic_rays)
        if (seg_distance(x, y, c.x0, c.y0, c.x1, c.y1) < 3.0) return "cosmic ray";
    for (const auto& h : ds.hot_pixels)
        if (std::hypot(h.x - x, h.y - y) < 2.5) return "hot pixel";
    for (const auto& s : f.stars)
        if (std::hypot(s.x - x, s.y - y) < 2.0 * fwhm) return std::isfinite(s.cat_ra) ? "star" : "uncatalogued star";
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
};

// Two completeness tables side by side, by default: all movers | the movers the linker can find.
void print_bins(const char* name, const Bins& all, const Bins& findable,
                const char* columns = "all movers | detected on 3+ images with resolvable motion") {
    std::printf("%s: %s\n", name, columns);
    for (size_t b = 0; b < all.total.size(); ++b)
        std::printf("  %6.2f - %6.2f   %4d / %4d  %6.1f %%  |  %4d / %4d  %6.1f %%\n", all.edges[b], all.edges[b + 1],
                    all.found[b], all.total[b], all.total[b] ? 100.0 * all.found[b] / all.total[b] : 0.0,
                    findable.found[b], findable.total[b],
                    findable.total[b] ? 100.0 * findable.found[b] / findable.total[b] : 0.0);
}

// One simulated field reduced to solved plates (no mover search yet), kept for all variants.
struct Reduced {
    bool crowded = false;
    int frames = 0;
    uint64_t seed = 0;
    std::vector<Injected> injected;
    SimRun run;
};

std::vector<uint64_t> seeds() {
    std::vector<uint64_t> out;
    if (const char* env = std::getenv("MOVER_FIGURES_SEEDS")) {
        std::stringstream in(env);
        std::string item;
        while (std::getline(in, item, ',')) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
    if (out.empty()) out = {11, 22, 33};
    return out;
}

const std::vector<Reduced>& reduced_fields() {
    static std::vector<Reduced> fields;
    if (!fields.empty()) return fields;
    for (int crowded = 0; crowded < 2; ++crowded)
        for (int frames : {3, 4, 6, 8})
            for (uint64_t seed : seeds()) {
                if (const char* only = std::getenv("MOVER_FIGURES_ONLY"))
                    if ((std::string(crowded ? "crowded " : "sparse ") + std::to_string(frames)) != only) continue;
                Reduced f;
                f.crowded = crowded != 0;
                f.frames = frames;
                f.seed = seed;
                f.run = run_of(sim::simulate(field(f.crowded, frames, seed, f.injected)), "figures");
                fields.push_back(std::move(f));
            }
    return fields;
}

// The linker's position sigma of a detection (arcsec): its centroid part from the seeing or
// its width and its SNR, and the plate's scatter.
double link_sigma(const Frame& f, const Detection& d) {
    const double scale = 0.5 * (pixel_scale_x(f.plate) + pixel_scale_y(f.plate));
    double s = std::fmax(f.seeing, d.fwhm * scale) / kFwhmPerSigmaTo4Places;
    if (d.snr >= 1.0) s /= d.snr;
    return std::hypot(s, std::hypot(f.plate.fit_rms_xi, f.plate.fit_rms_eta) / std::sqrt(2.0));
}

// Per frame, the detection nearest to truth mover t within 1.5", or -1.
std::vector<int> detections_of(const Reduced& f, const std::vector<Frame>& frames, size_t t) {
    std::vector<int> out(frames.size(), -1);
    for (size_t k = 0; k < frames.size(); ++k) {
        const Frame& fr = frames[k];
        const auto& truth = f.run.ds.frames[k].movers[t];
        const double scale = 0.5 * (pixel_scale_x(fr.plate) + pixel_scale_y(fr.plate));
        double best = 1.5;
        for (size_t d = 0; d < fr.detections.size(); ++d) {
            const double dist = std::hypot(fr.detections[d].x - truth.x, fr.detections[d].y - truth.y) * scale;
            if (dist < best) {
                best = dist;
                out[k] = static_cast<int>(d);
            }
        }
    }
    return out;
}

// Whether the linker can be asked to find truth mover t: detected on 3 or more images, and
// on two of them at least two images apart it moved motion_sigma x their combined sigma.
bool findable(const Reduced& f, const std::vector<Frame>& frames, const std::vector<int>& dets, size_t t,
              double motion_sigma) {
    if (std::count_if(dets.begin(), dets.end(), [](int d) { return d >= 0; }) < 3) return false;
    const double rate = f.injected[t].rate;
    for (size_t i = 0; i < frames.size(); ++i)
        for (size_t j = i + 2; j < frames.size(); ++j) {
            if (dets[i] < 0 || dets[j] < 0) continue;
            const double dt = (frames[j].jd - frames[i].jd) * 1440.0;
            const double si = link_sigma(frames[i], frames[i].detections[static_cast<size_t>(dets[i])]);
            const double sj = link_sigma(frames[j], frames[j].detections[static_cast<size_t>(dets[j])]);
            if (rate * dt >= motion_sigma * std::hypot(si, sj)) return true;
        }
    return false;
}

// The stage of the hypothesis tests a probe line's reason belongs to (higher: later).
int stage_of(const std::string& reason) {
    static const char* order[] = {"fixed anchor", "fixed 2nd anchor", "anchor already used", "2nd anchor already used",
                                  "motion unresolved", "misses/frames", "motion not significant",
                                  "inconsistent brightness", "rms", "inconsistent trail", "chance alignment",
                                  "stationary source", "accepted"};
    for (int s = 0; s < static_cast<int>(std::size(order)); ++s)
        if (reason.rfind(order[s], 0) == 0) return s;
    return -1;
}

// Why the linker missed truth mover t: the linker is run again with its probe on the true
// track, and the reason of the probed hypothesis that got furthest through the tests is
// returned ("fixed pick" when a probe pick between the anchors is flagged stationary).
std::string probe_reason(const Reduced& f, const Settings& settings, size_t t) {
    const sim::DataSet& ds = f.run.ds;
    const auto& truth = ds.frames[0].movers[t];
    const sim::MoverSpec& spec = ds.movers[t];
    char probe[160];
    std::snprintf(probe, sizeof probe, "%.9f %.9f %.9f %.6f %.6f", truth.ra, truth.dec, ds.frames[0].jd_mid,
                  spec.rate * std::sin(spec.pa * kDegToRad) * 60.0, spec.rate * std::cos(spec.pa * kDegToRad) * 60.0);
    Settings s = settings;
    s["link_probe"] = probe;
    std::vector<Frame> frames = f.run.result.frames;
    std::vector<std::string> log;
    link_movers(frames, f.run.catalog, s, log);
    std::string best = "no hypothesis on its detections";
    int best_stage = -1, fixed = 0;
    for (const std::string& line : log) {
        if (std::getenv("MOVER_FIGURES_DUMP")) std::printf("      %s\n", line.c_str());
        int k = 0, d = 0, fx = 0;
        double dist = 0;
        if (std::sscanf(line.c_str(), "link probe: frame %d: det %d a %lf\" (fixed %d", &k, &d, &dist, &fx) == 4) {
            fixed += fx;
            continue;
        }
        std::string reason;
        const size_t r = line.find("rejected by ");
        if (r != std::string::npos) {
            reason = line.substr(r + 12);
            const size_t p = reason.rfind(" (");
            if (p != std::string::npos) reason.resize(p);
        } else if (line.find("accepted (") != std::string::npos) {
            reason = "accepted";
        } else {
            continue;
        }
        const int stage = stage_of(reason);
        if (stage > best_stage) {
            best_stage = stage;
            best = reason;
        }
    }
    if (best == "accepted") best = "accepted, then lost (competing track or brightness filter)";
    if (fixed > 0 && best_stage <= stage_of("misses/frames")) best += " (" + std::to_string(fixed) + " probe pick(s) stationary)";
    return best;
}

// The detections within 12 px of truth mover t on every image, with their status, trail and
// what they lie on (for the dump of a miss).
void print_detections_around(const Reduced& f, const std::vector<Frame>& frames, size_t t) {
    for (size_t k = 0; k < frames.size(); ++k) {
        const Frame& fr = frames[k];
        const auto& truth = f.run.ds.frames[k].movers[t];
        std::printf("      image %zu: truth %.1f %.1f (trail %.1f px at %.0f°):", k + 1, truth.x, truth.y, truth.trail_px,
                    std::atan2(truth.y_end - truth.y_start, truth.x_end - truth.x_start) / kDegToRad);
        for (size_t d = 0; d < fr.detections.size(); ++d) {
            const Detection& det = fr.detections[d];
            const double dist = std::hypot(det.x - truth.x, det.y - truth.y);
            if (dist < 12.0)
                std::printf(" [%.1f px st %d snr %.1f fwhm %.1f trail %.1f at %.0f° %s]", dist, fr.detection_status[d],
                            det.snr, det.fwhm, det.trail_length, det.trail_angle / kDegToRad,
                            made_of(f.run.ds, k, det.x, det.y).c_str());
        }
        std::printf("\n");
    }
}

struct Variant {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
};

const Variant kVariants[] = {
    {"default settings", {}},
    {"link_mag_e = 1", {{"link_mag_e", "1"}}},
    {"max_rate = 10\"/min", {{"max_rate", "10"}}},
    {"link_mag_e = 1, max_rate = 10\"/min", {{"link_mag_e", "1"}, {"max_rate", "10"}}},
    // Every measurement at the refit's position (a trail fit of the expected length, which
    // is a point fit for slow movers): whose errors does the refit's covariance describe?
    {"trail_fit = 1", {{"trail_fit", "1"}}},
    // No fitted covariances: every reported uncertainty from the detection's centroid error.
    {"trail_cov = 0", {{"trail_cov", "0"}}},
};

// Ratio statistics of one class of measurements.
void print_ratios(const char* name, const std::vector<double>& r) {
    if (r.empty()) return;
    const auto tail = std::count_if(r.begin(), r.end(), [](double v) { return std::fabs(v) > 3.0; });
    std::printf("  %-34s %5zu values: sd %.2f, robust sd %.2f, |ratio| > 3: %.1f %%\n", name, r.size(), sd(r),
                robust_sigma(r), 100.0 * static_cast<double>(tail) / static_cast<double>(r.size()));
}

void Linking(benchmark::State& state) {
    const Variant& variant = kVariants[state.range(0)];
    const std::vector<Reduced>& fields = reduced_fields();
    const bool verbose = std::getenv("MOVER_FIGURES_VERBOSE") != nullptr;
    for (auto _ : state) {
        Bins by_snr({3, 5, 8, 12, 20, 35, 60.01}), by_snr_f = by_snr;
        Bins by_rate({0.05, 0.1, 0.3, 1, 3, 8.01}), by_rate_f = by_rate;  // SNR >= 8 only
        // The same tables for 3-image series | series of 4 or more images.
        Bins by_snr3 = by_snr, by_snr4 = by_snr, by_rate3 = by_rate, by_rate4 = by_rate;
        std::map<std::string, Bins> by_frames;
        std::map<std::string, int> false_kinds, misses;
        std::map<std::string, std::map<std::string, double>> free_kinds;  // field type -> kind -> count
        std::map<std::string, int> free_frames;
        std::vector<double> r_point8, r_point, r_trail;
        int false_movers = 0, hi_found = 0, hi_total = 0, f_found = 0, f_total = 0, hi4_found = 0, hi4_total = 0;
        double seconds = 0.0;
        for (const Reduced& f : fields) {
            const SimRun& r = f.run;
            Session s;
            s.settings = r.session.settings;
            for (const auto& [k, v] : variant.settings) s.settings[k] = v;
            s.frames = r.result.frames;
            s.run_gain = r.result.gain;
            std::vector<std::string> log;
            const std::clock_t c0 = std::clock();
            std::vector<Mover> movers = link_movers(s.frames, r.catalog, s.settings, log);
            trail_position_pass(s.frames, movers, r.catalog, s.settings, s.run_gain, log);
            brightness_filter(s.frames, movers);
            seconds += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
            const std::string type = f.crowded ? "crowded" : "sparse";
            for (size_t k = 0; k < s.frames.size(); ++k) {
                const Frame& fr = s.frames[k];
                if (!fr.solved) continue;
                free_frames[type] += 1;
                for (size_t d = 0; d < fr.detections.size(); ++d)
                    if (fr.detection_status[d] == 0)
                        free_kinds[type][made_of(r.ds, k, fr.detections[d].x, fr.detections[d].y)] += 1;
            }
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
                    for (const auto& m : mv.measurements) kinds[made_of(r.ds, static_cast<size_t>(m.frame), m.x, m.y)] += 1;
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
                    std::vector<double>& into = !point ? r_trail : f.injected[t].snr >= 8 ? r_point8 : r_point;
                    into.push_back(dx / pu.sig_ra);
                    into.push_back(dy / pu.sig_dec);
                    if (std::getenv("MOVER_FIGURES_RATIOS")) {
                        const int32_t d = mv.detections[static_cast<size_t>(m.frame)];
                        const Detection* det = d >= 0 ? &s.frames[static_cast<size_t>(m.frame)].detections[static_cast<size_t>(d)] : nullptr;
                        std::printf("    ratio: M%zu SNR %.1f rate %.2f frame %d: error %+.3f %+.3f\" sigma %.3f %.3f"
                                    " (own %.3f, cov %s) det snr %.1f fwhm %.2f fit %.2f trail %.1f\n",
                                    t + 1, f.injected[t].snr, f.injected[t].rate, m.frame + 1, dx, dy, pu.sig_ra,
                                    pu.sig_dec, pu.own_ra, std::isfinite(m.cov_xx) ? "fit" : "none",
                                    det ? det->snr : NAN, det ? det->fwhm : NAN, det ? det->fit_rms : NAN,
                                    det ? det->trail_length : NAN);
                    }
                }
            }
            const std::string key = type + " " + std::to_string(f.frames) + " frames";
            by_frames.try_emplace(key, std::vector<double>{3, 8, 60.01});
            for (size_t t = 0; t < f.injected.size(); ++t) {
                const Injected& in = f.injected[t];
                const std::vector<int> dets = detections_of(f, r.result.frames, t);
                const bool can = findable(f, r.result.frames, dets, t, std::max(1.0, setting_number(s.settings, "motion_sigma", 5.0)));
                by_snr.add(in.snr, found[t]);
                if (can) by_snr_f.add(in.snr, found[t]);
                by_frames.at(key).add(in.snr, found[t]);
                (f.frames >= 4 ? by_snr4 : by_snr3).add(in.snr, found[t]);
                if (in.snr < 8) continue;
                (f.frames >= 4 ? by_rate4 : by_rate3).add(in.rate, found[t]);
                by_rate.add(in.rate, found[t]);
                if (can) by_rate_f.add(in.rate, found[t]);
                hi_total += 1;
                hi_found += found[t];
                hi4_total += f.frames >= 4 ? 1 : 0;
                hi4_found += f.frames >= 4 ? found[t] : 0;
                f_total += can ? 1 : 0;
                f_found += can && found[t] ? 1 : 0;
                if (found[t]) continue;
                std::string cause;
                if (std::count_if(dets.begin(), dets.end(), [](int d) { return d >= 0; }) < 3)
                    cause = "detected on fewer than 3 images";
                else if (!can)
                    cause = "motion not resolvable at motion_sigma";
                else
                    cause = "linker: " + probe_reason(f, s.settings, t);
                if (std::getenv("MOVER_FIGURES_DUMP")) print_detections_around(f, s.frames, t);
                misses[std::string(f.frames >= 4 ? "4+ images | " : "3 images  | ") + cause] += 1;
                if (verbose)
                    std::printf("    miss: %s seed %llu %d images, M%zu SNR %.1f rate %.3f\"/min: %s\n", type.c_str(),
                                static_cast<unsigned long long>(f.seed), f.frames, t + 1, in.snr, in.rate, cause.c_str());
            }
        }
        std::printf("\nLinking (%s): %zu fields of 1600 x 1200 px, %d movers each; linker %.2f s CPU in all\n",
                    variant.name, fields.size(), kMoversPerField, seconds);
        print_bins("completeness by per-frame SNR (all rates)", by_snr, by_snr_f);
        print_bins("completeness by rate (\"/min), SNR >= 8", by_rate, by_rate_f);
        print_bins("completeness by per-frame SNR (all rates)", by_snr3, by_snr4, "3-image series | 4+ images");
        print_bins("completeness by rate (\"/min), SNR >= 8", by_rate3, by_rate4, "3-image series | 4+ images");
        std::printf("SNR >= 8: %d / %d = %.1f %% of all; %d / %d = %.1f %% of those detected on 3+ images with "
                    "resolvable motion\n",
                    hi_found, hi_total, 100.0 * hi_found / std::max(1, hi_total), f_found, f_total,
                    100.0 * f_found / std::max(1, f_total));
        std::printf("SNR >= 8 on series of 4 or more images: %d / %d = %.1f %% of all\n", hi4_found, hi4_total,
                    100.0 * hi4_found / std::max(1, hi4_total));
        std::printf("completeness by field (SNR 3-8 | SNR >= 8), all movers\n");
        for (const auto& [k, b] : by_frames)
            std::printf("  %-22s %3d/%3d  %6.1f %%  |  %3d/%3d  %6.1f %%\n", k.c_str(), b.found[0], b.total[0],
                        100.0 * b.found[0] / std::max(1, b.total[0]), b.found[1], b.total[1],
                        100.0 * b.found[1] / std::max(1, b.total[1]));
        std::printf("movers of SNR >= 8 missed, by cause\n");
        for (const auto& [k, n] : misses) std::printf("  %4d  %s\n", n, k.c_str());
        std::printf("free detections per image after linking (what E counts)\n");
        for (const auto& [type, kinds] : free_kinds) {
            std::printf("  %-8s", type.c_str());
            double all = 0;
            for (const auto& [k, n] : kinds) {
                std::printf("  %s %.1f", k.c_str(), n / free_frames[type]);
                all += n;
            }
            std::printf("  (all %.1f)\n", all / free_frames[type]);
        }
        std::printf("false movers: %d in %zu fields (%.3f per field)\n", false_movers, fields.size(),
                    static_cast<double>(false_movers) / fields.size());
        for (const auto& [k, n] : false_kinds) std::printf("  %3d  %s\n", n, k.c_str());
        std::printf("position error / reported uncertainty (RA and Dec together)\n");
        std::vector<double> r_all = r_point8;
        r_all.insert(r_all.end(), r_point.begin(), r_point.end());
        r_all.insert(r_all.end(), r_trail.begin(), r_trail.end());
        print_ratios("every measurement", r_all);
        print_ratios("untrailed movers, SNR >= 8", r_point8);
        print_ratios("untrailed movers, SNR < 8", r_point);
        print_ratios("trailed movers (trail >= FWHM)", r_trail);
        state.counters["completeness_snr8"] = static_cast<double>(hi_found) / std::max(1, hi_total);
        state.counters["completeness_findable"] = static_cast<double>(f_found) / std::max(1, f_total);
        state.counters["completeness_snr8_4plus"] = static_cast<double>(hi4_found) / std::max(1, hi4_total);
        state.counters["false_per_field"] = static_cast<double>(false_movers) / fields.size();
        state.counters["ratio_sd_untrailed"] = sd(r_point8);
        state.counters["ratio_sd_all"] = sd(r_all);
    }
}
BENCHMARK(Linking)->DenseRange(0, static_cast<int>(std::size(kVariants)) - 1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
