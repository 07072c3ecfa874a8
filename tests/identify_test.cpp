// Field identification: match counting, the affine fit, the triangle matcher, the
// catalogue identification of simulated fields and the alignment on a solved image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "astrometry/identify.h"
#include "astrometry/plate.h"
#include "astrometry/zero_point.h"
#include "plate_fixture.h"
#include "sim.h"

using namespace orvane;
using orvane::synth::Field;
using orvane::synth::FieldSpec;
using orvane::synth::TruePlate;

namespace {

std::vector<Point2> random_points(int n, double size, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-size, size);
    std::vector<Point2> p;
    for (int i = 0; i < n; ++i) p.push_back({u(rng), u(rng)});
    return p;
}

// Median distance between the transformed detections and their true catalogue stars.
double median_error(const Field& f, const std::vector<StandardCoord>& cat, const AffineTransform& t) {
    std::vector<double> d;
    for (size_t i = 0; i < f.frame.detections.size(); ++i) {
        const int s = f.det_star[i];
        if (s < 0) continue;
        const Detection& det = f.frame.detections[i];
        d.push_back(std::hypot(t.apply_u(det.x, det.y) - cat[static_cast<size_t>(s)].xi,
                               t.apply_v(det.x, det.y) - cat[static_cast<size_t>(s)].eta));
    }
    std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
    return d[d.size() / 2];
}

}  // namespace

TEST(CountMatches, NearestOneToOneWithinRadius) {
    const std::vector<Point2> b = {{0, 0}, {10, 0}, {20, 0}};
    struct Case {
        std::vector<Point2> a;
        double radius;
        int expect;
    } cases[] = {
        {{{0.5, 0}, {10.2, 0}, {19, 0}}, 2.0, 3},  // all three
        {{{0.5, 0}, {0.4, 0}}, 2.0, 1},            // two offered to one B point: counted once
        {{{2.0, 0}}, 2.0, 0},                      // at the radius: not closer (strict)
        {{{5.0, 0}, {15.0, 0}}, 6.0, 2},           // equal distance: the nearest rule picks one B each
        {{{4.0, 0}}, 6.0, 1},                      // offered to the nearest only
        {{}, 2.0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(count_matches(c.a, b, AffineTransform{}, c.radius), c.expect);
    // The transform is applied to A before matching.
    AffineTransform shift;
    shift.a0 = 10.0;
    EXPECT_EQ(count_matches({{0, 0}, {10, 0}}, b, shift, 1.0), 2);
    // Each B point keeps the closest offer; the earlier A point wins ties.
    const auto pairs = match_pairs({{1, 0}, {-1, 0}, {0.5, 0}}, {{0, 0}}, AffineTransform{}, 2.0);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, 2);
    const auto tie = match_pairs({{1, 0}, {-1, 0}}, {{0, 0}}, AffineTransform{}, 2.0);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].first, 0);
}

TEST(FitAffine, RecoversTransformAndRefusesDegenerateInput) {
    AffineTransform t;
    t.a0 = 12.0, t.a1 = 0.9, t.a2 = -0.3, t.b0 = -7.0, t.b1 = 0.25, t.b2 = 1.1;
    const std::vector<Point2> from = random_points(12, 500.0, 4);
    std::vector<Point2> to;
    for (const Point2& p : from) to.push_back({t.apply_u(p.u, p.v), t.apply_v(p.u, p.v)});
    AffineTransform r;
    ASSERT_TRUE(fit_affine(from, to, r));
    EXPECT_NEAR(r.a0, t.a0, 1e-9);
    EXPECT_NEAR(r.a2, t.a2, 1e-12);
    EXPECT_NEAR(r.b1, t.b1, 1e-12);
    EXPECT_NEAR(r.b2, t.b2, 1e-12);
    EXPECT_FALSE(fit_affine({{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, r));                  // two pairs
    EXPECT_FALSE(fit_affine({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, to, r));                // mismatched lists
    EXPECT_FALSE(fit_affine({{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {1, 0}, {2, 1}}, r));  // collinear
}

TEST(MatchPointSets, FindsRotatedMirroredAndScaledLists) {
    struct Case {
        double angle_deg, scale;
        bool mirror;
    } cases[] = {{0, 1.0, false}, {90, 1.0, false}, {211, 1.03, false}, {35, 0.97, true}, {180, 1.0, true}};
    for (const Case& c : cases) {
        std::vector<Point2> b = random_points(80, 1000.0, 21);
        // A: 40 of the B points through the inverse of a known transform, shuffled with
        // 8 points of its own, and noise.
        const double th = c.angle_deg * kPi / 180.0;
        std::mt19937 rng(5);
        std::normal_distribution<double> g(0.0, 0.3);
        std::vector<Point2> a;
        for (int i = 0; i < 40; ++i) {
            if (i % 5 == 2) a.push_back(random_points(1, 1000.0, 100 + static_cast<unsigned>(i))[0]);
            const Point2& p = b[static_cast<size_t>(i) + 3];
            const double u = (p.u - 40.0) / c.scale, v = (p.v + 25.0) / c.scale;
            double au = std::cos(th) * u + std::sin(th) * v, av = -std::sin(th) * u + std::cos(th) * v;
            if (c.mirror) av = -av;
            a.push_back({au + g(rng), av + g(rng)});
        }
        const MatchResult m = match_point_sets(a, b, 3.0, 0.05);
        EXPECT_GE(m.matches, 38) << c.angle_deg;
        // The transform carries A back onto B.
        const Point2& p = b[10];
        const Point2& q = a[static_cast<size_t>(7 + 7 / 4 + 1)];
        (void)q;
        const double u = (p.u - 40.0) / c.scale, v = (p.v + 25.0) / c.scale;
        double au = std::cos(th) * u + std::sin(th) * v, av = -std::sin(th) * u + std::cos(th) * v;
        if (c.mirror) av = -av;
        EXPECT_NEAR(m.transform.apply_u(au, av), p.u, 1.0) << c.angle_deg;
        EXPECT_NEAR(m.transform.apply_v(au, av), p.v, 1.0) << c.angle_deg;
        const double det = m.transform.a1 * m.transform.b2 - m.transform.a2 * m.transform.b1;
        EXPECT_EQ(det < 0, c.mirror);
    }
}

TEST(MatchPointSets, NothingFromTinyDegenerateOrForeignLists) {
    const std::vector<Point2> b = random_points(50, 1000.0, 1);
    EXPECT_EQ(match_point_sets({b[0], b[1], b[2]}, b, 3.0, 0.05).matches, 0);
    EXPECT_EQ(match_point_sets(b, {b[0], b[1], b[2]}, 3.0, 0.05).matches, 0);
    // Triangles whose shortest side is below 3 tolerances cast no votes: a tight cluster
    // of points cannot be matched even onto itself.
    std::vector<Point2> cluster;
    for (int i = 0; i < 20; ++i) cluster.push_back({(i % 5) * 2.0, (i / 5) * 2.1});
    EXPECT_EQ(match_point_sets(cluster, cluster, 3.0, 0.05).matches, 0);
    EXPECT_GE(match_point_sets(cluster, cluster, 0.5, 0.05).matches, 20);
    // Unrelated lists.
    EXPECT_LT(match_point_sets(random_points(40, 1000.0, 2), b, 3.0, 0.05).matches, 6);
}

namespace {

struct IdCase {
    const char* name;
    double rot_deg = 0;
    bool mirror = false;
    double cubic = 0;          // distortion at the corners, arcsec
    double scale_error = 0;    // nominal scale relative error
    double tolerance = 0.05;   // scale tolerance
    double pointing_arcmin = 0;
    int nstars = 600;
    double margin_arcmin = 5;
    double catalogue_away_deg = 0;
    int keep_detections = -1;
    bool ok = true;
};

}  // namespace

TEST(IdentifyField, SimulatedScenarios) {
    const IdCase cases[] = {
        {"plain"},
        {"rotated", 137.0},
        {"mirrored", 63.0, true},
        {"mirrored upright", 0.0, true},
        {"distorted", 20.0, false, 6.0},
        {"scale 3% off", 250.0, false, 0, 0.03},
        {"scale 10% off, tolerance 0.05", 10.0, false, 0, 0.10, 0.05, 0, 600, 5, 0, -1, false},
        {"scale 10% off, tolerance 0.2", 10.0, false, 0, 0.10, 0.2},
        {"pointing 4' off", 300.0, false, 0, 0, 0.05, 4.0},
        {"sparse", 45.0, false, 0, 0, 0.05, 0, 40},
        {"crowded", 190.0, true, 2.0, 0, 0.05, 0, 8000},
        {"no overlap", 0, false, 0, 0, 0.05, 0, 600, 5, 2.0, -1, false},
        {"three detections", 0, false, 0, 0, 0.05, 0, 600, 5, 0, 3, false},
    };
    for (const IdCase& c : cases) {
        FieldSpec spec;
        spec.nstars = c.nstars;
        spec.zero_point = 26.0;
        spec.bright_mag = 11.0;
        spec.seed = 17;
        if (c.nstars > 2000) spec.det_limit_mag = 19.0;
        TruePlate tp;
        tp.scale = 1.1;
        tp.rot_deg = c.rot_deg;
        tp.mirror = c.mirror;
        tp.dxi = {0, 0, 0, c.cubic, 0, 0.5 * c.cubic, 0};
        tp.deta = {0, 0, 0, 0, 0.5 * c.cubic, 0, c.cubic};
        Field f = synth::make_field(spec, tp);
        if (c.keep_detections >= 0) f.frame.detections.resize(static_cast<size_t>(c.keep_detections));
        IdentifyConfig cfg;
        // The field centre the user gave: off by the pointing error.
        cfg.field_ra = f.truth.ra0 + c.pointing_arcmin / 60.0 / std::cos(f.truth.dec0 * kPi / 180.0);
        cfg.field_dec = f.truth.dec0;
        cfg.scale_x = cfg.scale_y = tp.scale * (1.0 + c.scale_error);
        cfg.pointing_tolerance = c.margin_arcmin;
        cfg.match_radius = 2.0;
        cfg.scale_tolerance = c.tolerance;
        const auto cat = synth::project(f.cat, cfg.field_ra + c.catalogue_away_deg, cfg.field_dec);
        const IdentifyResult r = identify_field(f.frame, cat, cfg);
        EXPECT_EQ(r.ok, c.ok) << c.name << " (" << r.matches << " matches)";
        if (r.ok && c.ok) {  // identified: the transform carries detections onto their stars
            EXPECT_GE(r.matches, 6) << c.name;
            EXPECT_LT(median_error(f, cat, r.transform), 2.0) << c.name;
        }
    }
}

TEST(IdentifyField, CatalogueBoxWithThreeStarsFails) {
    FieldSpec spec;
    spec.zero_point = 26.0;
    Field f = synth::make_field(spec, TruePlate{});
    IdentifyConfig cfg;
    cfg.field_ra = f.truth.ra0;
    cfg.field_dec = f.truth.dec0;
    cfg.scale_x = cfg.scale_y = f.truth.scale;
    auto cat = synth::project(f.cat, cfg.field_ra, cfg.field_dec);
    cat.resize(3);
    EXPECT_FALSE(identify_field(f.frame, cat, cfg).ok);
    cfg.scale_x = 0.0;  // no usable nominal scale
    EXPECT_FALSE(identify_field(f.frame, synth::project(f.cat, cfg.field_ra, cfg.field_dec), cfg).ok);
}

TEST(Alignment, SolvesAnImageThroughASolvedOne) {
    FieldSpec spec;
    spec.zero_point = 26.0;
    spec.bright_mag = 12.0;
    TruePlate tp;
    tp.scale = 1.1;
    tp.rot_deg = 30.0;
    Field f = synth::make_field(spec, tp);
    PlateFitConfig cfg;
    cfg.field_ra = f.truth.ra0 + 0.02;
    cfg.field_dec = f.truth.dec0 - 0.03;
    cfg.scale_x = cfg.scale_y = tp.scale;
    cfg.gain = spec.gain;
    const auto cat = synth::project(f.cat, cfg.field_ra, cfg.field_dec);
    const IdentifyResult id = identify_field(f.frame, cat, cfg);
    ASSERT_TRUE(id.ok);
    ASSERT_TRUE(fit_plate(f.frame, id.transform, cat, f.cat, cfg));

    // A second exposure: the same sky, turned by 0.7 degree and shifted by (35, -22) px.
    Frame second = f.frame;
    second.plate = PlateSolution{};
    const double th = 0.7 * kPi / 180.0;
    for (Detection& d : second.detections) {
        const double x = d.x, y = d.y;
        d.x = 35.0 + std::cos(th) * x - std::sin(th) * y;
        d.y = -22.0 + std::sin(th) * x + std::cos(th) * y;
    }
    const IdentifyResult al = align_on_solved(second, f.frame);
    ASSERT_TRUE(al.ok);
    EXPECT_GE(al.matches, 50);
    // The alignment maps the second image's pixels back onto the first's.
    EXPECT_NEAR(al.transform.apply_u(second.detections[5].x, second.detections[5].y), f.frame.detections[5].x, 0.05);
    EXPECT_NEAR(al.transform.apply_v(second.detections[5].x, second.detections[5].y), f.frame.detections[5].y, 0.05);

    const AffineTransform start = transform_from_alignment(al.transform, f.frame.plate, cfg.field_ra, cfg.field_dec);
    ASSERT_TRUE(fit_plate(second, start, cat, f.cat, cfg));
    EXPECT_GT(second.plate.nref, 100);
    // Truth of the second image: undo the turn and shift, then the first image's plate.
    double worst = 0.0;
    for (double x : {0.0, 1000.0, 2000.0})
        for (double y : {0.0, 750.0, 1500.0}) {
            const double ux = x - 35.0, uy = y + 22.0;
            const double x1 = std::cos(th) * ux + std::sin(th) * uy, y1 = -std::sin(th) * ux + std::cos(th) * uy;
            const SkyCoord t = f.truth.sky(x1, y1);
            const SkyCoord p = pixel_to_sky(second.plate, x, y);
            const StandardCoord d = sky_to_standard(p.ra, p.dec, t.ra, t.dec);
            worst = std::max(worst, std::hypot(d.xi, d.eta));
        }
    // An order-1 plate about a tangent point 2' off the true one.
    EXPECT_LT(worst, 0.3);

    // Unrelated detections do not align.
    Frame other = second;
    for (Detection& d : other.detections) std::swap(d.x, d.y), d.x *= 0.7;
    EXPECT_FALSE(align_on_solved(other, f.frame).ok);
}

// The simulator's scenarios (its own plate geometry, catalogue errors and proper motions):
// detections at the true star positions with the centroid noise the error model predicts,
// identification, plate fit with automatic order and recentring as the pipeline runs them.
TEST(SimulatedScenarios, IdentifyAndFitAgainstTruth) {
    struct Case {
        const char* name;
        bool ok;
        int order;  // expected automatic order, 0 = any
    } cases[] = {{"ordinary", true, 1},  {"rotated_mirrored", true, 1}, {"distorted", true, 3},
                 {"crowded", true, 0},   {"noisy_saturated", true, 0},  {"sparse", false, 0}};
    for (const Case& c : cases) {
        sim::Scenario sc = sim::load_scenario(sim::scenario_path(c.name));
        sc.frames = 1;
        sc.noise = false;
        sc.movers.clear();
        const sim::DataSet ds = sim::simulate(sc);
        const sim::SimFrame& sf = ds.frames[0];
        Frame frame;
        frame.width = sf.width;
        frame.height = sf.height;
        std::vector<sim::SourceTruth> truth = sf.stars;
        std::stable_sort(truth.begin(), truth.end(), [](const auto& a, const auto& b) { return a.flux > b.flux; });
        std::mt19937 rng(8);
        std::normal_distribution<double> g(0.0, 1.0);
        const double bgsig = std::sqrt(sc.sky_adu * sc.gain + sc.read_noise_e * sc.read_noise_e) / sc.gain;
        std::vector<const sim::SourceTruth*> det_truth;
        for (const sim::SourceTruth& s : truth) {
            Detection d;
            d.flux = s.flux;
            d.fwhm = sc.fwhm_px();
            d.background_sigma = bgsig;
            d.peak = s.saturated ? sc.saturation_adu : sc.bias_adu + sc.sky_adu + s.peak;
            d.snr = s.flux * sc.gain / std::sqrt(s.flux * sc.gain + 50.0 * bgsig * bgsig * sc.gain * sc.gain);
            if (d.snr < 8.0) continue;
            const double sp = centroid_sigma(d, 1.0, sc.gain);
            d.x = s.x + sp * g(rng);
            d.y = s.y + sp * g(rng);
            frame.detections.push_back(d);
            det_truth.push_back(&s);
        }
        std::vector<const sim::CatalogStar*> rows;
        for (const sim::CatalogStar& s : ds.stars)
            if (s.in_catalog) rows.push_back(&s);
        std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->rpmag < b->rpmag; });
        RefCatalog cat;
        for (const sim::CatalogStar* s : rows) {
            double ra, dec;
            s->catalog_position(sf.epoch, ra, dec);
            cat.ra.push_back(ra);
            cat.dec.push_back(dec);
            cat.mag.push_back(s->rpmag);
            cat.err.push_back(std::hypot(s->e_ra, s->e_pmra * (sf.epoch - 2016.0)) / 1000.0);
            cat.color.push_back(s->bpmag - s->rpmag);
        }
        PlateFitConfig cfg;
        cfg.field_ra = sc.ra;
        cfg.field_dec = sc.dec;
        cfg.scale_x = sc.scale_x();
        cfg.scale_y = sc.scale_y();
        cfg.match_radius = std::max({cfg.scale_x, cfg.scale_y, 2.0});
        cfg.saturation = sc.saturation_adu;
        cfg.gain = sc.gain;
        cfg.plate_order = 0;
        const auto stars_std = synth::project(cat, cfg.field_ra, cfg.field_dec);
        const IdentifyResult id = identify_field(frame, stars_std, cfg);
        EXPECT_EQ(id.ok, c.ok) << c.name << " (" << id.matches << " matches)";
        if (!id.ok || !c.ok) continue;
        ASSERT_TRUE(fit_plate(frame, id.transform, stars_std, cat, cfg)) << c.name;
        // Recentre on the image centre and fit again.
        const SkyCoord centre = pixel_to_sky(frame.plate, (frame.width - 1) / 2.0, (frame.height - 1) / 2.0);
        const auto centred = synth::project(cat, centre.ra, centre.dec);
        std::vector<Point2> from, to;
        for (size_t i = 0; i < frame.plate.matched_detections.size(); ++i) {
            if (!frame.plate.match_used[i]) continue;
            const Detection& d = frame.detections[static_cast<size_t>(frame.plate.matched_detections[i])];
            const StandardCoord& s = centred[static_cast<size_t>(frame.plate.matched_stars[i])];
            from.push_back({d.x, d.y});
            to.push_back({s.xi, s.eta});
        }
        AffineTransform start;
        ASSERT_TRUE(fit_affine(from, to, start)) << c.name;
        ASSERT_TRUE(fit_plate(frame, start, centred, cat, cfg, centre.ra, centre.dec)) << c.name;
        if (c.order) {
            EXPECT_EQ(frame.plate.order, c.order) << c.name;
        }
        // Every pair is a true pair: the detection's star is the catalogue row's star.
        for (size_t i = 0; i < frame.plate.matched_detections.size(); ++i)
            EXPECT_EQ(det_truth[static_cast<size_t>(frame.plate.matched_detections[i])]->index,
                      rows[static_cast<size_t>(frame.plate.matched_stars[i])]->index)
                << c.name;
        // The plate at the true pixel positions against the true sky positions.
        double s2 = 0.0;
        for (const sim::SourceTruth* s : det_truth) {
            const SkyCoord p = pixel_to_sky(frame.plate, s->x, s->y);
            const StandardCoord e = sky_to_standard(p.ra, p.dec, s->ra, s->dec);
            s2 += e.xi * e.xi + e.eta * e.eta;
        }
        EXPECT_LT(std::sqrt(s2 / (2.0 * det_truth.size())), 0.1) << c.name;
        // Zero point: the simulator's magnitude of 1 ADU/s, for the exposure.
        fit_zero_point(frame, cat, cfg.saturation);
        EXPECT_NEAR(frame.plate.zero_point, sc.zero_point + 2.5 * std::log10(sc.exposure_s), 0.02) << c.name;
    }
}
