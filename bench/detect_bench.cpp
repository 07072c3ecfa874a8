// Speed of the frame detection on simulated images: the large-sensor scenario (6000 x 4000)
// and the bundled example (1600 x 1200). Counters: CPU time per megapixel and detections.
// peak_extra_MB: resident memory that one detection adds at its peak (input image excluded).
// One case alone (for /usr/bin/time -v): --benchmark_filter=DetectFrame/example
#include <benchmark/benchmark.h>

#include <algorithm>
#include <malloc.h>

#include <fstream>
#include <map>
#include <string>

#include "detect/detect.h"
#include "scenario_image.h"
#include "sim.h"

namespace {

using bench_fixture::scenario_image;

// Resident-set figures of this process in MB from /proc/self/status ("VmHWM" peak, "VmRSS").
double proc_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.compare(0, k.size(), k) == 0) return std::stod(line.substr(k.size())) / 1024.0;
    return 0.0;
}

// Resets the peak resident size to the current one (Linux); false when not possible. Large
// blocks are kept on their own mappings so that freed planes leave the resident set.
bool reset_peak() {
    static const bool fixed = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
    (void)fixed;
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

void report(benchmark::State& state, const orvane::Image& img, size_t detections) {
    const double mpx = img.width * double(img.height) / 1e6;
    state.counters["time_per_Mpx"] = benchmark::Counter(
        mpx, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["detections"] = static_cast<double>(detections);
}

void BM_DetectFrame(benchmark::State& state, const std::string& name, bool deferred) {
    const orvane::Image& img = scenario_image(name);
    const orvane::DetectionParams p = orvane::make_detection_params({});
    size_t n = 0;
    double extra_mb = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool peak_ok = reset_peak();
        const double base = proc_mb("VmRSS");
        state.ResumeTiming();
        {
            orvane::DeferredTrailInput hold;
            const auto ds = orvane::detect_frame(img, p, deferred ? &hold : nullptr);
            n = ds.size();
            benchmark::DoNotOptimize(ds.data());
        }
        state.PauseTiming();
        if (peak_ok) extra_mb = std::max(extra_mb, proc_mb("VmHWM") - base);
        state.ResumeTiming();
    }
    report(state, img, n);
    state.counters["peak_extra_MB"] = extra_mb;
}

void BM_Background(benchmark::State& state, const std::string& name) {
    const orvane::Image& img = scenario_image(name);
    const orvane::DetectionParams p;
    for (auto _ : state) {
        const orvane::BackgroundMap m = orvane::estimate_background(img, p);
        benchmark::DoNotOptimize(m.level.data());
    }
    report(state, img, 0);
}

void BM_FirstPass(benchmark::State& state, const std::string& name) {
    const orvane::Image& img = scenario_image(name);
    const orvane::DetectionParams p;
    const orvane::BackgroundMap m = orvane::estimate_background(img, p);
    size_t n = 0;
    for (auto _ : state) {
        const auto ds = orvane::detect_pass(img, p, m, 0.0);
        n = ds.size();
        benchmark::DoNotOptimize(ds.data());
    }
    report(state, img, n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_DetectFrame, example, std::string("example"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetectFrame, large_sensor, std::string("large_sensor"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetectFrame, large_sensor_deferred, std::string("large_sensor"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Background, example, std::string("example"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Background, large_sensor, std::string("large_sensor"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstPass, example, std::string("example"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstPass, large_sensor, std::string("large_sensor"))
    ->Unit(benchmark::kMillisecond);
