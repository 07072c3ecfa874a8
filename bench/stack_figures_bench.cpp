// Accuracy figures of the shift-and-stack search and the track-and-stack image against the
// simulator's truth (not timings):
//  - depth: on series of N = 4, 8 and 16 frames (the bundled example's optics and sky on
//    800 x 600 px, frames 4 minutes apart; 16 faint movers per field at 0.4-0.95"/min in all
//    directions, magnitudes spread over the single-frame SNR range 1.2-12; five seeds), the
//    completeness by magnitude of linking alone (the single-frame limit) and of linking
//    followed by the search (the pipeline), the magnitude where each finds half of the
//    movers (a logistic fitted by maximum likelihood), and the gain against the ideal
//    1.25 log10 N; also the search run alone (without linked movers), the movers linked or
//    under a peak of the search above its threshold before any confirmation, and, for
//    N = 16, the search with a frame limit of SNR 2 instead of 3; and the single-frame
//    detection limit (half of the movers' single-frame detections exist, a detection within
//    1.5" of the truth), the baseline of the ideal gain;
//  - false movers per field from the search at the defaults, on these fields and on fields
//    without movers (three seeds per N), and the control threshold against the Gaussian one
//    (also per field);
//  - (diagnostic) the fate of the missed faint movers in the search, and for those without a
//    peak whether the search's masks cover them on a quarter of the frames or more;
//  - the SNR of a faint mover on the mean track-and-stack image against sqrt(N) times its
//    median single-frame SNR (aperture photometry of 4 px; noise from the scatter of the same
//    aperture on a grid of the image).
// A mover is found when a mover of the method has three measurements within 1.5" of it; a
// mover of the search is false when fewer than half of its measurements lie within 2" of a
// simulated mover.
//   build/bin/stack_figures_bench   (a few minutes of CPU)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "../tests/pipeline_fixture.h"
#include "detect/detect.h"
#include "movers/brightness_filter.h"
#include "movers/linker.h"
#include "movers/stack_internal.h"
#include "movers/stack_search.h"
#include "movers/track_stack.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

constexpr int kMovers = 16;
constexpr double kSnrHigh = 12.0, kSnrLow = 1.2;

sim::Scenario depth_field(int frames, uint64_t seed, bool movers) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("example"));
    sc.name = "depth";
    sc.seed = seed;
    sc.width = 800;
    sc.height = 600;
    sc.frames = frames;
    sc.movers.clear();
    if (!movers) return sc;
    std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(frames));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double bright = magnitude_for_snr(sc, kSnrHigh), faint = magnitude_for_snr(sc, kSnrLow);
    const double span = (frames - 1) * sc.interval_s / 60.0, scale = sc.scale_x();
    for (int m = 0; m < kMovers; ++m) {
        sim::MoverSpec mv;
        mv.name = "M" + std::to_string(m + 1);
        mv.mag = bright + (faint - bright) * (m + u(rng)) / kMovers;  // stratified over the range
        mv.rate = std::exp(std::log(0.4) + u(rng) * std::log(0.95 / 0.4));
        mv.pa = 360.0 * u(rng);
        const double d = mv.rate * span / scale;
        const double dx = -d * std::sin(mv.pa * kDegToRad), dy = d * std::cos(mv.pa * kDegToRad);
        const double cw = (sc.width - 60.0) / 4.0, ch = (sc.height - 60.0) / 4.0;
        const double cx = 30.0 + cw * ((m % 4) + 0.5), cy = 30.0 + ch * ((m / 4) + 0.5);
        mv.fx = (cx - dx / 2) / (sc.width - 1);
        mv.fy = (cy - dy / 2) / (sc.height - 1);
        sc.movers.push_back(mv);
    }
    // Shuffle the magnitudes over the grid cells.
    for (int m = kMovers - 1; m > 0; --m) std::swap(sc.movers[m].mag, sc.movers[rng() % (m + 1)].mag);
    return sc;
}

struct Field {
    int frames = 0;
    bool movers = false;
    SimRun run;
};

const std::vector<Field>& fields() {
    static std::vector<Field> all;
    if (!all.empty()) return all;
    for (int n : {4, 8, 16}) {
        for (int movers = 1; movers >= 0; --movers)
            for (uint64_t seed = 1; seed <= (movers ? 5u : 3u); ++seed) {
                Field f;
                f.frames = n;
                f.movers = movers != 0;
                const uint64_t field_seed = seed + 100 * static_cast<uint64_t>(n);
                f.run = run_of(sim::simulate(depth_field(n, field_seed, f.movers)), "stack_figures");
                all.push_back(std::move(f));
            }
    }
    return all;
}

bool is_false(const SimRun& r, const Mover& mv) {
    for (size_t t = 0; t < r.ds.movers.size(); ++t)
        if (2 * measurements_near_truth(r, mv, t, 2.0) >= static_cast<int>(mv.measurements.size())) return false;
    return true;
}

struct Outcome {
    std::vector<char> linked, pipeline, alone;  // per simulated mover: found
    std::vector<char> stacked;  // linked, or a peak of the search above its threshold near it
    std::vector<char> single;   // per simulated mover and frame: a detection within 1.5" of it
    int false_movers = 0;                       // of the search in the pipeline
    double gauss = kNaN, control = kNaN;
};

enum class Variant { Defaults, FrameSnr2 };

Outcome run_field(const Field& f, Variant variant) {
    Outcome o;
    const SimRun& r = f.run;
    Settings s = r.session.settings;
    if (variant == Variant::FrameSnr2) s["stack_frame_snr"] = "2";
    std::vector<Frame> frames = r.result.frames;
    std::vector<std::string> log;
    std::vector<Mover> movers = link_movers(frames, r.catalog, s, log);
    std::vector<Mover> linked = movers;
    brightness_filter(frames, linked);
    const size_t from = movers.size();
    Settings debug = s;  // the diagnostic lines change nothing but list the peaks
    debug["stack_debug"] = "1";
    stack_search(frames, r.catalog, debug, movers, log);
    for (size_t k = from; k < movers.size(); ++k) o.false_movers += is_false(r, movers[k]) ? 1 : 0;
    brightness_filter(frames, movers);
    std::vector<Frame> alone_frames = r.result.frames;
    std::vector<Mover> alone;
    std::vector<std::string> alone_log;
    stack_search(alone_frames, r.catalog, s, alone, alone_log);
    // The peaks of the search in the pipeline above its threshold, before any confirmation.
    struct StackPeak {
        double value, x, y, rate;
    };
    std::vector<StackPeak> peaks;
    double threshold = kNaN;
    static const std::regex peak("^stack dbg peak S=(\\S+) at \\((\\S+),(\\S+)\\) (\\S+)\"/min");
    static const std::regex limit(" threshold (\\S+) \\(gauss");
    for (const std::string& line : log) {
        std::smatch m;
        if (std::regex_search(line, m, peak))
            peaks.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])});
        else if (std::regex_search(line, m, limit))
            threshold = std::stod(m[1]);
    }
    static const std::regex summary("threshold \\S+ \\(gauss (\\S+), controle (\\S+)\\)");
    for (const std::string& line : log) {
        std::smatch m;
        if (std::regex_search(line, m, summary)) {
            o.gauss = std::stod(m[1]);
            o.control = std::stod(m[2]);
        }
    }
    auto found = [&](const std::vector<Mover>& list, size_t t) {
        return std::any_of(list.begin(), list.end(), [&](const Mover& mv) { return measurements_near_truth(r, mv, t, 1.5) >= 3; });
    };
    for (size_t t = 0; t < r.ds.movers.size(); ++t) {
        for (size_t k = 0; k < r.result.frames.size(); ++k) {
            const auto& truth = r.ds.frames[k].movers[t];
            const double reach = 1.5 / r.ds.scenario.scale_x();
            const auto& dets = r.result.frames[k].detections;
            o.single.push_back(std::any_of(dets.begin(), dets.end(), [&](const Detection& d) {
                return std::hypot(d.x - truth.x, d.y - truth.y) < reach;
            }) ? 1 : 0);
        }
        o.linked.push_back(found(linked, t) ? 1 : 0);
        o.pipeline.push_back(found(movers, t) ? 1 : 0);
        o.alone.push_back(found(alone, t) ? 1 : 0);
        const auto& truth = r.ds.frames[0].movers[t];
        const double fwhm = r.ds.scenario.fwhm_px(), rate = r.ds.scenario.movers[t].rate;
        o.stacked.push_back(o.linked.back() || std::any_of(peaks.begin(), peaks.end(), [&](const StackPeak& p) {
            return p.value > threshold && std::hypot(p.x - truth.x, p.y - truth.y) < 2.0 * fwhm &&
                   std::fabs(p.rate - rate) < 0.3;
        }) ? 1 : 0);
    }
    return o;
}

// Magnitude of 50 % completeness: a logistic in magnitude fitted by maximum likelihood.
double half_magnitude(const std::vector<double>& mag, const std::vector<char>& found) {
    double best = -1e300, m50 = kNaN;
    for (double m = 17.0; m <= 23.0; m += 0.01)
        for (double w = 0.05; w <= 0.8; w += 0.05) {
            double ll = 0.0;
            for (size_t i = 0; i < mag.size(); ++i) {
                const double p = std::clamp(1.0 / (1.0 + std::exp((mag[i] - m) / w)), 1e-6, 1.0 - 1e-6);
                ll += found[i] ? std::log(p) : std::log(1.0 - p);
            }
            if (ll > best) best = ll, m50 = m;
        }
    return m50;
}

void print_curve(const char* name, const std::vector<double>& mag, const std::vector<char>& found, double lo, double hi) {
    std::printf("  %s\n", name);
    for (double a = lo; a < hi - 1e-9; a += 0.25) {
        int n = 0, k = 0;
        for (size_t i = 0; i < mag.size(); ++i)
            if (mag[i] >= a && mag[i] < a + 0.25) ++n, k += found[i];
        if (n) std::printf("    %5.2f-%5.2f  %3d / %3d  %5.1f %%\n", a, a + 0.25, k, n, 100.0 * k / n);
    }
}

void Depth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Variant variant = state.range(1) ? Variant::FrameSnr2 : Variant::Defaults;
    for (auto _ : state) {
        std::vector<double> mags;
        std::vector<char> linked, pipeline, alone, stacked, single;
        std::vector<double> single_mags;  // per mover and frame
        int false_with = 0, fields_with = 0, false_without = 0, fields_without = 0;
        double g = 0.0, c = 0.0, c_without = 0.0;
        std::string per_field;
        for (const Field& f : fields()) {
            if (f.frames != n) continue;
            const Outcome o = run_field(f, variant);
            per_field += " " + std::to_string(o.control).substr(0, 4) + (f.movers ? "" : "*");
            if (f.movers) {
                for (const auto& m : f.run.ds.scenario.movers) mags.push_back(m.mag);
                linked.insert(linked.end(), o.linked.begin(), o.linked.end());
                pipeline.insert(pipeline.end(), o.pipeline.begin(), o.pipeline.end());
                alone.insert(alone.end(), o.alone.begin(), o.alone.end());
                stacked.insert(stacked.end(), o.stacked.begin(), o.stacked.end());
                single.insert(single.end(), o.single.begin(), o.single.end());
                for (const auto& m : f.run.ds.scenario.movers) single_mags.insert(single_mags.end(), n, m.mag);
                false_with += o.false_movers;
                ++fields_with;
                g += o.gauss;
                c += o.control;
            } else {
                false_without += o.false_movers;
                ++fields_without;
                c_without += o.control;
            }
        }
        const double m_link = half_magnitude(mags, linked), m_pipe = half_magnitude(mags, pipeline);
        const double m_alone = half_magnitude(mags, alone), m_stacked = half_magnitude(mags, stacked);
        const double m_single = half_magnitude(single_mags, single);
        const double ideal = 1.25 * std::log10(n);
        const sim::Scenario sc = depth_field(n, 1, false);
        std::printf("\nN = %d frames%s: %zu movers in %d fields\n", n,
                    variant == Variant::FrameSnr2 ? " (stack_frame_snr 2)" : "", mags.size(), fields_with);
        const double lo = std::floor(4.0 * *std::min_element(mags.begin(), mags.end())) / 4.0;
        const double hi = *std::max_element(mags.begin(), mags.end());
        print_curve("linking alone (single-frame limit)", mags, linked, lo, hi);
        print_curve("linking and the search (pipeline)", mags, pipeline, lo, hi);
        print_curve("the search alone", mags, alone, lo, hi);
        print_curve("linked, or a peak of the search above its threshold (before confirmation)", mags, stacked, lo, hi);
        print_curve("single-frame detections (per mover and frame)", single_mags, single, lo, hi);
        std::printf("  50 %% completeness: linking %.2f (SNR %.1f), pipeline %.2f (SNR %.1f), search alone %.2f\n",
                    m_link, sim::expected_snr(sc, m_link), m_pipe, sim::expected_snr(sc, m_pipe), m_alone);
        std::printf("  gain %.2f mag (ideal %.2f, goal %.2f); search alone %.2f; peaks %.2f (SNR %.1f)\n",
                    m_pipe - m_link, ideal, ideal - 0.25, m_alone - m_link, m_stacked - m_link,
                    sim::expected_snr(sc, m_stacked));
        std::printf("  single-frame detection limit %.2f (SNR %.1f): gain of the pipeline over it %.2f, of linking %.2f\n",
                    m_single, sim::expected_snr(sc, m_single), m_pipe - m_single, m_link - m_single);
        std::printf("  false movers of the search: %.2f per field with movers, %.2f per field without\n",
                    static_cast<double>(false_with) / fields_with,
                    fields_without ? static_cast<double>(false_without) / fields_without : kNaN);
        std::printf("  threshold: Gaussian %.2f, control %.2f (fields without movers: %.2f)\n", g / fields_with,
                    c / fields_with, fields_without ? c_without / fields_without : kNaN);
        std::printf("  control per field (* without movers):%s\n", per_field.c_str());
        state.counters["gain_mag"] = m_pipe - m_link;
        state.counters["ideal_mag"] = ideal;
        state.counters["gain_single_mag"] = m_pipe - m_single;
        state.counters["false_per_field"] =
            static_cast<double>(false_with + false_without) / std::max(1, fields_with + fields_without);
    }
}
BENCHMARK(Depth)->Args({4, 0})->Args({8, 0})->Args({16, 0})->Args({16, 1})->Iterations(1)->Unit(benchmark::kSecond);

void TrackStackSnr(benchmark::State& state) {
    for (auto _ : state) {
        std::printf("\nTrack-and-stack (mean): SNR on the stack / (sqrt(N) x median single-frame SNR)\n");
        for (int n : {4, 8, 16}) {
            std::vector<double> ratio;
            for (const Field& f : fields()) {
                if (f.frames != n || !f.movers || f.run.ds.scenario.seed % 100 > 2) continue;
                for (size_t t = 0; t < f.run.ds.movers.size(); ++t) {
                    const sim::MoverSpec& m = f.run.ds.scenario.movers[t];
                    std::vector<double> each;
                    for (size_t k = 0; k < f.run.ds.frames.size(); ++k) {
                        const auto& tr = f.run.ds.frames[k].movers[t];
                        each.push_back(aperture_snr(f.run.result.frames[k], tr.x, tr.y, 4.0));
                    }
                    const double single = median_of(each);
                    if (!(single > 1.5 && single < 8.0)) continue;
                    Frame stacked;
                    int used = 0;
                    if (!track_stack_frame(f.run.result.frames, m.rate, m.pa, StackMode::Mean, stacked, used)) continue;
                    const auto& tr = f.run.ds.frames[0].movers[t];
                    ratio.push_back(aperture_snr(stacked, tr.x, tr.y, 4.0) / (std::sqrt(static_cast<double>(used)) * single));
                }
            }
            std::vector<double> sorted = ratio;
            const double med = median_of(sorted);
            std::printf("  N = %2d: %zu movers of single-frame SNR 1.5-8, median ratio %.2f\n", n, ratio.size(), med);
            state.counters["ratio_N" + std::to_string(n)] = med;
        }
    }
}
BENCHMARK(TrackStackSnr)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// Diagnostic: the movers of expected SNR below 6 that the pipeline missed, by the fate of the
// best peak of the search near them (rejection reason, below the threshold, or no peak).
// The peaks and the confirmation outcomes are matched in the order the search logs them.
void MissedMovers(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::map<std::string, int> tally;
        for (const Field& f : fields()) {
            if (f.frames != n || !f.movers) continue;
            const SimRun& r = f.run;
            Settings s = r.session.settings;
            std::vector<Frame> frames = r.result.frames;
            std::vector<std::string> log;
            std::vector<Mover> movers = link_movers(frames, r.catalog, s, log);
            s["stack_debug"] = "1";
            stack_search(frames, r.catalog, s, movers, log);
            struct Candidate {
                double x, y, rate;
                std::string outcome;
            };
            std::vector<Candidate> peaks;
            std::vector<std::string> outcomes;
            static const std::regex peak("^stack dbg peak S=\\S+ at \\((\\S+),(\\S+)\\) (\\S+)\"/min");
            static const std::regex reject("^stack dbg reject S=\\S+: ([^\\[(]*)");
            for (const std::string& line : log) {
                std::smatch m;
                if (std::regex_search(line, m, peak))
                    peaks.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), "below the threshold"});
                else if (std::regex_search(line, m, reject))
                    outcomes.push_back(m[1]);
                else if (line.rfind("stack: candidate", 0) == 0)
                    outcomes.push_back("accepted, measurements off the truth");
            }
            for (size_t i = 0; i < outcomes.size() && i < peaks.size(); ++i) peaks[i].outcome = outcomes[i];
            // The search's own S/N images, to tell a mover hidden by masks from one lost in
            // the noise.
            std::vector<Frame> frames2 = r.result.frames;
            std::vector<std::string> log2;
            stack::Search search(frames2, r.catalog, s, log2);
            const bool images = stack::select_frames(search) && stack::make_plan(search);
            if (images) stack::prepare_images(search, movers);
            for (size_t t = 0; t < r.ds.movers.size(); ++t) {
                const double snr = sim::expected_snr(r.ds.scenario, r.ds.scenario.movers[t].mag);
                const bool found = std::any_of(movers.begin(), movers.end(), [&](const Mover& mv) {
                    return measurements_near_truth(r, mv, t, 1.5) >= 3;
                });
                if (found || snr > 6.0) continue;
                const auto& truth = r.ds.frames[0].movers[t];
                std::string why = "no peak";
                for (const Candidate& p : peaks)
                    if (std::hypot(p.x - truth.x, p.y - truth.y) < 2.0 * r.ds.scenario.fwhm_px() &&
                        std::fabs(p.rate - r.ds.scenario.movers[t].rate) < 0.3) {
                        why = p.outcome;
                        break;
                    }
                if (why == "no peak" && images) {
                    size_t masked = 0;
                    for (size_t k = 0; k < search.sf.size(); ++k) {
                        const auto& at = r.ds.frames[search.sf[k].frame].movers[t];
                        const stack::Vec2 p{search.sf[k].to_ref.apply_u(at.x, at.y), search.sf[k].to_ref.apply_v(at.x, at.y)};
                        masked += stack::masked_at(search, k, p) ? 1 : 0;
                    }
                    why = 4 * masked >= search.sf.size() ? "no peak, masked on a quarter of the frames or more"
                                                         : "no peak, masked on fewer frames";
                }
                char key[160];
                std::snprintf(key, sizeof key, "SNR %.1f-%.1f: %s", std::floor(snr * 2) / 2, std::floor(snr * 2) / 2 + 0.5,
                              why.c_str());
                ++tally[key];
            }
        }
        std::printf("\nN = %d: missed movers of SNR < 6 by the fate of their best peak\n", n);
        for (const auto& [k, v] : tally) std::printf("  %-60s %d\n", k.c_str(), v);
    }
}
BENCHMARK(MissedMovers)->Arg(8)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
