// Reduction pipeline on simulated fields with known truth: identification, plate accuracy
// against the true sky, zero point, the log lines, and bad input that must stay unsolved.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <sstream>

#include "astrometry/identify.h"
#include "astrometry/zero_point.h"
#include "detect/detect.h"
#include "pipeline_fixture.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

int solved_count(const RunResult& r) {
    int n = 0;
    for (const auto& f : r.frames) n += f.solved ? 1 : 0;
    return n;
}

int lines_starting(const RunResult& r, const std::string& prefix) {
    int n = 0;
    for (const auto& l : r.log) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

int lines_containing(const RunResult& r, const std::string& text) {
    int n = 0;
    for (const auto& l : r.log) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Accuracy of the solved plates of a run against the simulator's truth.
struct Figures {
    int frames = 0, solved = 0, order = 0;
    double rms = 0, cramer_rao = 0;        // arcsec per axis: detected stars vs truth; centroid noise
    double rms_bright = 0, cr_bright = 0;   // the same for stars with snr >= 20
    double chi = 0;                         // median of |error| / (sqrt 2 x predicted error)
    double model_rms = 0, model_sigma = 0;  // plate at the true pixel vs truth; plate_position_sigma
    double jitter = 0;                      // mean of the systematic terms
    double zp = 0, zp_expected = 0;
    int stars = 0;
};

Figures measure(const SimRun& r) {
    Figures g;
    g.frames = static_cast<int>(r.result.frames.size());
    const auto& sc = r.ds.scenario;
    const double gain = r.result.gain;
    double s2 = 0, cr2 = 0, m2 = 0, ms2 = 0, jit = 0, zp = 0, b2 = 0, crb2 = 0;
    std::vector<double> ratios;
    int n = 0, nm = 0, nb = 0;
    for (size_t i = 0; i < r.result.frames.size(); ++i) {
        const Frame& f = r.result.frames[i];
        if (!f.solved) continue;
        const sim::SimFrame& t = r.ds.frames[i];
        ++g.solved;
        g.order = std::max(g.order, static_cast<int>(f.plate.order));
        jit += 0.5 * (f.plate.systematic_ra + f.plate.systematic_dec);
        zp += f.plate.zero_point;
        const double scale = 0.5 * (pixel_scale_x(f.plate) + pixel_scale_y(f.plate));
        const double isolation = 3.0 * sc.fwhm_px();
        for (const auto& d : f.detections) {
            const sim::SourceTruth* s = truth_near(t, d.x, d.y, 1.0);
            if (!s || s->saturated || !d.fitted) continue;
            bool isolated = true;
            for (const auto& o : t.stars)
                if (&o != s && std::hypot(o.x - s->x, o.y - s->y) < isolation && o.flux > 0.05 * s->flux)
                    isolated = false;
            if (!isolated) continue;
            const SkyCoord p = pixel_to_sky(f.plate, d.x, d.y);
            double dx, dy;
            sky_offset(s->ra, s->dec, p.ra, p.dec, dx, dy);
            s2 += dx * dx + dy * dy;
            const double c = centroid_sigma(d, scale, gain);
            cr2 += 2 * c * c;
            ratios.push_back(std::hypot(dx, dy) / (std::sqrt(2.0) * c));
            ++n;
            if (d.snr >= 20) {
                b2 += dx * dx + dy * dy;
                crb2 += 2 * c * c;
                ++nb;
            }
        }
        for (const auto& s : t.stars) {
            if (s.saturated || s.x < 0 || s.y < 0 || s.x > f.width - 1 || s.y > f.height - 1) continue;
            const SkyCoord p = pixel_to_sky(f.plate, s.x, s.y);
            double dx, dy;
            sky_offset(s.ra, s.dec, p.ra, p.dec, dx, dy);
            m2 += dx * dx + dy * dy;
            const PositionSigma ps = plate_position_sigma(f.plate, s.x, s.y);
            ms2 += ps.xi * ps.xi + ps.eta * ps.eta;
            ++nm;
        }
    }
    if (n > 0) {
        g.rms = std::sqrt(s2 / (2 * n));
        g.cramer_rao = std::sqrt(cr2 / (2 * n));
        g.chi = median_of(ratios);
    }
    if (nb > 0) {
        g.rms_bright = std::sqrt(b2 / (2 * nb));
        g.cr_bright = std::sqrt(crb2 / (2 * nb));
    }
    if (nm > 0) {
        g.model_rms = std::sqrt(m2 / (2 * nm));
        g.model_sigma = std::sqrt(ms2 / (2 * nm));
    }
    if (g.solved > 0) {
        g.jitter = jit / g.solved;
        g.zp = zp / g.solved;
    }
    g.stars = n;
    // Catalogue magnitude of 1 ADU/s is the simulated zero point, less the light that falls
    // outside the aperture.
    const double r_ap = make_detection_params(r.session.settings).aperture_radius;
    double kept;
    if (sc.psf == "moffat") {
        const double b = sc.moffat_beta;
        const double alpha = sc.fwhm_px() / (2 * std::sqrt(std::pow(2.0, 1 / b) - 1));
        kept = 1 - std::pow(1 + r_ap * r_ap / (alpha * alpha), 1 - b);
    } else {
        const double sigma = sc.fwhm_px() / kFwhmPerSigma;
        kept = 1 - std::exp(-r_ap * r_ap / (2 * sigma * sigma));
    }
    g.zp_expected = sc.zero_point + 2.5 * std::log10(sc.exposure_s) + 2.5 * std::log10(kept);
    return g;
}

void print(const std::string& name, const Figures& g) {
    std::printf(
        "[figures] %-26s solved %d/%d order %d stars %3d: rms %.3f\" (centroid noise %.3f\", "
        "median ratio %.2f); snr>=20 rms %.3f\" (%.3f\"); model %.3f\" vs sigma %.3f\", jitter %.3f\"; "
        "ZP %.3f (simulated %.3f)\n",
        name.c_str(), g.solved, g.frames, g.order, g.stars, g.rms, g.cramer_rao, g.chi, g.rms_bright,
        g.cr_bright, g.model_rms, g.model_sigma, g.jitter, g.zp, g.zp_expected);
}

struct FieldCase {
    const char* name;
    const char* scenario;
    std::function<void(sim::Scenario&)> edit;
    std::function<void(Settings&)> settings;
    double max_rms;  // arcsec per axis, detected stars against the truth
};

void two_frames(sim::Scenario& sc) { sc.frames = 2; }

const FieldCase kFields[] = {
    {"ordinary", "ordinary", two_frames, {}, 0.25},
    {"rotated 137 deg", "ordinary", [](sim::Scenario& sc) { two_frames(sc); sc.rotation_deg = 137; }, {}, 0.25},
    {"mirrored", "ordinary", [](sim::Scenario& sc) { two_frames(sc); sc.mirror = true; }, {}, 0.25},
    {"rotated_mirrored", "rotated_mirrored", two_frames, {}, 0.25},
    {"distorted (auto order)", "distorted", two_frames, {}, 0.4},
    {"distorted (order 1)", "distorted", two_frames, [](Settings& s) { s["plate_order"] = "1"; }, 0.6},
    {"thin field", "ordinary", [](sim::Scenario& sc) { two_frames(sc); sc.star_density = 0.5; }, {}, 0.3},
    {"crowded", "crowded", two_frames, {}, 0.3},
    {"noisy_saturated", "noisy_saturated", two_frames, {}, 0.4},
    {"focal length 8% off, tolerance 4", "ordinary", two_frames,
     [](Settings& s) {
         s["focal_length_mm"] = std::to_string(setting_number(s, "focal_length_mm") * 1.08);
         s["focal_length_tolerance"] = "4";
     },
     0.25},
    {"fast_mover", "fast_mover", two_frames, {}, 0.25},
    {"faint_mover", "faint_mover", two_frames, {}, 0.25},
    // The bundled example and the large sensor as they stand, every frame.
    {"example (all frames)", "example", {}, {}, 0.3},
    {"large_sensor (all frames)", "large_sensor", {}, {}, 0.3},
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class Fields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Fields, EveryFrameSolvedAndCloseToTheTruth) {
    const FieldCase& c = GetParam();
    SimRun r = make_run(c.scenario, c.edit, c.settings);
    Figures g = measure(r);
    print(c.name, g);
    ASSERT_EQ(g.solved, g.frames) << ::testing::PrintToString(r.result.log);
    EXPECT_GT(g.stars, 10);
    EXPECT_LT(g.rms, c.max_rms);
    // Stars with snr >= 20: centroid noise and the plate model's own error.
    EXPECT_LT(g.rms_bright, 2 * std::hypot(g.cr_bright, g.model_rms) + 0.02);
    EXPECT_NEAR(g.zp, g.zp_expected, 0.08);
    EXPECT_EQ(lines_starting(r.result, "image "), g.frames);
    EXPECT_EQ(lines_containing(r.result, " references, rms "), g.frames);
    EXPECT_EQ(r.result.match_count, r.result.frames[0].plate.nmatch);
    for (const Frame& f : r.result.frames) {
        ASSERT_EQ(f.detection_status.size(), f.detections.size());
        int used = 0;
        for (size_t k = 0; k < f.plate.match_used.size(); ++k) used += f.plate.match_used[k] ? 1 : 0;
        EXPECT_EQ(std::count(f.detection_status.begin(), f.detection_status.end(), 2), used);
        EXPECT_EQ(used, f.plate.nref);
        EXPECT_GT(f.seeing, 0.5 * r.ds.scenario.fwhm_arcsec);
        EXPECT_LT(f.seeing, 1.5 * r.ds.scenario.fwhm_arcsec);
        // The tangent point was moved to the image centre.
        const SkyCoord c0 = pixel_to_sky(f.plate, (f.width - 1) * 0.5, (f.height - 1) * 0.5);
        double dx, dy;
        sky_offset(f.plate.ra0, f.plate.dec0, c0.ra, c0.dec, dx, dy);
        EXPECT_LT(std::hypot(dx, dy), 0.01);
    }
    // Frame offsets follow the true pointing difference.
    const auto& t0 = r.ds.frames[0];
    const auto& t1 = r.ds.frames[1];
    double x1, y1;
    t1.plate.sky_to_pixel(t0.plate.ra0, t0.plate.dec0, x1, y1);
    double x0, y0;
    t0.plate.sky_to_pixel(t0.plate.ra0, t0.plate.dec0, x0, y0);
    EXPECT_NEAR(r.result.frames[1].offset_x - r.result.frames[0].offset_x, (x1 - x0), 0.5);
    EXPECT_NEAR(r.result.frames[1].offset_y - r.result.frames[0].offset_y, (y1 - y0), 0.5);
    EXPECT_NEAR(r.result.frames[0].offset_x, 0.0, 1e-6);
    EXPECT_NEAR(r.result.frames[0].offset_y, 0.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Fields, ::testing::ValuesIn(kFields),
                         [](const ::testing::TestParamInfo<FieldCase>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Bad input: every frame stays unsolved, no plate is reported, and since no image was
// solved no "not identified" line is written either.
struct BadCase {
    const char* name;
    const char* scenario;
    std::function<void(SimRun&)> spoil;  // changes catalogue, settings or field centre
    double dra, ddec;                    // field centre handed to the run, offset (deg)
};

RefCatalog shifted(const RefCatalog& c, double dra, double ddec) {
    RefCatalog o = c;
    for (auto& v : o.ra) v = std::fmod(v + dra + 360.0, 360.0);
    for (auto& v : o.dec) v += ddec;
    return o;
}

const BadCase kBad[] = {
    {"catalogue beside the field", "ordinary", [](SimRun& r) { r.catalog = shifted(r.catalog, 0.0, 0.6); }, 0, 0},
    {"catalogue in another part of the sky", "ordinary",
     [](SimRun& r) { r.catalog = shifted(r.catalog, 140.0, -40.0); }, 0, 0},
    {"three catalogue stars", "ordinary",
     [](SimRun& r) {
         for (auto* v : {&r.catalog.ra, &r.catalog.dec, &r.catalog.mag, &r.catalog.err, &r.catalog.color})
             if (v->size() > 3) v->resize(3);
     },
     0, 0},
    {"wrong field centre", "ordinary", {}, 0.0, 1.0},
    {"wrong field centre by 20 arcmin", "ordinary", {}, 0.0, 0.33},
    // The antipode of the field (RA 12 h off, declination negated): the field's stars project
    // about it as a mirror image of the field, which must not be taken for a solution.
    {"field centre at the antipode", "ordinary", {}, 180.0, -2 * (3 + 5 / 60.0)},
    // Five stars on the image: identification needs six matches.
    {"sparse scenario", "sparse", {}, 0, 0},
    {"focal length 15% off", "ordinary", [](SimRun& r) {
         auto& s = r.session.settings;
         s["focal_length_mm"] = std::to_string(setting_number(s, "focal_length_mm") * 1.15);
     }, 0, 0},
    {"focal length 8% off, tolerance 1", "ordinary", [](SimRun& r) {
         auto& s = r.session.settings;
         s["focal_length_mm"] = std::to_string(setting_number(s, "focal_length_mm") * 1.08);
     }, 0, 0},
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, FramesStayUnsolved) {
    const BadCase& c = GetParam();
    SimRun r;
    r.ds = simulate(c.scenario, [](sim::Scenario& sc) { two_frames(sc); });
    r.session.settings = settings_of(r.ds, "bad");
    r.catalog = catalog_of(r.ds, "bad");
    if (c.spoil) c.spoil(r);
    r.result = reduce_run(images_of(r.ds), r.catalog, r.ds.scenario.ra + c.dra, r.ds.scenario.dec + c.ddec,
                          r.session, true);
    ASSERT_EQ(r.result.frames.size(), 2u);
    EXPECT_EQ(solved_count(r.result), 0) << c.name;
    EXPECT_EQ(lines_containing(r.result, "references"), 0);
    EXPECT_EQ(lines_containing(r.result, "not identified"), 0);
    for (const Frame& f : r.result.frames) {
        EXPECT_FALSE(f.detections.empty());
        EXPECT_EQ(std::count(f.detection_status.begin(), f.detection_status.end(), 2), 0);
    }
    for (const auto& l : r.result.log) std::printf("[log] %s: %s\n", c.name, l.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCase>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// An image with three stars, next to a good one: the good one is solved, the other is
// reported with its detection count and keeps its detections.
TEST(Reduce, ThreeStarImageBesideASolvedOne) {
    SimRun r;
    r.ds = simulate("ordinary", [](sim::Scenario& sc) { two_frames(sc); });
    r.session.settings = settings_of(r.ds, "three");
    r.catalog = catalog_of(r.ds, "three");
    std::vector<Image> images = images_of(r.ds);
    Image& im = images[1];
    const double sky = r.ds.scenario.sky_adu + r.ds.scenario.bias_adu;
    const double sig = r.ds.scenario.fwhm_px() / kFwhmPerSigma;
    const double stars[3][2] = {{200.3, 150.7}, {520.6, 300.2}, {350.1, 380.9}};
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            double v = sky + ((x * 7 + y * 13) % 5) - 2.0;
            for (const auto& s : stars)
                v += 8000 * std::exp(-((x - s[0]) * (x - s[0]) + (y - s[1]) * (y - s[1])) / (2 * sig * sig));
            im.pixels[static_cast<size_t>(y) * im.width + x] = static_cast<uint16_t>(v);
        }
    r.result = reduce_run(std::move(images), r.catalog, r.ds.scenario.ra, r.ds.scenario.dec, r.session, true);
    ASSERT_EQ(r.result.frames.size(), 2u);
    EXPECT_TRUE(r.result.frames[0].solved);
    EXPECT_FALSE(r.result.frames[1].solved);
    ASSERT_EQ(r.result.frames[1].detections.size(), 3u);
    // Once in each sweep.
    EXPECT_EQ(std::count(r.result.log.begin(), r.result.log.end(),
                         std::string("image 2: field not identified (3 detections)")),
              2);
}

// Second image stretched 300 times above a raised sky: every star brighter than about
// 18.4 mag saturates, so the catalogue's brightest stars are missing from its identification
// list, but it aligns on the first image and its faint stars carry the plate fit.
TEST(Reduce, SecondImageAlignedOnTheFirst) {
    SimRun r;
    r.ds = simulate("ordinary", [](sim::Scenario& sc) { two_frames(sc); });
    r.session.settings = settings_of(r.ds, "align");
    r.session.settings["pointing_tolerance"] = "0";
    r.catalog = catalog_of(r.ds, "align", 19.5);
    std::vector<Image> images = images_of(r.ds);
    const double base = r.ds.scenario.sky_adu + r.ds.scenario.bias_adu;
    for (auto& v : images[1].pixels)
        v = static_cast<uint16_t>(std::clamp(20000.0 + (v - base) * 300.0, 0.0, 65535.0));
    r.result = reduce_run(std::move(images), r.catalog, r.ds.scenario.ra, r.ds.scenario.dec, r.session, true);
    ASSERT_EQ(r.result.frames.size(), 2u);
    EXPECT_TRUE(r.result.frames[0].solved);
    EXPECT_TRUE(r.result.frames[1].solved) << ::testing::PrintToString(r.result.log);
    // The catalogue alone does not identify the deep image: it was solved through alignment.
    const DetectionParams params = make_detection_params(r.session.settings);
    const PlateFitConfig cfg = make_plate_fit_config(r.session.settings, r.ds.scenario.ra, r.ds.scenario.dec,
                                                     params.saturation, params.gain);
    std::vector<StandardCoord> st;
    for (size_t k = 0; k < r.catalog.size(); ++k)
        st.push_back(sky_to_standard(r.catalog.ra[k], r.catalog.dec[k], r.ds.scenario.ra, r.ds.scenario.dec));
    EXPECT_FALSE(identify_field(r.result.frames[1], st, cfg).ok);
    // Both plates agree with the truth.
    for (int i = 0; i < 2; ++i) {
        const Frame& f = r.result.frames[static_cast<size_t>(i)];
        double tra, tdec;
        r.ds.frames[static_cast<size_t>(i)].plate.pixel_to_sky(320, 240, tra, tdec);
        const SkyCoord c = pixel_to_sky(f.plate, 320, 240);
        double dx, dy;
        sky_offset(tra, tdec, c.ra, c.dec, dx, dy);
        EXPECT_LT(std::hypot(dx, dy), 0.3) << "image " << i + 1;
    }
}

// Only the third image can be solved: the first two (empty sky) are visited again in the
// second sweep, where each gets exactly one "not identified" line.
TEST(Reduce, SecondSweepRevisitsEarlierImages) {
    SimRun r;
    r.ds = simulate("ordinary", [](sim::Scenario& sc) { sc.frames = 3; });
    r.session.settings = settings_of(r.ds, "sweep");
    r.catalog = catalog_of(r.ds, "sweep");
    std::vector<Image> images = images_of(r.ds);
    for (int i = 0; i < 2; ++i)
        for (size_t k = 0; k < images[i].pixels.size(); ++k)
            images[i].pixels[k] = static_cast<uint16_t>(400 + (k * 7919) % 9);
    r.result = reduce_run(std::move(images), r.catalog, r.ds.scenario.ra, r.ds.scenario.dec, r.session, true);
    ASSERT_EQ(r.result.frames.size(), 3u);
    EXPECT_TRUE(r.result.frames[2].solved);
    ASSERT_EQ(r.result.log.size(), 4u) << ::testing::PrintToString(r.result.log);
    EXPECT_EQ(r.result.log[0].rfind("image 3: ", 0), 0u);
    EXPECT_EQ(r.result.log[1], "image 1: field not identified (0 detections)");
    EXPECT_EQ(r.result.log[2], "image 2: field not identified (0 detections)");
    // One solved image is too few for the stacked search, which says so.
    EXPECT_EQ(r.result.log[3], "stack: 1 usable image(s), at least 3 needed; search skipped");
    EXPECT_EQ(r.result.match_count, r.result.frames[2].plate.nmatch);
    EXPECT_NEAR(r.result.frames[2].offset_x, 0.0, 1e-6);
}

TEST(Reduce, PlateDebugLines) {
    SimRun r = make_run("ordinary", two_frames, [](Settings& s) { s["plate_debug"] = "1"; });
    ASSERT_EQ(solved_count(r.result), 2);
    size_t pairs = 0, dets = 0;
    for (const Frame& f : r.result.frames) {
        pairs += f.plate.matched_detections.size();
        dets += f.detections.size();
    }
    EXPECT_EQ(lines_starting(r.result, "ref|"), static_cast<int>(pairs));
    EXPECT_EQ(lines_starting(r.result, "det|"), static_cast<int>(dets));
    // A used reference pair: residuals within a few tenths, twelve fields after the tag.
    int checked = 0;
    for (const auto& l : r.result.log) {
        if (l.compare(0, 4, "ref|") != 0) continue;
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string t; std::getline(ss, t, '|');) f.push_back(t);
        ASSERT_EQ(f.size(), 13u) << l;
        EXPECT_LE(l.size(), 255u);
        if (f[10] == "1") {
            EXPECT_LT(std::fabs(std::stod(f[8])), 1.0) << l;
            EXPECT_LT(std::fabs(std::stod(f[9])), 1.0) << l;
            EXPECT_GT(std::stod(f[11]), 0.0);
            ++checked;
        }
    }
    EXPECT_GT(checked, 10);
    SimRun quiet = make_run("ordinary", two_frames, [](Settings& s) { s["plate_debug"] = "0"; });
    EXPECT_EQ(lines_starting(quiet.result, "ref|") + lines_starting(quiet.result, "det|"), 0);
}

TEST(Reduce, GainFromHeadersWhenUnset) {
    Session s;
    fill_default_settings(s.settings);
    s.settings.erase("gain");
    s.settings["stack_search"] = "0";  // it would log that no image is usable
    std::vector<Image> images(3);
    const double gains[] = {1.2, 1.4, 0.0};
    for (int i = 0; i < 3; ++i) {
        images[i].width = images[i].height = 16;
        images[i].pixels.assign(256, 500);
        images[i].gain = gains[i];
        images[i].jd = 2460000.5 + i * 0.01;
    }
    RunResult r = reduce_run(images, RefCatalog{}, 10.0, 20.0, s, true);
    EXPECT_DOUBLE_EQ(r.gain, 1.3);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[2].pixels.size(), 256u);
    EXPECT_TRUE(r.log.empty());
    s.settings["gain"] = "2.5";
    EXPECT_DOUBLE_EQ(reduce_run(images, RefCatalog{}, 10.0, 20.0, s, true).gain, 2.5);
}

TEST(Reduce, FieldWhoseBrightestCatalogueStarsAreSaturated) {
    // A wide field (65' x 49') whose stars saturate down to 4 mag below the catalogue's
    // brightest: some 30 saturated stars are missing from the detections, and the catalogue's
    // brightest stars, which the matcher takes first, are mostly those. The identification
    // that leaves them out finds the field.
    SimRun r = make_run("ordinary", [](sim::Scenario& sc) {
        sc.width = 2000;
        sc.height = 1500;
        sc.focal_length_mm = 400.0;
        sc.pixel_um = sc.pixel_height_um = 3.76;
        sc.fwhm_arcsec = 5.0;
        sc.star_density = 0.5;
        sc.star_bright_mag = 8.0;
        sc.star_faint_mag = 17.0;
        sc.catalog_faint_mag = 16.5;
        sc.exposure_s = 2.0;
        sc.saturation_adu = 5000.0;
        sc.frames = 2;
        sc.seed = 1000;
        sc.movers.clear();
    });
    const Frame& first = r.result.frames[0];
    ASSERT_TRUE(first.solved);
    EXPECT_TRUE(r.result.frames[1].solved);
    EXPECT_EQ(lines_starting(r.result, "image 1: field identified with the catalogue stars "
                                       "brighter than"),
              1);
    // The catalogue identification alone does not find it.
    const DetectionParams params = make_detection_params(r.session.settings);
    const PlateFitConfig config = make_plate_fit_config(r.session.settings, r.ds.scenario.ra,
                                                        r.ds.scenario.dec, params.saturation,
                                                        params.gain);
    std::vector<StandardCoord> stars_std;
    for (size_t i = 0; i < r.catalog.size(); ++i)
        stars_std.push_back(sky_to_standard(r.catalog.ra[i], r.catalog.dec[i], config.field_ra,
                                            config.field_dec));
    EXPECT_FALSE(identify_field(first, stars_std, config).ok);
    // And the plate is right: the image centre within 0.5" of its true place.
    double ra = 0.0, dec = 0.0;
    r.ds.frames[0].plate.pixel_to_sky((first.width - 1) * 0.5, (first.height - 1) * 0.5, ra, dec);
    const SkyCoord c = pixel_to_sky(first.plate, (first.width - 1) * 0.5, (first.height - 1) * 0.5);
    double dxi = 0.0, deta = 0.0;
    sky_offset(ra, dec, c.ra, c.dec, dxi, deta);
    EXPECT_LT(std::hypot(dxi, deta), 0.5);
}

TEST(Reduce, FramesDetectedSideBySideAsOneByOne) {
    // The pipeline detects its frames on several threads: each frame's list must be the one
    // a detection of that image alone gives, bit for bit, in the frames' order.
    SimRun r = make_run("ordinary", {}, [](Settings& s) {
        s["gain"] = "1.2";
        s["trail_late"] = "1";
    });
    DetectionParams p = make_detection_params(r.session.settings);
    p.trail_detect = false;  // the late trail search runs after the plates
    const std::vector<Image> images = images_of(r.ds);
    ASSERT_EQ(r.result.frames.size(), images.size());
    ASSERT_GE(images.size(), 4u);
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<Detection> alone = detect_frame(images[i], p);
        const std::vector<Detection>& run = r.result.frames[i].detections;
        ASSERT_EQ(run.size(), alone.size());
        ASSERT_GT(run.size(), 10u);
        for (size_t k = 0; k < run.size(); ++k) {
            EXPECT_EQ(run[k].x, alone[k].x);
            EXPECT_EQ(run[k].y, alone[k].y);
            EXPECT_EQ(run[k].flux, alone[k].flux);
            EXPECT_EQ(run[k].fwhm, alone[k].fwhm);
            EXPECT_EQ(run[k].snr, alone[k].snr);
            EXPECT_EQ(run[k].significance, alone[k].significance);
        }
    }
}

TEST(Reduce, ImagesWithoutTimeOrWithAPedestalAreNamedInTheLog) {
    Session s;
    fill_default_settings(s.settings);
    std::vector<Image> images(3);
    for (Image& img : images) {
        img.width = img.height = 16;
        img.pixels.assign(256, 500);
        img.jd = 2460000.5;
    }
    images[1].jd = kNaN;
    images[2].pedestal = 37.0;
    s.settings["stack_search"] = "0";  // its skip line is not this test's subject
    const RunResult r = reduce_run(images, RefCatalog{}, 10.0, 20.0, s, true);
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_EQ(r.log[0].rfind("image 2: no observation time in the header", 0), 0u) << r.log[0];
    EXPECT_EQ(r.log[1].rfind("image 3: 37 ADU added to every pixel", 0), 0u) << r.log[1];
}

}  // namespace
