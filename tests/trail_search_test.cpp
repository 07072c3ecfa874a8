// The trail search on one frame: the kernel bank, trails of simulated movers against the
// simulator's truth, the simpler explanations that reject a trail
// (a star on it, two stars in a row, a gap), the compact holder of the late search, and bad
// input (streaks across the image, saturation, edges, a bright row or column, NaN regions).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "fits_fixture.h"
#include "image/image_reader.h"
#include "movers/trail_internal.h"
#include "movers/trail_search.h"
#include "pipeline_fixture.h"
#include "star_field.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

struct Searched {
    Frame frame;                    // detections after the search
    std::vector<Detection> before;  // detections before it
    TrailTiming timing;
    DeferredTrailInput held;        // as the detection filled it
    bool filled = false;
};

Searched search(const Image& img, const DetectionParams& p = DetectionParams{}) {
    Searched s;
    s.frame = Frame(img);
    s.frame.detections = detect_frame(s.frame, p, &s.held);
    s.before = s.frame.detections;
    s.filled = s.held.filled;
    trail_search_now(s.frame, p, s.held, s.timing);
    return s;
}

std::vector<Detection> trails_of(const std::vector<Detection>& dets) {
    std::vector<Detection> out;
    for (const Detection& d : dets)
        if (d.trail_length > 0.0) out.push_back(d);
    return out;
}

bool all_finite(const Detection& d) {
    for (double v : {d.x, d.y, d.flux, d.fwhm, d.peak_snr, d.snr, d.fit_rms, d.peak, d.background,
                     d.background_sigma, d.significance, d.trail_length, d.trail_angle})
        if (!std::isfinite(v)) return false;
    return true;
}

// Direction difference modulo 180 degrees, degrees.
double turn_deg(double a, double b) {
    double t = std::fmod(std::fabs(a - b), kPi);
    return std::min(t, kPi - t) * kRadToDeg;
}

// A 400 x 300 field of white noise with eight bright isolated stars (enough for the matched
// filter), sigma 1.5 px.
fixture::StarField starry(unsigned seed) {
    fixture::StarField f(400, 300, 600.0, 10.0, seed);
    for (int k = 0; k < 8; ++k) f.add_gaussian(30.0 + 48.0 * k, k % 2 ? 25.0 : 275.0, 25000.0, 1.5);
    return f;
}

TEST(TrailKernels, LengthsAnglesAndTheCap) {
    struct Case {
        double sigma, max_len;
        std::vector<double> lengths;  // expected, empty for no kernels
    };
    const double first = 2.0 * kFwhmPerSigma * 1.5;  // 7.064...
    for (const Case& c : std::vector<Case>{{1.5, 30.0, {first, 2 * first, 4 * first}},
                                           {1.5, 7.0, {}},          // below 2 FWHM: no search
                                           {0.8, 3.9, {}},          // below the 4 px floor
                                           {0.8, 4.0, {4.0}},       // the floor (2 FWHM is 3.77)
                                           {0.61, 1e6, {}}}) {      // beyond 30000 kernels
        SCOPED_TRACE(c.max_len);
        size_t count = 0;
        const std::vector<trail::Kernel> bank = trail::kernel_bank(c.sigma, c.max_len, 5000, 5000, 4, count);
        std::vector<double> lengths;
        for (const trail::Kernel& k : bank) {
            if (lengths.empty() || k.length != lengths.back()) {
                // Each length has max(4, ceil(pi L / (2 sigma))) angles k pi / n.
                const auto n = static_cast<size_t>(std::max(4.0, std::ceil(kPi * k.length / (2.0 * c.sigma))));
                const auto same = std::count_if(bank.begin(), bank.end(),
                                                [&](const trail::Kernel& o) { return o.length == k.length; });
                EXPECT_EQ(static_cast<size_t>(same), n);
                lengths.push_back(k.length);
            }
            EXPECT_EQ(k.dx.size(), static_cast<size_t>(std::ceil(k.length)) + 1);
        }
        ASSERT_EQ(lengths.size(), c.lengths.size());
        for (size_t i = 0; i < lengths.size(); ++i) EXPECT_NEAR(lengths[i], c.lengths[i], 1e-9);
        if (c.sigma == 0.61) {
            EXPECT_GT(count, trail::kMaxKernels);
        }
    }
}

TEST(TrailSearch, MeasuresTheTrailsOfSimulatedMovers) {
    // Six movers trailing 15-60 px at SNR about 60, in all directions, on an ordinary field.
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("ordinary"));
    sc.frames = 1;
    sc.width = 900;
    sc.height = 700;
    sc.movers.clear();
    const double lengths[] = {15, 22, 30, 38, 48, 60};
    for (int k = 0; k < 6; ++k) {
        sim::MoverSpec m;
        m.name = "T" + std::to_string(k);
        m.rate = lengths[k] * sc.scale_x() * 60.0 / sc.exposure_s;
        m.mag = 15.0;
        m.pa = 20.0 + 61.0 * k;
        m.fx = 0.2 + 0.3 * (k % 3);
        m.fy = k < 3 ? 0.3 : 0.72;
        sc.movers.push_back(m);
    }
    const sim::DataSet ds = sim::simulate(sc);
    Settings settings = settings_of(ds, "trail_search");
    const DetectionParams p = make_detection_params(settings);
    const Searched s = search(image_of(ds.frames[0]), p);
    ASSERT_TRUE(s.filled);
    const std::vector<Detection> trails = trails_of(s.frame.detections);
    const double fwhm = kFwhmPerSigma * s.held.sigma;
    for (const sim::SourceTruth& t : ds.frames[0].movers) {
        SCOPED_TRACE(t.trail_px);
        const double angle = std::atan2(t.y_end - t.y_start, t.x_end - t.x_start);
        const Detection* found = nullptr;
        for (const Detection& d : s.frame.detections)
            if (d.trail_length > 0.0 && std::hypot(d.x - t.x, d.y - t.y) < 3.0) found = &d;
        ASSERT_NE(found, nullptr);
        EXPECT_LT(std::hypot(found->x - t.x, found->y - t.y), 0.5);
        EXPECT_NEAR(found->trail_length / t.trail_px, 1.0, 0.05);
        EXPECT_LT(turn_deg(found->trail_angle, angle), 1.5);
        // The record of a trail.
        EXPECT_TRUE(all_finite(*found));
        EXPECT_NEAR(found->fwhm,
                    kFwhmPerSigma * std::sqrt(std::pow(found->trail_length, 2) / 12.0 + std::pow(s.held.sigma, 2)), 1e-9);
        EXPECT_EQ(found->px, std::lround(found->x));
        EXPECT_EQ(found->py, std::lround(found->y));
        EXPECT_GT(found->snr, 30.0);
        EXPECT_GT(found->significance, p.detect_sigma + 1.0);
        // Its pieces are gone from the list: nothing else lies on it.
        const double ux = std::cos(found->trail_angle), uy = std::sin(found->trail_angle);
        for (const Detection& d : s.frame.detections) {
            if (&d == found) continue;
            EXPECT_GT(trail::segment_distance(d.x, d.y, found->x, found->y, ux, uy, found->trail_length),
                      std::max(fwhm, static_cast<double>(p.aperture_radius)));
        }
    }
    // Nothing else passes for a trail but, rarely, a faint blend of stars at the limit (a
    // search at once has no other frame to tell it stationary).
    int matched = 0;
    for (const Detection& d : trails) {
        bool on_truth = false;
        for (const sim::SourceTruth& t : ds.frames[0].movers)
            on_truth = on_truth || std::hypot(d.x - t.x, d.y - t.y) < 3.0;
        matched += on_truth ? 1 : 0;
        if (!on_truth) {
            EXPECT_LT(d.snr, 2.0 * p.detect_sigma);
        }
    }
    EXPECT_EQ(matched, 6);
    EXPECT_TRUE(std::is_sorted(s.frame.detections.begin(), s.frame.detections.end(),
                               [](const Detection& a, const Detection& b) { return a.flux > b.flux; }));
}

TEST(TrailSearch, AShortFaintTrailIsATrailOnlyWhereItsMotionIsMeasured) {
    // Trails of 6.5-9 px (1.5-2 FWHM of the example's Moffat PSF) at per-frame SNR 6-10:
    // their direction is barely measurable. A trail reported for one must lie within the 20
    // degrees of the truth that the linker's trail test allows; the others stay the point
    // detections they were. (Its length is not asserted: a faint undetected star just beyond
    // one end can still lengthen a short trail.)
    for (uint64_t seed : {7u, 8u}) {
        SCOPED_TRACE(seed);
        sim::Scenario sc = sim::load_scenario(sim::scenario_path("example"));
        sc.seed = seed;
        sc.frames = 1;
        sc.movers.clear();
        for (int k = 0; k < 20; ++k) {
            const double length = 6.5 + 2.5 * (k % 5) / 4.0, snr = 6.0 + (k % 4);
            double lo = 10.0, hi = 25.0;
            for (int i = 0; i < 40; ++i)
                (sim::expected_snr(sc, 0.5 * (lo + hi), length) > snr ? lo : hi) = 0.5 * (lo + hi);
            sim::MoverSpec m;
            m.name = "S" + std::to_string(k);
            m.mag = 0.5 * (lo + hi);
            m.rate = length * sc.scale_x() * 60.0 / sc.exposure_s;
            m.pa = 13.0 + 37.0 * k;
            m.fx = (k % 5 + 0.5) / 5.0;
            m.fy = (k / 5 + 0.5) / 4.0;
            sc.movers.push_back(m);
        }
        const sim::DataSet ds = sim::simulate(sc);
        const DetectionParams p = make_detection_params(settings_of(ds, "trail_short"));
        const Searched s = search(image_of(ds.frames[0]), p);
        ASSERT_TRUE(s.filled);
        int kept = 0;
        for (const sim::SourceTruth& t : ds.frames[0].movers) {
            const double angle = std::atan2(t.y_end - t.y_start, t.x_end - t.x_start);
            const Detection* nearest = nullptr;
            for (const Detection& d : s.frame.detections)
                if (!nearest || std::hypot(d.x - t.x, d.y - t.y) < std::hypot(nearest->x - t.x, nearest->y - t.y))
                    nearest = &d;
            if (!nearest || std::hypot(nearest->x - t.x, nearest->y - t.y) > 0.5 * t.trail_px + 1.0) continue;
            ++kept;
            if (!(nearest->trail_length > 0.0)) continue;
            SCOPED_TRACE(t.trail_px);
            EXPECT_LT(turn_deg(nearest->trail_angle, angle), 20.0);
        }
        // Nothing measured is lost: the search keeps a detection of (nearly) every one that
        // the detection found.
        int before = 0;
        for (const sim::SourceTruth& t : ds.frames[0].movers)
            for (const Detection& d : s.before)
                if (std::hypot(d.x - t.x, d.y - t.y) <= 0.5 * t.trail_px + 1.0) {
                    ++before;
                    break;
                }
        EXPECT_GE(kept, before - 1);
    }
}

TEST(TrailSearch, SimplerExplanationsRejectATrail) {
    // The same 40 px trail alone, across a star four times brighter, as two stars in a row,
    // and with a gap in its middle.
    const double x0 = 180.0, y0 = 130.0, x1 = 220.0, y1 = 170.0;
    struct Case {
        const char* name;
        bool trail_kept;
    };
    for (const Case& c : std::vector<Case>{{"alone", true}, {"star on it", false}, {"two stars", false},
                                           {"gap", false}}) {
        SCOPED_TRACE(c.name);
        fixture::StarField f = starry(11);
        const std::string name = c.name;
        if (name == "alone" || name == "star on it") f.add_trail(x0, y0, x1, y1, 6000.0, 1.5);
        if (name == "star on it") f.add_gaussian(0.5 * (x0 + x1), 0.5 * (y0 + y1), 30000.0, 1.5);
        if (name == "two stars") {
            f.add_gaussian(196.0, 146.0, 4000.0, 1.5);
            f.add_gaussian(204.0, 154.0, 4000.0, 1.5);
        }
        if (name == "gap") {
            f.add_trail(x0, y0, 194.0, 144.0, 2100.0, 1.5);
            f.add_trail(206.0, 156.0, x1, y1, 2100.0, 1.5);
        }
        const Searched s = search(f.image());
        ASSERT_TRUE(s.filled);
        bool across = false;  // a trail over the middle of the segment
        for (const Detection& d : trails_of(s.frame.detections))
            across = across || (std::hypot(d.x - 200.0, d.y - 150.0) < 4.0 && d.trail_length > 20.0);
        EXPECT_EQ(across, c.trail_kept);
    }
}

TEST(TrailSearch, CompactHolderFindsTheSameTrails) {
    fixture::StarField f = starry(12);
    f.add_trail(60, 80, 110, 120, 9000.0, 1.5);
    f.add_trail(300, 220, 330, 180, 5000.0, 1.5);
    Frame frame(f.image());
    const DetectionParams p;
    DeferredTrailInput held;
    frame.detections = detect_frame(frame, p, &held);
    ASSERT_TRUE(held.filled);
    TrailTiming t1, t2;
    std::vector<char> a1, a2;
    const std::vector<Detection> full = deferred_trail_search(frame, {}, held, {}, a1, t1);
    compact_trail_input(held);
    EXPECT_EQ(held.snr_half.size(), frame.pixels.size());
    EXPECT_EQ(held.filtered.capacity() + held.background.capacity() + held.noise.capacity(), 0u);
    const std::vector<Detection> compact = deferred_trail_search(frame, {}, held, {}, a2, t2);
    ASSERT_EQ(full.size(), 2u);
    ASSERT_EQ(compact.size(), full.size());
    for (size_t k = 0; k < full.size(); ++k) {
        EXPECT_NEAR(compact[k].x, full[k].x, 0.05);
        EXPECT_NEAR(compact[k].y, full[k].y, 0.05);
        EXPECT_NEAR(compact[k].trail_length, full[k].trail_length, 0.1);
    }
    // The late search leaves the list alone and flags the pieces of the trails.
    EXPECT_EQ(a2, a1);
    EXPECT_GT(std::count(a2.begin(), a2.end(), 1), 0);
    // A search with the trail detection switched off, or an empty holder, finds nothing.
    EXPECT_TRUE(deferred_trail_search(frame, {{"trail_detect", "0"}}, held, {}, a2, t2).empty());
    EXPECT_TRUE(deferred_trail_search(frame, {}, DeferredTrailInput{}, {}, a2, t2).empty());
    EXPECT_EQ(std::count(a2.begin(), a2.end(), 1), 0);
}

TEST(TrailSearch, APieceOfALongerStreakIsLeftOut) {
    // A candidate on the middle of a 320 px streak whose brightness and line flicker (a
    // tumbling satellite), as when the streak breaks into components: the fit must not report
    // the piece it sees as a trail. A 40 px trail in the same place is measured.
    for (int pattern = 0; pattern <= 5; ++pattern) {
        SCOPED_TRACE(pattern);
        fixture::StarField f = starry(13);
        if (pattern == 0) {
            f.add_trail(180, 146.25, 220, 153.75, 7500.0, 1.5);
        } else {
            const double a = 0.37 * (pattern + 1), b = 0.53 * (pattern + 1);
            double from = 0.0;
            for (int k = 0; k < 64; ++k) {
                const double to = 0.8 * std::sin(b * (k + 1));
                f.add_trail(40 + 5 * k, 120 + 0.9375 * k + from, 45 + 5 * k, 120 + 0.9375 * (k + 1) + to,
                            600.0 + 400.0 * std::sin(a * k), 1.5);
                from = to;
            }
        }
        Frame frame(f.image());
        const DetectionParams p;
        DeferredTrailInput held;
        frame.detections = detect_frame(frame, p, &held);
        ASSERT_TRUE(held.filled);
        const std::vector<float> level = held.mesh.level_plane();
        const std::vector<float> noise = held.mesh.noise_plane();
        const std::vector<float> snr = trail_snr_image(held.filtered, noise, held.noise_factor);
        const trail::SearchInput in{frame, p, level, noise, snr, held.sigma,
                                    kFwhmPerSigma * held.sigma};
        size_t count = 0;
        std::vector<trail::Kernel> bank =
            trail::kernel_bank(held.sigma, p.trail_max_len, frame.width, frame.height, p.aperture_radius, count);
        trail::normalise_kernels(in, bank);
        // The longest kernel closest to the streak's direction.
        const double angle = std::atan2(60.0, 320.0);
        size_t best = 0;
        for (size_t k = 0; k < bank.size(); ++k)
            if (bank[k].length == bank.back().length &&
                (bank[best].length != bank.back().length ||
                 std::fabs(bank[k].angle - angle) < std::fabs(bank[best].angle - angle)))
                best = k;
        trail::Candidate c;
        c.x = 200.0;
        c.y = 150.0;
        c.kernel = static_cast<int32_t>(best);
        TrailTiming t;
        Detection out;
        const bool kept = trail::fit_candidate(in, bank[best], c, frame.detections, nullptr, t, out);
        EXPECT_EQ(kept, pattern == 0);
        if (pattern == 0) {
            EXPECT_NEAR(out.trail_length, 40.7, 1.0);
        }
    }
}

TEST(TrailSearch, BadInputNeitherCrashesNorMismeasures) {
    struct Case {
        const char* name;
        bool streak;  // a source the search must leave out (a line in the run's log)
    };
    const int w = 400, h = 300;
    for (const Case& c : std::vector<Case>{{"streak across the image", true},
                                           {"saturated trail", true},
                                           {"trail off the edge", false},
                                           {"bright row", false},
                                           {"bright column", false},
                                           {"NaN regions", false}}) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        fixture::StarField f = starry(13);
        if (name == "streak across the image") f.add_trail(-20, 40, 420, 260, 120000.0, 1.5);
        if (name == "saturated trail") f.add_trail(150, 120, 200, 160, 3.0e7, 1.5);
        if (name == "trail off the edge") f.add_trail(370, 150, 430, 170, 20000.0, 1.5);
        if (name == "bright row")
            for (int x = 0; x < w; ++x) f.at(x, 150) += 3000.0;
        if (name == "bright column")
            for (int y = 0; y < h; ++y) f.at(200, y) += 3000.0;
        Image img = f.image();
        if (name == "NaN regions") {
            // A BITPIX -32 file with NaN blocks, read as the reader delivers it.
            std::vector<double> values = f.v;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if ((x > 100 && x < 180 && y > 60 && y < 240) || (y > 280)) values[size_t(y) * w + x] = kNaN;
            img = read_fits(fixture::bytes(fixture::image(-32, w, h, values)), false);
        }
        const Searched s = search(img);
        ASSERT_TRUE(s.filled);
        for (const Detection& d : s.frame.detections) EXPECT_TRUE(all_finite(d));
        for (const Detection& d : trails_of(s.frame.detections)) {
            // Any trail reported lies wholly on the image, measured.
            for (const double side : {-0.5, 0.5}) {
                const double ex = d.x + side * d.trail_length * std::cos(d.trail_angle);
                const double ey = d.y + side * d.trail_length * std::sin(d.trail_angle);
                EXPECT_TRUE(ex > 0.0 && ey > 0.0 && ex < w - 1.0 && ey < h - 1.0) << ex << " " << ey;
            }
            EXPECT_GT(d.snr, 0.0);
        }
        if (c.streak) {
            EXPECT_TRUE(trails_of(s.frame.detections).empty());
            EXPECT_GT(s.timing.unseen_ends + s.timing.saturated, 0);
        }
        // The late search on the same holder, compact, is as safe.
        DeferredTrailInput held = s.held;
        compact_trail_input(held);
        std::vector<char> absorbed;
        TrailTiming t;
        Frame before(img);
        before.detections = s.before;
        for (const Detection& d : deferred_trail_search(before, {}, held, {}, absorbed, t)) EXPECT_TRUE(all_finite(d));
        EXPECT_EQ(absorbed.size(), s.before.size());
    }
}

}  // namespace
