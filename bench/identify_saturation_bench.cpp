// Field identification against the depth of saturation (a table; the timings mean nothing).
// Simulated fields whose stars saturate down to d magnitudes below the catalogue's brightest
// star, d = 1 ... 5 (and the scenario's own saturation level); each field is detected and
// identified once by the plain catalogue identification and once with the retries that
// leave the catalogue's brightest stars out. An identification counts when it puts the
// image centre within 10" of its true place.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/fits_fixture.h"
#include "astrometry/catalog.h"
#include "astrometry/identify.h"
#include "astrometry/plate.h"
#include "detect/detect.h"
#include "session/settings.h"
#include "sim.h"

using namespace orvane;

namespace {

// The saturation level (ADU, bias and sky included) at which stars `depth` magnitudes below
// the catalogue's brightest one reach it; from the brightest unsaturated star of the field.
double saturation_for(const sim::DataSet& ds, double depth) {
    double brightest = 1e9;
    for (const auto& s : ds.stars)
        if (s.in_catalog) brightest = std::min(brightest, s.rpmag);
    const sim::SimFrame& f = ds.frames[0];
    const sim::SourceTruth* ref = nullptr;
    for (const auto& s : f.stars)
        if (!s.saturated && (!ref || s.flux > ref->flux)) ref = &s;
    const double peak = ref->peak * std::pow(10.0, -0.4 * (brightest + depth - ref->mag));
    return ds.scenario.bias_adu + ds.scenario.sky_adu + peak;
}

struct Outcome {
    bool plain = false, windows = false;
    double depth = 0.0;  // faintest saturated star on the image minus the brightest catalogue star
};

// True when the transform puts the image centre within 10" of its true place.
bool right_place(const IdentifyResult& r, const sim::SimFrame& f, const IdentifyConfig& config) {
    if (!r.ok) return false;
    const double cx = (f.width - 1) * 0.5, cy = (f.height - 1) * 0.5;
    double ra = 0.0, dec = 0.0;
    f.plate.pixel_to_sky(cx, cy, ra, dec);
    const StandardCoord truth = sky_to_standard(ra, dec, config.field_ra, config.field_dec);
    const double xi = r.transform.a0 + r.transform.a1 * cx + r.transform.a2 * cy;
    const double eta = r.transform.b0 + r.transform.b1 * cx + r.transform.b2 * cy;
    return std::hypot(xi - truth.xi, eta - truth.eta) < 10.0;
}

// A wide field (65' x 49' at 1.94"/px) with many stars: its brightest catalogue stars are
// far more than the matcher's lists hold once they are saturated.
const char* kWideField =
    "name = wide\nwidth = 2000\nheight = 1500\nfocal_length_mm = 400\npixel_um = 3.76\n"
    "fwhm_arcsec = 5\nra = 06 10 00\ndec = +20 30 00\nstar_density = 0.5\n"
    "star_bright_mag = 8\nstar_faint_mag = 17\ncatalog_faint_mag = 16.5\nexposure_s = 2\n";

Outcome try_field(const std::string& scenario, uint64_t seed, double depth) {
    sim::Scenario sc = scenario == "wide" ? sim::parse_scenario(kWideField)
                                          : sim::load_scenario(sim::scenario_path(scenario));
    sc.seed = seed;
    sc.frames = 1;
    sc.movers.clear();
    if (depth > 0.0)
        sc.saturation_adu = std::min(65535.0, saturation_for(sim::simulate(sc), depth));
    const sim::DataSet ds = sim::simulate(sc);

    const std::filesystem::path dir = fixture::scratch("identify_saturation");
    Settings s;
    fill_default_settings(s);
    fixture::write(dir / "sim.cfg", sim::config_text(ds));
    fixture::write(dir / "catalog.tsv", sim::catalog_tsv(ds));
    load_config_file(s, (dir / "sim.cfg").string());
    const RefCatalog stars =
        read_catalog((dir / "catalog.tsv").string(), ds.frames[0].epoch,
                     setting_number(s, "catalog_faint_mag", 18.0), 1.4);
    const DetectionParams params = make_detection_params(s);
    const PlateFitConfig config =
        make_plate_fit_config(s, ds.scenario.ra, ds.scenario.dec, params.saturation, params.gain);
    std::vector<StandardCoord> stars_std;
    for (size_t i = 0; i < stars.size(); ++i)
        stars_std.push_back(
            sky_to_standard(stars.ra[i], stars.dec[i], config.field_ra, config.field_dec));

    Frame f;
    f.width = ds.frames[0].width;
    f.height = ds.frames[0].height;
    f.pixels = ds.frames[0].pixels;
    DetectionParams p = params;
    p.trail_detect = false;
    f.detections = detect_frame(f, p);
    Outcome out;
    double brightest = 1e9, faintest_saturated = -1e9;
    for (const auto& st : ds.stars)
        if (st.in_catalog) brightest = std::min(brightest, st.rpmag);
    for (const auto& st : ds.frames[0].stars)
        if (st.saturated) faintest_saturated = std::max(faintest_saturated, st.mag);
    out.depth = faintest_saturated > -1e9 ? faintest_saturated - brightest : 0.0;
    out.plain = right_place(identify_field(f, stars_std, config), ds.frames[0], config);
    const IdentifyResult retried = identify_field_saturated(f, stars_std, stars.mag, config);
    out.windows = right_place(retried, ds.frames[0], config);
    return out;
}

void study(benchmark::State& state, const std::string& scenario, int fields) {
    for (auto _ : state) {
        std::printf("\n== %s: %d fields per depth\n", scenario.c_str(), fields);
        std::printf("saturation level   saturated (mean)   identified: plain   with the brightest "
                    "left out\n");
        for (int depth = 0; depth <= 5; ++depth) {
            int plain = 0, windows = 0;
            double reached = 0.0;
            for (int k = 0; k < fields; ++k) {
                const Outcome o = try_field(scenario, 1000 + static_cast<uint64_t>(k), depth);
                plain += o.plain;
                windows += o.windows;
                reached += o.depth / fields;
            }
            char level[32];
            if (depth == 0)
                std::snprintf(level, sizeof level, "scenario's own");
            else
                std::snprintf(level, sizeof level, "%d mag in", depth);
            std::printf("%-18s %4.1f mag           %5d/%-3d         %5d/%d\n", level, reached,
                        plain, fields, windows, fields);
            state.counters["plain_" + std::to_string(depth)] = plain;
            state.counters["windows_" + std::to_string(depth)] = windows;
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(study, ordinary, std::string("ordinary"), 10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(study, wide, std::string("wide"), 10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(study, example, std::string("example"), 10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
