// Reading a Gaia-like VizieR tab-separated catalogue of 10^6 rows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "../tests/scratch.h"
#include "astrometry/catalog.h"

namespace {

// Writes the file once per process; its rows follow the Gaia DR3 request's columns.
const std::string& catalogue_file(long rows) {
    // The path doubles as a written-once flag. The rows argument only matters on the first call.
    // If fopen fails, the path is still set and returned, so no later call tries again.
    static std::string path;
    if (!path.empty()) return path;
    path = (fixture::scratch("catalog_bench") / "catalog.tsv").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return path;
    // The file has comment lines, then column names, then units, then dashes, ahead of the data
    // rows.
    std::fputs(
        "#\n#   VizieR Astronomical Server vizier.cds.unistra.fr\n#\n"
        "RAJ2000\tDEJ2000\tpmRA\tpmDE\tGmag\tBPmag\tRPmag\tPlx\te_RA_ICRS\te_DE_ICRS\te_pmRA\t"
        "e_pmDE\tRUWE\n"
        "deg\tdeg\tmas/yr\tmas/yr\tmag\tmag\tmag\tmas\tmas\tmas\tmas/yr\tmas/yr\t\n"
        "---------------\t---------------\t---------\t---------\t---------\t---------\t---------\t"
        "---------\t------\t------\t------\t------\t------\n",
        f);
    // A fixed seed gives the same rows on every run.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> pm(0.0, 8.0);
    for (long i = 0; i < rows; ++i) {
        // RP runs from 8 to 20, so G, at RP + 0.4, runs from 8.4 to 20.4. RA and Dec each cover
        // one degree from 180 and 10, and RUWE runs from 0.8 to 1.8.
        const double rp = 8.0 + 12.0 * u(rng);
        std::fprintf(f,
                     "%.11f\t%+.11f\t%9.3f\t%9.3f\t%9.6f\t%9.6f\t%9.6f\t%9.4f\t%6.4f\t%6.4f\t%6.3f\t"
                     "%6.3f\t%6.3f\r\n",
                     180.0 + u(rng), 10.0 + u(rng), pm(rng), pm(rng), rp + 0.4, rp + 0.9, rp,
                     u(rng), 0.01 + u(rng), 0.01 + u(rng), 0.02 + u(rng), 0.02 + u(rng),
                     0.8 + u(rng));
    }
    std::fclose(f);
    return path;
}

void BM_ReadCatalog1M(benchmark::State& state) {
    const std::string& path = catalogue_file(1000000);
    size_t kept = 0;
    for (auto _ : state) {
        // Unlike the benchmark below, which lifts the magnitude and RUWE cuts with 99.0 and 0.0,
        // this call passes 18.0 and 1.4, so stars_kept counts the rows that pass those cuts.
        orvane::RefCatalog c = orvane::read_catalog(path, 2026.9, 18.0, 1.4);
        kept = c.size();
        benchmark::DoNotOptimize(c.ra.data());
    }
    state.counters["stars_kept"] = static_cast<double>(kept);
    // An iteration-invariant rate multiplies the value by the iterations and divides by the
    // elapsed time, which gives rows read per second.
    state.counters["rows_per_s"] =
        benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadCatalog1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same file with no magnitude or RUWE cut: every row becomes a star.
void BM_ReadCatalog1MAllKept(benchmark::State& state) {
    const std::string& path = catalogue_file(1000000);
    size_t kept = 0;
    for (auto _ : state) {
        orvane::RefCatalog c = orvane::read_catalog(path, 2026.9, 99.0, 0.0);
        kept = c.size();
        benchmark::DoNotOptimize(c.ra.data());
    }
    state.counters["stars_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ReadCatalog1MAllKept)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
