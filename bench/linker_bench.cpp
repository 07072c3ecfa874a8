// CPU time of linking (the whole linker: PSF estimates, separation from bright neighbours,
// stationary flags and the hypothesis search) on reduced simulated series: the bundled
// example, the crowded field, two plus two 24-megapixel frames, and synthetic detection
// lists of 20 000 detections per frame with a growing share of non-stationary detections.
//   build/bin/linker_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include "../tests/pipeline_fixture.h"
#include "movers/linker.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

// A scenario reduced once to solved plates; frames = 0 keeps the scenario's count.
const SimRun& reduced(const std::string& name, int frames) {
    static std::map<std::string, std::unique_ptr<SimRun>> cache;
    const std::string key = name + "/" + std::to_string(frames);
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto r = std::make_unique<SimRun>(make_run(name, [&](sim::Scenario& sc) {
            if (frames > 0) sc.frames = frames;
        }));
        it = cache.emplace(key, std::move(r)).first;
    }
    return *it->second;
}

void run_linker(benchmark::State& state, const std::vector<Frame>& frames, const RefCatalog& stars,
                const Settings& settings) {
    size_t movers = 0, detections = 0;
    for (const Frame& f : frames) detections += f.detections.size();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Frame> work = frames;
        std::vector<std::string> log;
        state.ResumeTiming();
        movers = link_movers(work, stars, settings, log).size();
        benchmark::DoNotOptimize(movers);
    }
    state.counters["detections"] = static_cast<double>(detections);
    state.counters["movers"] = static_cast<double>(movers);
}

void Scenario(benchmark::State& state, const char* name, int frames) {
    const SimRun& r = reduced(name, frames);
    run_linker(state, r.result.frames, r.catalog, r.session.settings);
}
BENCHMARK_CAPTURE(Scenario, example, "example", 0)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Scenario, crowded, "crowded", 0)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(Scenario, large_sensor_4_frames, "large_sensor", 4)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

// Four solved frames of a 6000 x 4000 sensor (0.78"/px) holding 20 000 detections each:
// stars at fixed sky positions plus `free_share` percent of detections that are in a new
// place on every frame, and ten movers. No pixels: the PSF estimate and the photometry of
// the stationary test do nothing, the search itself is timed.
std::vector<Frame> dense_frames(int free_share) {
    constexpr int kFrames = 4, kDetections = 20000, kWidth = 6000, kHeight = 4000;
    constexpr double kScale = 0.7756;
    const int free = std::min(kDetections - 10, kDetections * free_share / 100), stars = kDetections - free - 10;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.05);
    auto source = [&](double x, double y, double mag) {
        Detection d;
        d.x = x;
        d.y = y;
        d.flux = std::pow(10.0, -0.4 * (mag - 25.0));
        d.snr = std::min(200.0, 3000.0 * std::pow(10.0, -0.4 * (mag - 14.0)));
        d.peak_snr = d.snr;
        d.fwhm = 3.4;
        d.background = 400;
        d.background_sigma = 16;
        return d;
    };
    std::vector<double> sx(stars), sy(stars), sm(stars);
    for (int s = 0; s < stars; ++s) {
        sx[s] = 20 + u(rng) * (kWidth - 40);
        sy[s] = 20 + u(rng) * (kHeight - 40);
        sm[s] = 14.0 + 6.0 * u(rng);
    }
    std::vector<Frame> frames(kFrames);
    for (int k = 0; k < kFrames; ++k) {
        Frame& f = frames[k];
        f.width = kWidth;
        f.height = kHeight;
        f.jd = 2461117.5 + k * 4.0 / 1440.0;
        f.exposure = 60.0;
        f.solved = true;
        f.seeing = 3.4 * kScale;
        PlateSolution& p = f.plate;
        p.ra0 = 175.5;
        p.dec0 = 3.0;
        p.xi_terms = {-kScale * (kWidth - 1) / 2, kScale, 0.0};
        p.eta_terms = {-kScale * (kHeight - 1) / 2, 0.0, kScale};
        p.fit_rms_xi = p.fit_rms_eta = 0.1;
        p.zero_point = 25.0;
        for (int s = 0; s < stars; ++s) f.detections.push_back(source(sx[s] + noise(rng), sy[s] + noise(rng), sm[s]));
        for (int s = 0; s < free; ++s)
            f.detections.push_back(source(20 + u(rng) * (kWidth - 40), 20 + u(rng) * (kHeight - 40), 19.5 + u(rng)));
        for (int m = 0; m < 10; ++m)
            f.detections.push_back(source(500 + 500 * m + 3.0 * k, 1000 + 250 * m - 2.0 * k, 17.0));
        f.detection_status.assign(f.detections.size(), 0);
    }
    return frames;
}

void Dense(benchmark::State& state) {
    const std::vector<Frame> frames = dense_frames(static_cast<int>(state.range(0)));
    Settings settings;
    fill_default_settings(settings);
    run_linker(state, frames, RefCatalog{}, settings);
}
BENCHMARK(Dense)->Arg(1)->Arg(5)->Arg(20)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(1);

}  // namespace
