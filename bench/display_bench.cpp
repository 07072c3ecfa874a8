// Speed of the display stretch and the histogram (engine_render, engine_histogram) on the
// large-sensor frame (6000 x 4000) and the bundled example (1600 x 1200): CPU time per
// megapixel. The reference case puts the pixels in order the plain way, by sorting a copy
// (std::sort), and reads two percentiles: what that ordering alone would cost each render.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "astrometry/display.h"
#include "orvane_engine.h"
#include "scenario_image.h"
#include "session/session.h"

namespace {

// A session whose one frame is the scenario's image, with valid results.
Session& scenario_session(const std::string& name) {
    static std::map<std::string, Session> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Session& s = cache[name];
    s.frames.emplace_back(bench_fixture::scenario_image(name));
    s.results_valid = true;
    return s;
}

double megapixels(const Session& s) {
    return s.frames[0].width * static_cast<double>(s.frames[0].height) / 1e6;
}

void per_megapixel(benchmark::State& state, const Session& s) {
    state.counters["time_per_Mpx"] = benchmark::Counter(
        megapixels(s), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Render(benchmark::State& state, const std::string& name) {
    Session& s = scenario_session(name);
    std::vector<unsigned char> rgba(s.frames[0].pixels.size() * 4);
    for (auto _ : state) {
        engine_render(&s, 0, 50.0, 99.5, 1, 0, rgba.data());
        benchmark::DoNotOptimize(rgba.data());
    }
    per_megapixel(state, s);
}

void Histogram(benchmark::State& state, const std::string& name) {
    Session& s = scenario_session(name);
    double counts[128];
    for (auto _ : state) benchmark::DoNotOptimize(engine_histogram(&s, 0, 128, counts, nullptr));
    per_megapixel(state, s);
}

// The reference ordering: a sorted copy of the pixels, then the two percentiles.
void SortedCopyPercentiles(benchmark::State& state, const std::string& name) {
    Session& s = scenario_session(name);
    const std::vector<uint16_t>& px = s.frames[0].pixels;
    for (auto _ : state) {
        std::vector<uint16_t> v = px;
        std::sort(v.begin(), v.end());
        const double c = 0.995 * static_cast<double>(v.size() - 1);
        benchmark::DoNotOptimize(v[v.size() / 2] + v[static_cast<size_t>(c)]);
    }
    per_megapixel(state, s);
}

BENCHMARK_CAPTURE(Render, large_sensor, std::string("large_sensor"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, example, std::string("example"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Histogram, large_sensor, std::string("large_sensor"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SortedCopyPercentiles, large_sensor, std::string("large_sensor"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
