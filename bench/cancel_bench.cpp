// How soon a run stops once it is asked to: engine_run on the large-sensor scenario made into
// four 6000 x 4000 FITS images (24 megapixels each), run on a second thread as the window
// program runs it, and engine_set_cancel after a delay that lands in each stage of the run
// (loading, detection, plates, movers). Reported per delay: the time from the request to the
// run's return, as wall time (what the window waits for) and as the CPU time the run's thread
// spent meanwhile (what the run itself takes to notice; on a shared machine the wall time
// also holds the waits for a core), and how the run ended. The first benchmark times the
// whole run uncancelled; the delays are fractions of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "../tests/scratch.h"
#include "orvane_engine.h"
#include "sim.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Data {
    fs::path dir;
    std::string config, catalog;
    std::vector<std::string> images;
    double full_run_s = 0.0;
};

Data& data() {
    static Data d = [] {
        Data out;
        orvane::sim::Scenario sc = orvane::sim::load_scenario(orvane::sim::scenario_path("large_sensor"));
        sc.frames = 4;
        const orvane::sim::DataSet ds = orvane::sim::simulate(sc);
        out.dir = fixture::scratch("cancel_bench");
        orvane::sim::write_dataset(ds, out.dir.string());
        out.config = (out.dir / (sc.name + ".cfg")).string();
        out.catalog = (out.dir / sc.catalog_file).string();
        for (const auto& f : ds.frames) out.images.push_back((out.dir / f.file_name).string());
        return out;
    }();
    return d;
}

Session* new_session(const Data& d) {
    Session* s = engine_create();
    engine_load_config(s, d.config.c_str());
    for (const auto& p : d.images) engine_add_image(s, p.c_str());
    return s;
}

double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

const char* kRa = "11 42 00";
const char* kDec = "+03 00 00";

void BM_WholeRun(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        Session* s = new_session(d);
        const auto t0 = Clock::now();
        const int movers = engine_run(s, d.catalog.c_str(), kRa, kDec, "");
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(secs);
        d.full_run_s = secs;
        state.counters["movers"] = movers;
        engine_destroy(s);
    }
}
BENCHMARK(BM_WholeRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg: the delay before the request, in percent of the whole run.
void BM_StopLatency(benchmark::State& state) {
    Data& d = data();
    const double fraction = static_cast<double>(state.range(0)) / 100.0;
    const double whole = d.full_run_s > 0 ? d.full_run_s : 10.0;
    for (auto _ : state) {
        Session* s = new_session(d);
        int result = 0;
        Clock::time_point returned;
        double cpu_returned = 0.0;
        std::thread run([&] {
            result = engine_run(s, d.catalog.c_str(), kRa, kDec, "");
            returned = Clock::now();
            cpu_returned = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        });
        clockid_t run_clock;
        pthread_getcpuclockid(run.native_handle(), &run_clock);
        std::this_thread::sleep_for(std::chrono::duration<double>(whole * fraction));
        const auto asked = Clock::now();
        const double cpu_asked = thread_cpu_seconds(run_clock);
        engine_set_cancel(s, 1);
        run.join();
        const double latency = std::chrono::duration<double>(returned - asked).count();
        state.counters["cpu_ms"] = (cpu_returned - cpu_asked) * 1000.0;
        state.SetIterationTime(std::max(0.0, latency));
        const std::string doc = engine_last_json(s);
        const bool stopped = doc.find("\"code\":\"cancelled\"") != std::string::npos;
        state.counters["stopped"] = stopped ? 1 : 0;
        state.counters["latency_ms"] = latency * 1000.0;
        if (!stopped) state.SetLabel(result >= 0 ? "finished before the request" : doc.substr(0, 60));
        engine_destroy(s);
    }
}
BENCHMARK(BM_StopLatency)
    ->DenseRange(2, 97, 5)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
