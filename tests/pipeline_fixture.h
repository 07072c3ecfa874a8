// Simulated runs with known truth for the reduction pipeline and the plate interface tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "astrometry/catalog.h"
#include "astrometry/plate.h"
#include "astrometry/reduce.h"
#include "detect/detect.h"
#include "movers/aperture_photometry.h"
#include "fits_fixture.h"
#include "session/session.h"
#include "session/settings.h"
#include "sim.h"

namespace pipeline_fixture {

namespace fs = std::filesystem;
using namespace orvane;

inline sim::DataSet simulate(const std::string& scenario,
                             const std::function<void(sim::Scenario&)>& edit = {}) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path(scenario));
    if (edit) edit(sc);
    return sim::simulate(sc);
}

inline double run_epoch(const sim::DataSet& ds) {
    double jd = ds.frames.empty() ? 2451545.0 : ds.frames[0].jd_mid;
    for (const auto& f : ds.frames) jd = std::min(jd, f.jd_mid);
    return (jd - 2451545.0) / 365.25 + 2000.0;
}

// The catalogue as the run reads it: the simulator's TSV through the engine's reader.
inline RefCatalog catalog_of(const sim::DataSet& ds, const std::string& tag, double faint = 18.0) {
    const fs::path p = fixture::scratch("pipeline_" + tag) / "catalog.tsv";
    fixture::write(p, sim::catalog_tsv(ds));
    return read_catalog(p.string(), run_epoch(ds), faint, 1.4);
}

// Default table plus the data set's configuration file.
inline Settings settings_of(const sim::DataSet& ds, const std::string& tag) {
    Settings s;
    fill_default_settings(s);
    const fs::path p = fixture::scratch("pipeline_" + tag) / "sim.cfg";
    fixture::write(p, sim::config_text(ds));
    load_config_file(s, p.string());
    return s;
}

// The pixels of one simulated frame as an Image (no time, gain or path).
inline Image image_of(const sim::SimFrame& f) {
    Image im;
    im.width = f.width;
    im.height = f.height;
    im.pixels = f.pixels;
    return im;
}

inline std::vector<Image> images_of(const sim::DataSet& ds) {
    std::vector<Image> out;
    for (const auto& f : ds.frames) {
        Image im;
        im.width = f.width;
        im.height = f.height;
        im.pixels = f.pixels;
        im.jd = f.jd_mid;
        im.exposure = f.exposure_s;
        im.gain = ds.scenario.header_gain ? ds.scenario.gain : 0.0;
        im.path = f.file_name;
        out.push_back(std::move(im));
    }
    return out;
}

struct SimRun {
    sim::DataSet ds;
    Session session;
    RefCatalog catalog;
    RunResult result;
};

inline void reduce(SimRun& r, bool movers = false) {
    r.result = reduce_run(images_of(r.ds), r.catalog, r.ds.scenario.ra, r.ds.scenario.dec, r.session,
                          movers);
}

// A simulated data set reduced without the mover search: its settings and catalogue are
// written under `tag`; `settings` may edit the settings first.
inline SimRun run_of(sim::DataSet ds, const std::string& tag,
                     const std::function<void(Settings&)>& settings = {}) {
    SimRun r;
    r.ds = std::move(ds);
    r.session.settings = settings_of(r.ds, tag);
    if (settings) settings(r.session.settings);
    r.catalog = catalog_of(r.ds, tag, setting_number(r.session.settings, "catalog_faint_mag", 18.0));
    reduce(r);
    return r;
}

inline SimRun make_run(const std::string& scenario, const std::function<void(sim::Scenario&)>& edit = {},
                       const std::function<void(Settings&)>& settings = {}) {
    return run_of(simulate(scenario, edit), scenario, settings);
}

// The "ordinary" field over three frames with one bright mover (M1, mag 14.5, starting at 35 %
// of the width and 60 % of the height), moving at `rate` arcsec per minute towards `pa` degrees.
inline SimRun make_mover_run(double rate, double pa) {
    return make_run("ordinary", [&](sim::Scenario& sc) {
        sc.frames = 3;
        sc.movers.clear();
        sim::MoverSpec m;
        m.name = "M1";
        m.mag = 14.5;
        m.rate = rate;
        m.pa = pa;
        m.fx = 0.35;
        m.fy = 0.6;
        sc.movers.push_back(m);
    });
}

// A Session holding the run's results as engine_run installs them, for the interface
// functions that need valid results.
inline Session session_of(const SimRun& r) {
    Session s;
    s.settings = r.session.settings;
    s.frames = r.result.frames;
    s.movers = r.result.movers;
    s.run_gain = r.result.gain;
    // The session's catalogue copy: stars not brighter than catalog_bright_mag.
    s.catalog = without_bright_stars(r.catalog, setting_number(s.settings, "catalog_bright_mag"));
    s.results_valid = true;
    return s;
}

// Truth star nearest to a detection, within `radius` px; nullptr when none.
inline const sim::SourceTruth* truth_near(const sim::SimFrame& f, double x, double y, double radius) {
    const sim::SourceTruth* best = nullptr;
    double bd = radius;
    for (const auto& s : f.stars) {
        double d = std::hypot(s.x - x, s.y - y);
        if (d < bd) {
            bd = d;
            best = &s;
        }
    }
    return best;
}

// Arcsec offsets (east, north) of b from a on the sky, by the simulator's own projection
// (not the engine's, whose results are the ones being measured).
inline void sky_offset(double ra_a, double dec_a, double ra_b, double dec_b, double& dxi, double& deta) {
    if (!sim::sky_to_standard(ra_a, dec_a, ra_b, dec_b, dxi, deta)) dxi = deta = kNaN;
}

// Measurements of `mv` that lie within `arcsec` of simulated mover `m` on their frames.
inline int measurements_near_truth(const SimRun& r, const Mover& mv, size_t m, double arcsec) {
    int n = 0;
    for (const Measurement& me : mv.measurements) {
        const auto& t = r.ds.frames[static_cast<size_t>(me.frame)].movers[m];
        double dx, dy;
        sky_offset(t.ra, t.dec, me.ra, me.dec, dx, dy);
        n += std::hypot(dx, dy) < arcsec ? 1 : 0;
    }
    return n;
}

// Magnitude of a source with the given expected single-frame SNR (its trail included).
inline double magnitude_for_snr(const sim::Scenario& sc, double snr, double trail_px = 0.0) {
    double lo = 5.0, hi = 30.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (sim::expected_snr(sc, mid, trail_px) > snr ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// SNR of the flux in an aperture of `radius` px at (x, y), its noise taken from the robust
// scatter of the same aperture on a grid over the image (resampling correlates the noise of
// neighbouring pixels, so the scatter of single pixels would understate it on a stack).
inline double aperture_snr(const Frame& f, double x, double y, double radius) {
    std::vector<double> sky;
    for (double gy = 25; gy < f.height - 25; gy += 17)
        for (double gx = 25; gx < f.width - 25; gx += 17) {
            const ApertureFlux a = aperture_photometry(f, gx, gy, radius, 0.0);
            if (a.ok) sky.push_back(a.flux);
        }
    const ApertureFlux a = aperture_photometry(f, x, y, radius, 0.0);
    return a.ok ? a.flux / robust_sigma(sky) : kNaN;
}

}  // namespace pipeline_fixture
