// A whole session of four 24-megapixel exposures (the large-sensor scenario, 6000 x 4000,
// written as FITS files) through engine_run: wall time, CPU time of all threads, and the
// peak resident memory the run adds (images included: about 48 MB per frame).
//
// BM_FramesLoadedAndDetected times the part of the run that works on both cores, loading and
// detecting the four frames, once on one thread and once on every core, and prints the
// speed-up (wall time; it needs an idle machine to mean much, so the CPU times and the load
// average at the start are printed with it). On a busy machine the CPU time of the busiest
// worker thread against that of the one thread tells the speed-up idle cores would give
// (memory bandwidth shared by the cores aside).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/scratch.h"
#include "detect/detect.h"
#include "image/load_frame.h"
#include "orvane_engine.h"
#include "process_probe.h"
#include "session/parallel.h"
#include "session/session.h"
#include "sim.h"

namespace {

namespace fs = std::filesystem;

// The four frames on disk with their catalogue and configuration; written once.
const fs::path& data_set() {
    static const fs::path dir = [] {
        const fs::path d = fixture::scratch("session_bench");
        orvane::sim::Scenario sc =
            orvane::sim::load_scenario(orvane::sim::scenario_path("large_sensor"));
        sc.frames = 4;
        orvane::sim::write_dataset(orvane::sim::simulate(sc), d.string());
        return d;
    }();
    return dir;
}

Session* session_with_images() {
    const fs::path& dir = data_set();
    Session* s = engine_create();
    engine_load_config(s, (dir / "large_sensor.cfg").c_str());
    for (int i = 1; i <= 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%02d.fits", i);
        engine_add_image(s, (dir / name).c_str());
    }
    return s;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double a = 0.0;
    in >> a;
    return a;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_EngineRun(benchmark::State& state) {
    Session* s = session_with_images();
    const std::string catalog = (data_set() / "catalog.tsv").string();
    int movers = 0;
    double extra_mb = 0.0, cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        probe::reset_peak();
        const double base = probe::proc_mb("VmRSS");
        const double cpu0 = probe::process_cpu_seconds();
        state.ResumeTiming();
        movers = engine_run(s, catalog.c_str(), "11 42 00", "+03 00 00", "");
        state.PauseTiming();
        cpu += probe::process_cpu_seconds() - cpu0;
        extra_mb = std::max(extra_mb, probe::proc_mb("VmHWM") - base);
        state.ResumeTiming();
    }
    int solved = 0;
    for (const auto& f : s->frames) solved += f.solved ? 1 : 0;
    state.counters["movers"] = movers;
    state.counters["solved"] = solved;
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["peak_extra_MB"] = extra_mb;
    if (movers < 0) state.SkipWithError(engine_last_json(s));
    engine_destroy(s);
}

void BM_FramesLoadedAndDetected(benchmark::State& state) {
    Session* s = session_with_images();
    orvane::DetectionParams p = orvane::make_detection_params(s->settings);
    p.trail_detect = false;  // as the run detects: the trail search comes after the plates
    // Each pass also sums the CPU time of every worker thread: the largest sum is the pass's
    // critical path, the wall time it would take with a core of its own for each worker.
    struct Pass {
        double wall, cpu, critical;
    };
    auto one_pass = [&](unsigned threads) {
        std::mutex lock;
        std::map<std::thread::id, double> per_thread;
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = probe::process_cpu_seconds();
        orvane::run_parallel(4, [&](size_t i) {
            const double c0 = probe::thread_cpu_seconds();
            const orvane::Image img = orvane::load_frame(*s, i, true);
            benchmark::DoNotOptimize(orvane::detect_frame(img, p).size());
            const double c = probe::thread_cpu_seconds() - c0;
            std::lock_guard<std::mutex> hold(lock);
            per_thread[std::this_thread::get_id()] += c;
        }, threads);
        Pass r{seconds_since(t0), probe::process_cpu_seconds() - cpu0, 0.0};
        for (const auto& [id, c] : per_thread) r.critical = std::max(r.critical, c);
        return r;
    };
    double serial = 0.0, parallel = 0.0, serial_cpu = 0.0, parallel_cpu = 0.0;
    double serial_path = 0.0, parallel_path = 0.0;
    const double load = load_average();
    for (auto _ : state) {
        const Pass one = one_pass(1);
        const Pass all = one_pass(0);
        serial += one.wall;
        parallel += all.wall;
        serial_cpu += one.cpu;
        parallel_cpu += all.cpu;
        serial_path += one.critical;
        parallel_path += all.critical;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["serial_wall_s"] = serial / n;
    state.counters["parallel_wall_s"] = parallel / n;
    state.counters["speedup"] = serial / parallel;
    state.counters["serial_cpu_s"] = serial_cpu / n;
    state.counters["parallel_cpu_s"] = parallel_cpu / n;
    state.counters["cpu_path_speedup"] = serial_path / parallel_path;
    std::printf("4 x 24 Mpx, load and detect: one thread %.2f s, %u cores %.2f s: speed-up %.2f "
                "(CPU %.2f s / %.2f s; load average %.1f at the start)\n",
                serial / n, std::thread::hardware_concurrency(), parallel / n, serial / parallel,
                serial_cpu / n, parallel_cpu / n, load);
    std::printf("  CPU time of the busiest thread: one thread %.2f s, every core %.2f s: "
                "speed-up %.2f on otherwise idle cores\n",
                serial_path / n, parallel_path / n, serial_path / parallel_path);
    engine_destroy(s);
}

}  // namespace

BENCHMARK(BM_EngineRun)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FramesLoadedAndDetected)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
