// Speed and memory of the frame detection on simulated images.
//
// BM_DetectFileVsSourceExtractor: the whole job on one FITS file (the large-sensor scenario,
// 6000 x 4000, or the bundled example, 1600 x 1200): our reading and detection of the file
// on one core against Source Extractor (Debian package source-extractor) on the same file, a
// minimal parameter list (windowed centroid and one aperture flux of our aperture's size),
// the whole process. Both are CPU times (user + system), so a busy machine does not count.
// Counters: ours_s, sextractor_s, ratio (ours / Source Extractor), the detections of both
// and Source Extractor's peak memory. Skipped when source-extractor is not installed.
//
// BM_DetectFrame: the detection of an image already in memory, as the pipeline runs it (the
// trail search after the plates) and with the trail search's inputs kept (the filtered image
// and the deferred holder's planes). bytes_per_px: resident memory the detection adds at its
// peak beyond the image, per pixel. BM_Background and BM_FirstPass time the parts.
//
// One case alone: --benchmark_filter=DetectFileVsSourceExtractor/large_sensor
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/scratch.h"
#include "detect/detect.h"
#include "image/image_reader.h"
#include "process_probe.h"
#include "scenario_image.h"
#include "sim.h"

namespace {

namespace fs = std::filesystem;

using bench_fixture::scenario_image;

// The parameters as the pipeline passes them to the detection (the trail search runs after
// the plates, outside it).
orvane::DetectionParams pipeline_params() {
    orvane::DetectionParams p = orvane::make_detection_params({});
    p.trail_detect = false;
    return p;
}

void report(benchmark::State& state, const orvane::Image& img, size_t detections) {
    const double mpx = img.width * double(img.height) / 1e6;
    state.counters["time_per_Mpx"] = benchmark::Counter(
        mpx, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["detections"] = static_cast<double>(detections);
}

// Data lines of a Source Extractor ASCII catalogue.
size_t catalogue_rows(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') ++n;
    return n;
}

void BM_DetectFileVsSourceExtractor(benchmark::State& state, const std::string& name) {
    const fs::path dir = fixture::scratch("detect_bench_" + name);
    orvane::sim::SimFrame f;
    {
        const orvane::Image& img = scenario_image(name);
        f.width = img.width;
        f.height = img.height;
        f.pixels = img.pixels;
    }
    const std::vector<uint8_t> bytes = orvane::sim::fits_bytes(f, 16, 32768.0);
    const fs::path image = dir / "frame.fits";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Source Extractor's set-up: its own default 3 x 3 filter, our aperture (radius 4 px).
    std::ofstream(dir / "empty.sex") << "";
    std::ofstream(dir / "minimal.param") << "XWIN_IMAGE\nYWIN_IMAGE\nFLUX_APER(1)\n";
    std::ofstream(dir / "pyramid.conv") << "CONV NORM\n1 2 1\n2 4 2\n1 2 1\n";
    const std::vector<std::string> sextractor = {
        "source-extractor", image.string(), "-c", "empty.sex", "-PARAMETERS_NAME", "minimal.param",
        "-FILTER_NAME", "pyramid.conv", "-CATALOG_NAME", "se.cat", "-CATALOG_TYPE", "ASCII",
        "-CHECKIMAGE_TYPE", "NONE", "-VERBOSE_TYPE", "QUIET", "-NTHREADS", "1",
        "-PHOT_APERTURES", "8", "-SATUR_LEVEL", "60000"};

    const orvane::DetectionParams p = pipeline_params();
    double ours = 0.0, theirs = 0.0, se_peak = 0.0;
    size_t n_ours = 0, n_theirs = 0;
    for (auto _ : state) {
        const double t0 = probe::thread_cpu_seconds();
        const orvane::Image img = orvane::read_image(image.string(), false, false, false);
        const std::vector<orvane::Detection> ds = orvane::detect_frame(img, p);
        const double t = probe::thread_cpu_seconds() - t0;
        state.SetIterationTime(t);
        ours += t;
        n_ours = ds.size();
        const probe::PeerRun se = probe::run_peer(sextractor, dir.string());
        if (!se.started || se.status != 0) {
            state.SkipWithError("source-extractor is not installed (or failed)");
            return;
        }
        theirs += se.cpu_seconds;
        se_peak = std::max(se_peak, se.peak_mb);
        n_theirs = catalogue_rows(dir / "se.cat");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["sextractor_s"] = theirs / n;
    state.counters["ratio"] = ours / theirs;
    state.counters["detections"] = static_cast<double>(n_ours);
    state.counters["sextractor_detections"] = static_cast<double>(n_theirs);
    state.counters["sextractor_peak_MB"] = se_peak;
    std::printf("%s: our reading and detection %.3f s CPU, Source Extractor %.3f s CPU: "
                "ratio %.2f\n",
                name.c_str(), ours / n, theirs / n, ours / theirs);
}

void BM_DetectFrame(benchmark::State& state, const std::string& name, bool trail_inputs) {
    const orvane::Image& img = scenario_image(name);
    orvane::DetectionParams p = pipeline_params();
    p.trail_detect = trail_inputs;
    size_t n = 0;
    double extra_mb = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool peak_ok = probe::reset_peak();
        const double base = probe::proc_mb("VmRSS");
        state.ResumeTiming();
        {
            orvane::DeferredTrailInput hold;
            const auto ds = orvane::detect_frame(img, p, trail_inputs ? &hold : nullptr);
            n = ds.size();
            benchmark::DoNotOptimize(ds.data());
        }
        state.PauseTiming();
        if (peak_ok) extra_mb = std::max(extra_mb, probe::proc_mb("VmHWM") - base);
        state.ResumeTiming();
    }
    report(state, img, n);
    state.counters["peak_extra_MB"] = extra_mb;
    state.counters["bytes_per_px"] = extra_mb * 1048576.0 / (img.width * double(img.height));
}

void BM_Background(benchmark::State& state, const std::string& name) {
    const orvane::Image& img = scenario_image(name);
    const orvane::DetectionParams p;
    for (auto _ : state) {
        const orvane::BackgroundMap m = orvane::estimate_background(img, p);
        benchmark::DoNotOptimize(m.level_grid.data());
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

BENCHMARK_CAPTURE(BM_DetectFileVsSourceExtractor, large_sensor, std::string("large_sensor"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetectFileVsSourceExtractor, example, std::string("example"))
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetectFrame, large_sensor, std::string("large_sensor"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetectFrame, large_sensor_trail_inputs, std::string("large_sensor"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetectFrame, example, std::string("example"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Background, large_sensor, std::string("large_sensor"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstPass, large_sensor, std::string("large_sensor"))
    ->Unit(benchmark::kMillisecond);
