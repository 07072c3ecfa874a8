// Speed and memory of the trail search on simulated frames: the bundled example (1600 x 1200)
// and the large-sensor scenario (6000 x 4000), each with a few trailed movers.
//  - early: the search at once after the detection, from the holder the detection filled;
//  - late: the search from a compact holder (the S/N image in half precision, the background
//    planes made again), as the late search of a run does it.
// Counters: CPU time per megapixel of the search alone (detection excluded), the share of the
// stages (kernels: bank, statistics and response maps; fits), trails found, and
// peak_extra_MB, the resident memory the search adds at its peak (holder excluded), and
// holder_MB, what a compact holder keeps until the late search.
// One case alone (for perf or /usr/bin/time -v): --benchmark_filter=TrailSearch/late/example
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>

#include "detect/detect.h"
#include "movers/trail_search.h"
#include "process_probe.h"
#include "sim.h"

namespace {

using namespace orvane;
using probe::proc_mb;
using probe::reset_peak;

struct Input {
    Frame frame;
    DetectionParams params;
    DeferredTrailInput held;  // full, as the detection filled it
};

const Input& scenario_input(const std::string& name) {
    static std::map<std::string, Input> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    sim::Scenario sc = sim::load_scenario(sim::scenario_path(name));
    sc.frames = 1;
    sc.movers.clear();
    for (int k = 0; k < 6; ++k) {
        sim::MoverSpec m;
        m.name = "T" + std::to_string(k);
        m.mag = 16.0;
        m.rate = 4.0 + 6.0 * k;  // arcsec/min
        m.pa = 35.0 * k;
        m.fx = 0.15 + 0.14 * k;
        m.fy = 0.3 + 0.08 * (k % 4);
        sc.movers.push_back(m);
    }
    sim::DataSet ds = sim::simulate(sc);
    Input in;
    in.frame.width = ds.frames[0].width;
    in.frame.height = ds.frames[0].height;
    in.frame.pixels = std::move(ds.frames[0].pixels);
    in.params = make_detection_params({{"gain", "1.2"}});
    in.frame.detections = detect_frame(in.frame, in.params, &in.held);
    return cache.emplace(name, std::move(in)).first->second;
}



double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_TrailSearch(benchmark::State& state, const std::string& name, bool late) {
    const Input& in = scenario_input(name);
    DeferredTrailInput compact = in.held;
    compact_trail_input(compact);
    const Settings settings{{"gain", "1.2"}};
    TrailTiming t;
    double extra_mb = 0.0, cpu = 0.0;
    size_t trails = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Frame f = in.frame;
        const bool peak_ok = reset_peak();
        const double base = proc_mb("VmRSS");
        const double c0 = cpu_seconds();
        state.ResumeTiming();
        t = TrailTiming{};
        if (late) {
            std::vector<char> absorbed;
            trails = deferred_trail_search(f, settings, compact, {}, absorbed, t).size();
        } else {
            trail_search_now(f, in.params, in.held, t);
            trails = static_cast<size_t>(t.trails);
        }
        state.PauseTiming();
        cpu += cpu_seconds() - c0;
        if (peak_ok) extra_mb = std::max(extra_mb, proc_mb("VmHWM") - base);
        state.ResumeTiming();
    }
    const double mpx = in.frame.width * static_cast<double>(in.frame.height) / 1e6;
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_s_per_Mpx"] = cpu / n / mpx;
    state.counters["kernels_s"] = t.kernels_s;
    state.counters["fits_s"] = t.fits_s;
    state.counters["fits"] = t.fits;
    state.counters["saturated"] = t.saturated;
    state.counters["unseen_ends"] = t.unseen_ends;
    state.counters["trails"] = static_cast<double>(trails);
    state.counters["peak_extra_MB"] = extra_mb;
    state.counters["holder_MB"] = compact.snr_half.size() * sizeof(uint16_t) / 1048576.0;
}

BENCHMARK_CAPTURE(BM_TrailSearch, early/example, std::string("example"), false)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_TrailSearch, late/example, std::string("example"), true)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_TrailSearch, early/large_sensor, std::string("large_sensor"), false)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_TrailSearch, late/large_sensor, std::string("large_sensor"), true)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
