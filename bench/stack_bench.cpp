// Speed and memory of the shift-and-stack search, as CPU time:
//  - the stacking loop (stack_best) in pixel additions per second on one core, on images of
//    the bundled example's size (1600 x 1200, 4 frames, its 43 rates) and of a 24-megapixel
//    sensor (6000 x 4000, 4 frames, the same rates), next to a plain streaming add
//    (a[i] += b[i] over two 512 MiB arrays) that measures the memory bandwidth of this machine
//    in the same run;
//  - the whole search under the default budget on the example and on 4 x 24 MP frames
//    (large_sensor with four frames), with the peak resident memory the search adds;
//  - engine_track_stack on the example in its three modes.
//   build/bin/stack_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "../tests/pipeline_fixture.h"
#include "movers/linker.h"
#include "movers/stack_internal.h"
#include "movers/stack_search.h"
#include "orvane_engine.h"

using namespace orvane;
using namespace orvane::stack;
using namespace pipeline_fixture;

namespace {

// A memory figure of this process from /proc/self/status (Linux), MiB: "VmRSS:" now,
// "VmHWM:" its peak since the last reset.
double status_mb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    return 0.0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void StreamingAdd(benchmark::State& state) {
    const size_t n = size_t{512} << 20 >> 2;  // 512 MiB of floats per array
    std::vector<float> a(n, 1.0f), b(n, 2.0f);
    for (auto _ : state) {
        float* __restrict pa = a.data();
        const float* __restrict pb = b.data();
        for (size_t i = 0; i < n; ++i) pa[i] += pb[i];
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 12));  // read a, b; write a
}
BENCHMARK(StreamingAdd)->Unit(benchmark::kMillisecond)->Iterations(5);

// The example's rates: 0.38-1.00"/min at 0.633"/px over 12 minutes, FWHM 4.8 px.
std::vector<Vec2> example_rates() {
    const double fmax = 4.8, span = 12.0, scale = 0.633;
    const double vmin = 1.5 * fmax / span, vmax = 1.0 / scale, step = std::sqrt(2.0) * fmax / span;
    std::vector<Vec2> r = still_rate_grid(vmin, step);
    for (const Vec2& v : rate_grid(vmin, vmax, step)) r.push_back(v);
    return r;
}

void StackingLoop(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::vector<std::vector<float>> images(4, std::vector<float>(static_cast<size_t>(w) * h));
    for (auto& im : images)
        for (float& v : im) v = noise(rng);
    const std::vector<const float*> ptrs{images[0].data(), images[1].data(), images[2].data(), images[3].data()};
    const std::vector<double> times{0.0, 4.0, 8.0, 12.0};
    const std::vector<Vec2> rates = example_rates();
    const int margin = static_cast<int>(std::ceil(12.0 / 0.633)) + 2;
    std::vector<float> best;
    std::vector<int32_t> index;
    double additions = 0.0;
    for (auto _ : state) {
        additions += stack_best(ptrs, times, rates, w, h, margin, best, index);
        benchmark::DoNotOptimize(best.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(additions));
    state.counters["rates"] = static_cast<double>(rates.size());
}
BENCHMARK(StackingLoop)->Args({1600, 1200})->Args({6000, 4000})->Unit(benchmark::kMillisecond)->Iterations(2);

// A scenario reduced once to solved plates and linked; frames = 0 keeps the scenario's count.
struct Linked {
    SimRun run;
    std::vector<Frame> frames;
    std::vector<Mover> movers;
};
const Linked& linked(const std::string& name, int frames) {
    static std::map<std::string, std::unique_ptr<Linked>> cache;
    const std::string key = name + "/" + std::to_string(frames);
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto l = std::make_unique<Linked>();
        l->run = make_run(name, [&](sim::Scenario& sc) {
            if (frames > 0) sc.frames = frames;
        });
        l->frames = l->run.result.frames;
        std::vector<std::string> log;
        l->movers = link_movers(l->frames, l->run.catalog, l->run.session.settings, log);
        it = cache.emplace(key, std::move(l)).first;
    }
    return *it->second;
}

void Search(benchmark::State& state, const char* name, int frames) {
    const Linked& l = linked(name, frames);
    std::vector<std::string> log;
    size_t found = 0;
    double peak = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Frame> work = l.frames;
        std::vector<Mover> movers = l.movers;
        log.clear();
        const double before = status_mb("VmRSS:");
        reset_peak_rss();
        state.ResumeTiming();
        stack_search(work, l.run.catalog, l.run.session.settings, movers, log);
        state.PauseTiming();
        peak = std::max(peak, status_mb("VmHWM:") - before);
        found = movers.size() - l.movers.size();
        state.ResumeTiming();
    }
    for (const std::string& line : log)
        if (line.find("trilha(s)") != std::string::npos) std::printf("%s: %s\n", name, line.c_str());
    state.counters["found"] = static_cast<double>(found);
    state.counters["peak_MB"] = peak;
}
BENCHMARK_CAPTURE(Search, example, "example", 0)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK_CAPTURE(Search, large_sensor_4_frames, "large_sensor", 4)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(1);

// engine_track_stack on the example (mean of four 1600 x 1200 frames and the detection on
// the result): the viewer calls it on the window's thread.
void TrackStack(benchmark::State& state) {
    const Linked& l = linked("example", 0);
    for (auto _ : state) {
        state.PauseTiming();
        Session s = session_of(l.run);
        state.ResumeTiming();
        benchmark::DoNotOptimize(engine_track_stack(&s, 0.42, 282.0, static_cast<int>(state.range(0))));
    }
}
BENCHMARK(TrackStack)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace
