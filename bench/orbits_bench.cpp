// Orbit files at the size of the MPC's MPCORB.DAT (1.4 million orbits, generated with a mix
// of main belt, Hildas, Trojans, near-Earth and distant objects, numbered and unnumbered):
// load time and memory, one frame's field query and one mover's position query, each against
// the plain loop that places every orbit from its elements (which must find the same objects).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ident/known_objects.h"
#include "ident/orbit_files.h"
#include "ident/propagation.h"
#include "session/constants.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

constexpr size_t kOrbits = 1400000;
constexpr double kJd = 2461117.55;  // 2026-03-18, the example's night

const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string packed_number(size_t n) {
    char b[8];
    if (n < 100000) std::snprintf(b, sizeof b, "%05zu", n);
    else std::snprintf(b, sizeof b, "%c%04zu", kDigits[n / 10000], n % 10000);
    return b;
}

bool g_file_written = false;

// One generated MPCORB.DAT file per process, written once.
const std::string& mpcorb_file() {
    g_file_written = true;
    static const std::string path = [] {
        const fs::path dir = fs::temp_directory_path() / ("orvane_orbits_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string p = (dir / "MPCORB.DAT").string();
        std::ofstream out(p, std::ios::binary);
        std::mt19937_64 rng(20260318);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        out << "MINOR PLANET CENTER ORBIT DATABASE (MPCORB)\n\n" << std::string(202, '-') << "\n";
        char line[256];
        for (size_t i = 1; i <= kOrbits; ++i) {
            const double c = u(rng);
            double a, e, incl;
            if (c < 0.90) { a = 2.1 + 1.2 * u(rng); e = 0.25 * u(rng); incl = 25.0 * u(rng) * u(rng); }
            else if (c < 0.93) { a = 0.8 + 2.0 * u(rng); e = 0.2 + 0.7 * u(rng); incl = 40.0 * u(rng) * u(rng); }
            else if (c < 0.95) { a = 3.9 + 0.1 * u(rng); e = 0.25 * u(rng); incl = 15.0 * u(rng); }
            else if (c < 0.97) { a = 5.1 + 0.2 * u(rng); e = 0.15 * u(rng); incl = 35.0 * u(rng); }
            else { a = 30.0 + 40.0 * u(rng); e = 0.3 * u(rng); incl = 30.0 * u(rng); }
            const double n = 0.9856076686 / std::pow(a, 1.5);
            const bool numbered = i <= 780000;
            const std::string packed = numbered ? packed_number(i) : "K2" + std::string(1, kDigits[i % 10]) +
                                                                         kDigits[10 + i % 24] + kDigits[(i / 24) % 62] +
                                                                         kDigits[i % 10] + kDigits[10 + (i / 7) % 26];
            const std::string name = numbered ? "(" + std::to_string(i) + ") Name" + std::to_string(i)
                                              : "";
            std::snprintf(line, sizeof line,
                          "%-7s %5.2f  0.15 K2631 %9.5f  %9.5f  %9.5f  %9.5f  %9.7f %11.8f %11.7f  0 MPO000000  "
                          "1234  20 2001-2025 0.50 M-v 3Eh MPCLINUX   0000 %-28s20250101",
                          packed.c_str(), 10.0 + 10.0 * u(rng), 360.0 * u(rng), 360.0 * u(rng),
                          360.0 * u(rng), incl, e, n, a, numbered ? name.c_str() : "");
            out << line << "\n";
        }
        return p;
    }();
    return path;
}

const OrbitList& loaded() {
    static const OrbitList list = [] {
        OrbitList l;
        load_orbit_files(l, mpcorb_file(), "");
        return l;
    }();
    return list;
}

long resident_kb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The plain loop: every orbit placed from its elements, the plane rotated each time.
std::vector<std::string> plain_search(const OrbitList& l, double jd, double ra, double dec, double radius) {
    const ObserverState obs = observer_state(Site{}, jd);
    const Vec3 observer{obs.x, obs.y, obs.z};
    const double a = ra * kDegToRad, d = dec * kDegToRad;
    const Vec3 centre{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
    const double cos_cone = std::cos((radius + 3.0) * kDegToRad);
    std::vector<std::string> names;
    for (const Orbit& o : l.orbits) {
        const Vec3 v = heliocentric_position(o, obs.tt) - observer;
        const double dist = norm(v);
        if (!(dist > 0.0) || !(dot(v, centre) >= cos_cone * dist || dist < 0.02)) continue;
        const OrbitBasis b = orbit_basis(o);
        const ApparentPlace p = apparent_place(o, b, obs);
        if (std::isfinite(p.ra) && angular_separation(p.ra, p.dec, ra, dec) <= radius) names.push_back(o.packed);
    }
    return names;
}

void BM_Load(benchmark::State& state) {
    const std::string& path = mpcorb_file();
    for (auto _ : state) {
        const long before = resident_kb();
        OrbitList l;
        load_orbit_files(l, path, "");
        state.counters["orbits"] = static_cast<double>(l.orbits.size());
        state.counters["skipped"] = static_cast<double>(l.mpcorb.skipped);
        state.counters["MB"] = static_cast<double>(resident_kb() - before) / 1024.0;
        state.counters["bytes_per_orbit"] = (resident_kb() - before) * 1024.0 / static_cast<double>(l.orbits.size());
    }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime();

// The field of the example (16.9' x 12.7'): the frame search's radius. "Cold": the first
// search of a night propagates every orbit; "warm": a later one (here 10 minutes later, as the
// next frame or a mover) reuses the positions the first one left.
void BM_FieldQueryCold(benchmark::State& state) {
    const OrbitList& l = loaded();
    size_t hits = 0;
    for (auto _ : state) {
        l.cache.valid = false;
        hits = field_search(l, Site{}, kJd, 175.656, 2.787, 0.2, 21.0).size();
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_FieldQueryCold)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FieldQueryWarm(benchmark::State& state) {
    const OrbitList& l = loaded();
    field_search(l, Site{}, kJd, 175.656, 2.787, 0.2, 21.0);
    size_t hits = 0;
    for (auto _ : state) hits = field_search(l, Site{}, kJd + 10.0 / 1440.0, 175.656, 2.787, 0.2, 21.0).size();
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_FieldQueryWarm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PositionQueryCold(benchmark::State& state) {
    const OrbitList& l = loaded();
    size_t hits = 0;
    for (auto _ : state) {
        l.cache.valid = false;
        hits = identify_position(l, Site{}, kJd, 175.656, 2.787, 1.0 / 30.0).size();
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_PositionQueryCold)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PositionQueryWarm(benchmark::State& state) {
    const OrbitList& l = loaded();
    field_search(l, Site{}, kJd, 175.656, 2.787, 0.2, 21.0);
    size_t hits = 0;
    for (auto _ : state) hits = identify_position(l, Site{}, kJd + 10.0 / 1440.0, 175.656, 2.787, 1.0 / 30.0).size();
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_PositionQueryWarm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The plain loop on the same field, and the proof that no object is lost: on fields along and
// off the ecliptic, with a 2 degree radius, at the cached instant and up to two days from it,
// every object that the plain loop finds is found by the search.
void BM_FieldQueryPlainLoop(benchmark::State& state) {
    const OrbitList& l = loaded();
    size_t hits = 0;
    for (auto _ : state) hits = plain_search(l, kJd, 175.656, 2.787, 0.2).size();
    state.counters["hits"] = static_cast<double>(hits);
    size_t plain = 0, lost = 0, extra = 0;
    const double fields[][2] = {{175.656, 2.787}, {10.0, 4.0}, {250.0, -22.0}, {90.0, 60.0}, {300.0, -20.0}};
    l.cache.valid = false;
    for (double dt : {0.0, 0.007, 0.5, -1.3, 1.99}) {
        for (const auto& f : fields) {
            std::vector<std::string> want = plain_search(l, kJd + dt, f[0], f[1], 2.0);
            std::vector<OrbitHit> got = field_search(l, Site{}, kJd + dt, f[0], f[1], 2.0, 1e9);
            plain += want.size();
            for (const std::string& w : want) {
                bool found = false;
                for (const OrbitHit& h : got) found = found || h.orbit.packed == w;
                lost += found ? 0 : 1;
            }
            extra += got.size() > want.size() ? got.size() - want.size() : 0;
        }
    }
    state.counters["proof_objects"] = static_cast<double>(plain);
    state.counters["proof_lost"] = static_cast<double>(lost);
    state.counters["proof_extra"] = static_cast<double>(extra);
}
BENCHMARK(BM_FieldQueryPlainLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (g_file_written) fs::remove_all(fs::path(mpcorb_file()).parent_path(), ec);
    return 0;
}
