// Listing a folder of 20 000 files for the file browser: the first listing
// (read and sorted), and the check made on each frame while the folder does
// not change (one status of the folder, the listing kept).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../tests/scratch.h"
#include "file_listing.h"

namespace fs = std::filesystem;
using orvane_app::FolderCache;
using orvane_app::list_folder;

namespace {

const fs::path& big_folder() {
    static const fs::path dir = [] {
        fs::path d = fixture::scratch("browser_bench");
        for (int i = 0; i < 20000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%05d.fits", (i * 7919) % 20000);
            std::ofstream(d / name);
        }
        for (int i = 0; i < 20; ++i) fs::create_directories(d / ("night_" + std::to_string(i)));
        return d;
    }();
    return dir;
}

void BM_ListFolder20000(benchmark::State& state) {
    const std::string dir = big_folder().string();
    for (auto _ : state) {
        auto listing = list_folder(dir, false);
        benchmark::DoNotOptimize(listing.entries.data());
        if (listing.entries.size() != 20020) state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_ListFolder20000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CachedFrame20000(benchmark::State& state) {
    const std::string dir = big_folder().string();
    FolderCache cache;
    cache.get(dir, false);
    for (auto _ : state) benchmark::DoNotOptimize(cache.get(dir, false).entries.size());
}
BENCHMARK(BM_CachedFrame20000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
