// Time per frame of the field identification and of the plate fit (with recentring), and of
// the whole reduction, on the bundled example's scenario and on the large-sensor scenario.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/scratch.h"
#include "astrometry/catalog.h"
#include "astrometry/identify.h"
#include "astrometry/plate.h"
#include "astrometry/reduce.h"
#include "detect/detect.h"
#include "session/session.h"
#include "session/settings.h"
#include "sim.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// One simulated run, detected once, with everything the plate stages need.
struct Prepared {
    // images and frames both hold one entry per simulated frame, in order. stars_std is stars
    // projected about the scenario's pointing, in the same order, so star indices from a fit index
    // both.
    sim::DataSet ds;
    Session session;
    RefCatalog stars;
    std::vector<Frame> frames;
    std::vector<StandardCoord> stars_std;
    PlateFitConfig config;
    std::vector<Image> images;
};

// An empty string marks a scenario whose file is absent; prepare stores null for it.
std::string scenario_file(const std::string& name) {
    std::string p = sim::scenario_path(name);
    return fs::exists(p) ? p : std::string();
}

// A missing scenario is cached as null too, so it is looked up once, and each benchmark then skips
// with an error.
const Prepared* prepare(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Prepared>> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second.get();
    std::string file = scenario_file(name);
    if (file.empty()) return cache.emplace(name, nullptr).first->second.get();

    auto p = std::make_unique<Prepared>();
    p->ds = sim::simulate(sim::load_scenario(file));
    const fs::path dir = fixture::scratch("reduce_bench_" + name);
    {
        // Each stream is a temporary closed at the end of its statement, so both files are
        // complete before the loaders below read them back through the program's own settings and
        // catalogue code.
        std::ofstream(dir / "sim.cfg", std::ios::binary) << sim::config_text(p->ds);
        std::ofstream(dir / "catalog.tsv", std::ios::binary) << sim::catalog_tsv(p->ds);
    }
    fill_default_settings(p->session.settings);
    load_config_file(p->session.settings, (dir / "sim.cfg").string());
    double jd = p->ds.frames.at(0).jd_mid;
    // The catalogue epoch in years is taken from the first frame's JD; JD 2461117.55 gives 2000 +
    // 9572.55 / 365.25 ≈ 2026.21. The faint limit defaults to 18 when unset.
    RefCatalog all = read_catalog((dir / "catalog.tsv").string(), (jd - 2451545.0) / 365.25 + 2000.0,
                                  setting_number(p->session.settings, "catalog_faint_mag", 18.0), 1.4);
    fs::remove_all(dir);
    p->stars =
        without_bright_stars(all, setting_number(p->session.settings, "catalog_bright_mag", -99.0));
    Settings& s = p->session.settings;
    // The scenario's gain is used when the settings lack a positive one, before the detection and
    // fit parameters are derived from them.
    if (setting_number(s, "gain", 0.0) <= 0.0) s["gain"] = std::to_string(p->ds.scenario.gain);
    const DetectionParams params = make_detection_params(s);
    const double ra = p->ds.scenario.ra, dec = p->ds.scenario.dec;
    p->config = make_plate_fit_config(s, ra, dec, params.saturation, params.gain);
    for (size_t i = 0; i < p->stars.size(); ++i)
        p->stars_std.push_back(sky_to_standard(p->stars.ra[i], p->stars.dec[i], ra, dec));
    for (const auto& f : p->ds.frames) {
        Image im;
        im.width = f.width;
        im.height = f.height;
        im.pixels = f.pixels;
        im.jd = f.jd_mid;
        im.exposure = f.exposure_s;
        im.gain = p->ds.scenario.gain;
        im.path = f.file_name;
        p->images.push_back(im);
        Frame fr(im);
        // Detection runs once here, so BM_Identify and BM_PlateFit time only their own stage.
        fr.detections = detect_frame(fr, params);
        p->frames.push_back(std::move(fr));
    }
    return cache.emplace(name, std::move(p)).first->second.get();
}

// The example's scenario and the large-sensor one; the names the simulator ships.
const char* kScenarios[] = {"example", "large_sensor"};

void BM_Identify(benchmark::State& state) {
    // range(0) is 0 or 1 (see DenseRange below) and picks the scenario. Iterations cycle through
    // the frames, and "identified" is the fraction that succeeded.
    const Prepared* p = prepare(kScenarios[state.range(0)]);
    if (!p) {
        state.SkipWithError("scenario not found");
        return;
    }
    state.SetLabel(std::string(kScenarios[state.range(0)]) + " " + std::to_string(p->frames[0].width) +
                   "x" + std::to_string(p->frames[0].height));
    size_t i = 0, ok = 0, n = 0;
    for (auto _ : state) {
        IdentifyResult r = identify_field(p->frames[i], p->stars_std, p->config);
        benchmark::DoNotOptimize(r);
        ok += r.ok ? 1 : 0;
        ++n;
        i = (i + 1) % p->frames.size();
    }
    state.counters["identified"] = n ? static_cast<double>(ok) / static_cast<double>(n) : 0.0;
    state.counters["detections"] = static_cast<double>(p->frames[0].detections.size());
    state.counters["stars"] = static_cast<double>(p->stars.size());
}

void BM_PlateFit(benchmark::State& state) {
    const Prepared* p = prepare(kScenarios[state.range(0)]);
    if (!p) {
        state.SkipWithError("scenario not found");
        return;
    }
    std::vector<AffineTransform> start;
    // Start transforms come from an untimed identification of every frame. A failed one still
    // supplies its transform, and the fit then may fail.
    for (const auto& f : p->frames) start.push_back(identify_field(f, p->stars_std, p->config).transform);
    size_t i = 0, ok = 0, n = 0;
    int order = 0, nref = 0;
    for (auto _ : state) {
        Frame f = p->frames[i];  // the fit writes into the frame
        bool good = fit_plate(f, start[i], p->stars_std, p->stars, p->config);
        if (good) {
            // The same recentring as the pipeline: reproject about the central pixel's sky
            // position, refit an affine from the used matches, then fit the plate about the new
            // centre.
            const SkyCoord c = pixel_to_sky(f.plate, (f.width - 1) * 0.5, (f.height - 1) * 0.5);
            std::vector<StandardCoord> centred;
            for (size_t k = 0; k < p->stars.size(); ++k)
                centred.push_back(sky_to_standard(p->stars.ra[k], p->stars.dec[k], c.ra, c.dec));
            std::vector<Point2> from, to;
            for (size_t k = 0; k < f.plate.matched_detections.size(); ++k) {
                if (!f.plate.match_used[k]) continue;
                const Detection& d = f.detections[static_cast<size_t>(f.plate.matched_detections[k])];
                const StandardCoord& s = centred[static_cast<size_t>(f.plate.matched_stars[k])];
                from.push_back({d.x, d.y});
                to.push_back({s.xi, s.eta});
            }
            AffineTransform t;
            good = fit_affine(from, to, t) && fit_plate(f, t, centred, p->stars, p->config, c.ra, c.dec);
        }
        ok += good ? 1 : 0;
        // order and nref report the last iteration's frame, even when its fit failed.
        order = f.plate.order;
        nref = f.plate.nref;
        ++n;
        i = (i + 1) % p->frames.size();
    }
    state.counters["solved"] = n ? static_cast<double>(ok) / static_cast<double>(n) : 0.0;
    state.counters["order"] = order;
    state.counters["nref"] = nref;
}

// The whole pipeline (detection included), per frame.
void BM_ReduceRun(benchmark::State& state) {
    const Prepared* p = prepare(kScenarios[state.range(0)]);
    if (!p) {
        state.SkipWithError("scenario not found");
        return;
    }
    int solved = 0;
    for (auto _ : state) {
        RunResult r = reduce_run(p->images, p->stars, p->ds.scenario.ra, p->ds.scenario.dec, p->session,
                                 true);
        solved = 0;
        for (const auto& f : r.frames) solved += f.solved ? 1 : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["frames"] = static_cast<double>(p->images.size());
    state.counters["solved"] = solved;
    // The frame count becomes a rate per total time and is then inverted, giving seconds per
    // frame. For example, 10 frames over 2 iterations taking 4 s give 20 / 4 = 5 frames per
    // second, shown as 0.2.
    state.counters["per_frame_s"] = benchmark::Counter(
        static_cast<double>(p->images.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

}  // namespace

// DenseRange(0, 1) runs indices 0 and 1, which select the two entries of kScenarios.
BENCHMARK(BM_Identify)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlateFit)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
// Two fixed iterations, since each one reduces every frame of the run.
BENCHMARK(BM_ReduceRun)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(2);
