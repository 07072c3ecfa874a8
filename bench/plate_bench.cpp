// Identification and plate-fit time per frame on realistic list sizes, with the accuracy
// reached against the simulator's truth reported as counters:
//   BM_Identify/<scenario>   identify_field on the first frame
//   BM_FitPlate/<scenario>   fit_plate (automatic order) about the field centre, then the
//                            recentred fit, as the pipeline runs them
// Detections are the simulator's true star positions with the centroid noise the error model
// predicts (no image detection), so the figures isolate this stage. Counters:
//   matches, order, nref, rms_true (plate position of each used star minus its true sky
//   position, arcsec, per axis), rms_noise (the centroid noise of the same stars alone),
//   sigma_model (mean plate_position_sigma per axis at the stars), err_model (true model
//   error per axis over a grid on the image), jitter (mean of the two axes), rms_fit,
//   zp_error (fitted zero point minus the simulated one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include "astrometry/identify.h"
#include "astrometry/plate.h"
#include "astrometry/zero_point.h"
#include "../tests/plate_fixture.h"
#include "sim.h"

using namespace orvane;

namespace {

// Each truth vector is indexed like frame.detections, so a match's detection index picks its true
// pixel and sky position directly. Only true_ra is checked for NaN: the synthetic case leaves
// true_dec set even for detections without a star.
struct Case {
    Frame frame;
    RefCatalog cat;
    PlateFitConfig cfg;
    std::vector<double> true_ra, true_dec;  // per detection (NaN for none)
    std::vector<double> true_x, true_y;
    double noise_rms = 0.0;                  // arcsec, centroid noise actually applied
    double zp_true = kNaN;                   // zero point for the exposure
    std::function<SkyCoord(double, double)> truth;  // true pixel -> sky
};

// Builds a case from a simulator scenario. Detections come from the simulated star list rather
// than from the image, with Gaussian centroid errors added per axis. The fixed seed 42 makes the
// noise repeat from run to run.
std::unique_ptr<Case> from_scenario(const std::string& name) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path(name));
    // Only the first frame is built, without the simulator's noise and without movers, so the
    // detection positions differ from the truth only by the errors added below.
    sc.frames = 1;
    sc.noise = false;
    sc.movers.clear();
    auto ds = std::make_shared<sim::DataSet>(sim::simulate(sc));
    const sim::SimFrame& sf = ds->frames[0];
    auto c = std::make_unique<Case>();
    c->frame.width = sf.width;
    c->frame.height = sf.height;
    c->frame.gain = sc.gain;
    const double sx = sc.scale_x(), sy = sc.scale_y();
    const double fwhm = sc.fwhm_px();
    // Background sigma in ADU from sky and read noise in electrons; for example, sky 1000 ADU,
    // gain 2 and 10 e read noise give sqrt(2000 + 100) / 2 ≈ 22.9.
    const double bgsig = std::sqrt(sc.sky_adu * sc.gain + sc.read_noise_e * sc.read_noise_e) / sc.gain;
    std::mt19937 rng(42);
    std::normal_distribution<double> g(0.0, 1.0);
    struct D {
        Detection d;
        double ra, dec, tx, ty;
    };
    std::vector<D> dets;
    double n2 = 0.0;
    int nn = 0;
    for (const sim::SourceTruth& s : sf.stars) {
        Detection d;
        d.flux = s.flux;
        d.fwhm = fwhm;
        d.background_sigma = bgsig;
        d.background = sc.sky_adu;
        // A saturated star's peak is pinned at the saturation level; any other star adds the sky
        // and the bias to its own peak.
        d.peak = s.saturated ? sc.saturation_adu : sc.sky_adu + sc.bias_adu + s.peak;
        const double area = kPi * 16.0;
        // SNR in electrons over an aperture of pi*16 pixels (radius 4). With flux 1000 ADU, gain 2
        // and bgsig 22.9, this is 2000 / sqrt(2000 + 50.27 * 2098) ≈ 6.1, which passes the cut of
        // 5 below.
        d.snr = s.flux * sc.gain / std::sqrt(s.flux * sc.gain + area * bgsig * bgsig * sc.gain * sc.gain);
        if (d.snr < 5.0) continue;
        const double sp = centroid_sigma(d, 1.0, sc.gain);
        // The error in pixels scales with centroid_sigma. n2 converts it to arcsec² through each
        // axis's scale, so noise_rms is a per-axis figure over 2*nn components.
        const double ex = sp * g(rng), ey = sp * g(rng);
        d.x = s.x + ex;
        d.y = s.y + ey;
        n2 += ex * ex * sx * sx + ey * ey * sy * sy;
        ++nn;
        dets.push_back({d, s.ra, s.dec, s.x, s.y});
    }
    // The stable sort keeps equal fluxes in star order. The truth vectors are filled in the same
    // sorted order as the detections.
    std::stable_sort(dets.begin(), dets.end(), [](const D& a, const D& b) { return a.d.flux > b.d.flux; });
    for (const D& d : dets) {
        c->frame.detections.push_back(d.d);
        c->true_ra.push_back(d.ra);
        c->true_dec.push_back(d.dec);
        c->true_x.push_back(d.tx);
        c->true_y.push_back(d.ty);
    }
    // max(1, ...) keeps the division finite when no star passes the SNR cut.
    c->noise_rms = std::sqrt(n2 / std::max(1, 2 * nn));
    std::vector<const sim::CatalogStar*> cs;
    for (const sim::CatalogStar& s : ds->stars)
        if (s.in_catalog) cs.push_back(&s);
    // Only catalogue-flagged stars enter, brightest rpmag first, so the reference catalogue
    // differs from the full simulated star set.
    std::stable_sort(cs.begin(), cs.end(), [](auto* a, auto* b) { return a->rpmag < b->rpmag; });
    const double dt = sf.epoch - 2016.0;
    for (const sim::CatalogStar* s : cs) {
        double ra, dec;
        s->catalog_position(sf.epoch, ra, dec);
        c->cat.ra.push_back(ra);
        c->cat.dec.push_back(dec);
        c->cat.mag.push_back(s->rpmag);
        // The catalogue error grows with the proper-motion error over the years since 2016. For
        // example, e_ra 0.1, e_pmra 0.05 and dt 10 give hypot(0.1, 0.5) / 1000 = 0.00051.
        c->cat.err.push_back(std::hypot(s->e_ra, s->e_pmra * dt) / 1000.0);
        c->cat.color.push_back(s->bpmag - s->rpmag);
    }
    // The exposure's zero point: 2.5 log10 of the exposure time is added, so a 10 s exposure adds
    // 2.5.
    c->zp_true = sc.zero_point + 2.5 * std::log10(sc.exposure_s);
    c->cfg.field_ra = sc.ra;
    c->cfg.field_dec = sc.dec;
    // Pixel size in mm over the focal length gives radians per pixel, which are then converted to
    // arcsec. A pixel height of zero or less means square pixels.
    c->cfg.scale_x = sc.pixel_um / 1000.0 / sc.focal_length_mm * kArcsecPerRadianTo3Places;
    c->cfg.scale_y = (sc.pixel_height_um > 0 ? sc.pixel_height_um : sc.pixel_um) / 1000.0 / sc.focal_length_mm * kArcsecPerRadianTo3Places;
    // The match radius is never below 2 or below the larger pixel scale.
    c->cfg.match_radius = std::max({c->cfg.scale_x, c->cfg.scale_y, 2.0});
    c->cfg.saturation = sc.saturation_adu;
    c->cfg.gain = sc.gain;
    // Order 0 lets fit_plate choose the order, as the file header describes for BM_FitPlate.
    c->cfg.plate_order = 0;
    const sim::PlateModel pm = sf.plate;
    // The plate model is captured by value, so truth stays usable after the simulated data set is
    // freed at return.
    c->truth = [pm](double x, double y) {
        SkyCoord s;
        pm.pixel_to_sky(x, y, s.ra, s.dec);
        return s;
    };
    return c;
}

// A field from the test fixture (no simulator needed): cubic distortion, 2048 x 1536.
std::unique_ptr<Case> synthetic(int nstars) {
    synth::FieldSpec spec;
    spec.nstars = nstars;
    spec.zero_point = 26.0;
    spec.bright_mag = 11.0;
    synth::TruePlate tp;
    tp.scale = 1.1;
    tp.rot_deg = 33.0;
    tp.dxi = {0.5, 0, 0.3, 2.0, 0, 1.0, 0};
    tp.deta = {0, 0.4, 0, 0, 1.0, 0, 2.0};
    synth::Field f = synth::make_field(spec, tp);
    auto c = std::make_unique<Case>();
    c->frame = f.frame;
    c->cat = f.cat;
    for (size_t i = 0; i < f.true_x.size(); ++i) {
        const SkyCoord s = f.truth.sky(f.true_x[i], f.true_y[i]);
        // Detections with det_star < 0 have no true star; the NaN makes BM_FitPlate skip them.
        c->true_ra.push_back(f.det_star[i] >= 0 ? s.ra : kNaN);
        c->true_dec.push_back(s.dec);
        c->true_x.push_back(f.true_x[i]);
        c->true_y.push_back(f.true_y[i]);
    }
    c->zp_true = spec.zero_point;
    // The configured centre is offset from the true tangent point, so identification and the first
    // fit start from an inexact pointing.
    c->cfg.field_ra = f.truth.ra0 + 0.03;
    c->cfg.field_dec = f.truth.dec0 - 0.02;
    c->cfg.scale_x = c->cfg.scale_y = tp.scale;
    c->cfg.gain = spec.gain;
    c->cfg.plate_order = 0;
    const synth::TruePlate t = f.truth;
    c->truth = [t](double x, double y) { return t.sky(x, y); };
    return c;
}

// Cases are built on first use and kept for the process. Because the map holds them through
// unique_ptr, the returned reference stays valid when later names are added. Only the two
// synthetic names avoid the simulator.
Case& get(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Case>> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return *it->second;
    std::unique_ptr<Case> c;
    if (name == "synthetic_600") c = synthetic(600);
    else if (name == "synthetic_8000") c = synthetic(8000);
    else c = from_scenario(name);
    return *(cache[name] = std::move(c));
}

// The output is in catalogue order, so star indices from matching index both this vector and cat.
std::vector<StandardCoord> project(const RefCatalog& cat, double ra0, double dec0) {
    std::vector<StandardCoord> out;
    out.reserve(cat.size());
    for (size_t i = 0; i < cat.size(); ++i) out.push_back(sky_to_standard(cat.ra[i], cat.dec[i], ra0, dec0));
    return out;
}

// The pipeline's order of work: fit about the field centre, recentre, fit again.
bool solve(Case& c, Frame& frame, const AffineTransform& start) {
    // First fit about the configured centre. Next, the sky position of the central pixel is found
    // (1023.5 for a width of 2048). Then the catalogue is reprojected about that point, an affine
    // start is fitted from the used matches only, and the plate is fitted again about the new
    // tangent point. Any failed stage returns false.
    const auto cat = project(c.cat, c.cfg.field_ra, c.cfg.field_dec);
    if (!fit_plate(frame, start, cat, c.cat, c.cfg)) return false;
    const SkyCoord t = pixel_to_sky(frame.plate, (frame.width - 1) / 2.0, (frame.height - 1) / 2.0);
    const auto cat2 = project(c.cat, t.ra, t.dec);
    std::vector<Point2> from, to;
    const PlateSolution& p = frame.plate;
    for (size_t i = 0; i < p.matched_detections.size(); ++i) {
        if (!p.match_used[i]) continue;
        const Detection& d = frame.detections[static_cast<size_t>(p.matched_detections[i])];
        from.push_back({d.x, d.y});
        // matched_stars indexes cat2 because project keeps catalogue order.
        const StandardCoord s = cat2[static_cast<size_t>(p.matched_stars[i])];
        to.push_back({s.xi, s.eta});
    }
    AffineTransform again;
    if (!fit_affine(from, to, again)) return false;
    return fit_plate(frame, again, cat2, c.cat, c.cfg, t.ra, t.dec);
}

void BM_Identify(benchmark::State& state, const std::string& name) {
    Case& c = get(name);
    // The projection is done outside the timed loop, so only identify_field is measured. The
    // counters report the last iteration.
    const auto cat = project(c.cat, c.cfg.field_ra, c.cfg.field_dec);
    IdentifyResult r;
    for (auto _ : state) {
        r = identify_field(c.frame, cat, c.cfg);
        benchmark::DoNotOptimize(r);
    }
    state.counters["ok"] = r.ok;
    state.counters["matches"] = r.matches;
    state.counters["detections"] = static_cast<double>(c.frame.detections.size());
    state.counters["stars"] = static_cast<double>(c.cat.size());
}

void BM_FitPlate(benchmark::State& state, const std::string& name) {
    Case& c = get(name);
    // Identification runs once, untimed. Its transform seeds every timed solve.
    const IdentifyResult id = identify_field(c.frame, project(c.cat, c.cfg.field_ra, c.cfg.field_dec), c.cfg);
    if (!id.ok) {
        state.SkipWithError("not identified");
        return;
    }
    Frame frame = c.frame;
    bool ok = false;
    for (auto _ : state) {
        // The plate is reset each iteration so that every solve starts from the same state and
        // none reuses the previous result.
        frame.plate = PlateSolution{};
        ok = solve(c, frame, id.transform);
        benchmark::DoNotOptimize(ok);
    }
    if (!ok) {
        state.SkipWithError("fit failed");
        return;
    }
    const PlateSolution& p = frame.plate;
    double s2 = 0.0, sig = 0.0, c2 = 0.0;
    int n = 0;
    // For each used match with a known true star, three sums are built. s2 is the fitted position
    // against the true sky. c2 compares the plate at the measured pixel with the plate at the true
    // pixel, which is centroid noise alone. sig averages the per-axis predicted sigma.
    for (size_t i = 0; i < p.matched_detections.size(); ++i) {
        if (!p.match_used[i]) continue;
        const size_t d = static_cast<size_t>(p.matched_detections[i]);
        if (!std::isfinite(c.true_ra[d])) continue;
        const Detection& det = frame.detections[d];
        const SkyCoord s = pixel_to_sky(p, det.x, det.y);
        // The offset comes out as standard coordinates about the true position. Both axes add to
        // the sum, which is why the rms divides by 2n.
        const StandardCoord e = sky_to_standard(s.ra, s.dec, c.true_ra[d], c.true_dec[d]);
        s2 += e.xi * e.xi + e.eta * e.eta;
        // Centroid noise alone, through the local scale.
        const SkyCoord tp = pixel_to_sky(p, c.true_x[d], c.true_y[d]);
        const StandardCoord ce = sky_to_standard(s.ra, s.dec, tp.ra, tp.dec);
        c2 += ce.xi * ce.xi + ce.eta * ce.eta;
        const PositionSigma ps = plate_position_sigma(p, det.x, det.y);
        sig += std::hypot(ps.xi, ps.eta) / std::sqrt(2.0);
        ++n;
    }
    // Model error alone: the plate at the true pixel position against the true sky.
    double m2 = 0.0;
    int nm = 0;
    // A 9×9 grid including the corners and edges; for a width of 2048 the step is 2047 / 8 ≈ 255.9
    // pixels. nm counts two axes per point.
    for (int i = 0; i <= 8; ++i)
        for (int j = 0; j <= 8; ++j) {
            const double x = i * (frame.width - 1) / 8.0, y = j * (frame.height - 1) / 8.0;
            const SkyCoord a = pixel_to_sky(p, x, y), b = c.truth(x, y);
            const StandardCoord e = sky_to_standard(a.ra, a.dec, b.ra, b.dec);
            m2 += e.xi * e.xi + e.eta * e.eta;
            nm += 2;
        }
    state.counters["order"] = p.order;
    state.counters["nref"] = p.nref;
    state.counters["nmatch"] = p.nmatch;
    state.counters["rms_true"] = std::sqrt(s2 / std::max(1, 2 * n));
    state.counters["rms_noise"] = std::sqrt(c2 / std::max(1, 2 * n));
    state.counters["rms_fit"] = 0.5 * (p.fit_rms_xi + p.fit_rms_eta);
    state.counters["sigma_model"] = sig / std::max(1, n);
    state.counters["err_model"] = std::sqrt(m2 / nm);
    state.counters["jitter"] = 0.5 * (p.systematic_ra + p.systematic_dec);
    // The zero point is fitted after timing, from the final plate's matches, and compared with the
    // simulated exposure's zero point.
    fit_zero_point(frame, c.cat, c.cfg.saturation);
    state.counters["zp_error"] = frame.plate.zero_point - c.zp_true;
}

// b holds nb random points in ±1500. a is the first 60 of them turned through 90 degrees ((u, v) →
// (-v, u)) and shifted by (1, -2), so the matcher must find a rotated, shifted subset inside a
// larger set.
void BM_MatchPointSets(benchmark::State& state) {
    const int nb = static_cast<int>(state.range(0));
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1500.0, 1500.0);
    std::vector<Point2> b;
    for (int i = 0; i < nb; ++i) b.push_back({u(rng), u(rng)});
    std::vector<Point2> a;
    for (int i = 0; i < 60; ++i) a.push_back({-b[static_cast<size_t>(i)].v + 1.0, b[static_cast<size_t>(i)].u - 2.0});
    MatchResult m;
    for (auto _ : state) {
        m = match_point_sets(a, b, 6.0, 0.05);
        benchmark::DoNotOptimize(m);
    }
    state.counters["matches"] = m.matches;
}

}  // namespace

// Runs with 90, 300 and 2000 points in b against the same 60 points in a.
BENCHMARK(BM_MatchPointSets)->Arg(90)->Arg(300)->Arg(2000)->Unit(benchmark::kMillisecond);
// Each capture passes the scenario name to get. The first run of a name builds its case, and later
// runs of the same name reuse it.
BENCHMARK_CAPTURE(BM_Identify, synthetic_600, std::string("synthetic_600"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Identify, synthetic_8000, std::string("synthetic_8000"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitPlate, synthetic_600, std::string("synthetic_600"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitPlate, synthetic_8000, std::string("synthetic_8000"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Identify, example, std::string("example"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitPlate, example, std::string("example"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Identify, large_sensor, std::string("large_sensor"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitPlate, large_sensor, std::string("large_sensor"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Identify, crowded, std::string("crowded"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitPlate, crowded, std::string("crowded"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Identify, sparse, std::string("sparse"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitPlate, sparse, std::string("sparse"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Identify, rotated_mirrored, std::string("rotated_mirrored"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitPlate, rotated_mirrored, std::string("rotated_mirrored"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Identify, distorted, std::string("distorted"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitPlate, distorted, std::string("distorted"))->Unit(benchmark::kMillisecond);
