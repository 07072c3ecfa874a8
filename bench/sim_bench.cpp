// Simulator speed: one data set (all frames, in memory) per iteration.
#include <benchmark/benchmark.h>

#include <string>

#include "sim.h"

namespace {

void simulate_scenario(benchmark::State& state, const std::string& name) {
    // The scenario is read once, before the loop, so only the simulation itself is timed.
    const orvane::sim::Scenario sc = orvane::sim::load_scenario(orvane::sim::scenario_path(name));
    for (auto _ : state) {
        orvane::sim::DataSet ds = orvane::sim::simulate(sc);
        // Keeping the last frame's pixels observable stops the simulation from being optimised
        // away; it requires the data set to hold at least one frame.
        benchmark::DoNotOptimize(ds.frames.back().pixels.data());
    }
    // The per-iteration pixel count is scaled by iterations and divided by time, giving pixels per
    // second; a 6000 x 4000 scenario of four frames counts 96 M pixels per iteration.
    state.counters["pixels"] = benchmark::Counter(static_cast<double>(sc.width) * sc.height * sc.frames,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK_CAPTURE(simulate_scenario, ordinary, std::string("ordinary"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_scenario, crowded, std::string("crowded"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_scenario, distorted_moffat, std::string("distorted"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_scenario, fast_mover, std::string("fast_mover"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_scenario, example, std::string("example"))->Unit(benchmark::kMillisecond);
// Exactly one iteration here; the other scenarios let the library choose the count.
BENCHMARK_CAPTURE(simulate_scenario, large_sensor, std::string("large_sensor"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
