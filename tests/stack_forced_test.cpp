// Forced photometry of the shift-and-stack search against the simulator's truth: on faint
// movers at their true positions it reaches the SNR the simulator expects of an ideal PSF
// fit, and on empty sky its SNR is a unit Gaussian (the frame limit is a number of sigmas).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "movers/stack_internal.h"
#include "movers/stack_search.h"
#include "pipeline_fixture.h"

using namespace orvane;
using namespace orvane::stack;
using namespace pipeline_fixture;

namespace {

constexpr double kSnr = 4.0;  // expected single-frame SNR of every simulated mover

// The example's optics and sky (Moffat PSF, FWHM 4.4 px) on 800 x 600 px, four frames, a
// grid of 24 slow movers of expected SNR 4.
const SimRun& faint_grid() {
    static const SimRun run = make_run("example", [](sim::Scenario& sc) {
        sc.width = 800;
        sc.height = 600;
        sc.seed = 7;
        sc.movers.clear();
        const double mag = magnitude_for_snr(sc, kSnr);
        for (int m = 0; m < 24; ++m) {
            sim::MoverSpec mv;
            mv.name = "F" + std::to_string(m + 1);
            mv.mag = mag;
            mv.rate = 0.5;
            mv.pa = 15.0 * m;
            mv.fx = (m % 6 + 0.5) / 6.0;
            mv.fy = (m / 6 + 0.5) / 4.0;
            sc.movers.push_back(mv);
        }
    });
    return run;
}

struct Prepared {
    std::vector<Frame> frames;
    std::vector<std::string> log;
    Search s;
    explicit Prepared(const SimRun& r) : frames(r.result.frames), s(frames, r.catalog, r.session.settings, log) {
        if (!select_frames(s) || !make_plan(s)) return;
        prepare_images(s, {});
    }
};

double mean_of(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
double spread_of(const std::vector<double>& v) {
    const double m = mean_of(v);
    double ss = 0.0;
    for (double x : v) ss += (x - m) * (x - m);
    return std::sqrt(ss / (v.size() - 1));
}

// The frame's pixel position is clear of stars, masks and other sources by `clear` FWHM.
bool clear_at(const SimRun& r, const Search& s, size_t k, double x, double y, double clear) {
    const StackFrame& sf = s.sf[k];
    const Frame& f = s.frame_of(k);
    const Vec2 p{sf.to_ref.apply_u(x, y), sf.to_ref.apply_v(x, y)};
    if (!on_frame(s, k, p, 4.0 * sf.fwhm) || masked_at(s, k, p)) return false;
    for (const Detection& d : f.detections)
        if (std::hypot(d.x - x, d.y - y) < clear * sf.fwhm && d.snr > 2.0 * kSnr) return false;
    for (const auto& m : r.ds.frames[sf.frame].movers)
        if (std::hypot(m.x - x, m.y - y) < 0.01) continue;
        else if (std::hypot(m.x - x, m.y - y) < clear * sf.fwhm) return false;
    return true;
}

TEST(StackForced, ReachesTheExpectedSnrOfFaintMovers) {
    const SimRun& r = faint_grid();
    Prepared p(r);
    ASSERT_EQ(p.s.sf.size(), 4u) << ::testing::PrintToString(p.log);
    for (bool free_position : {false, true}) {
        std::vector<double> snr;
        for (size_t k = 0; k < p.s.sf.size(); ++k)
            for (const auto& m : r.ds.frames[p.s.sf[k].frame].movers) {
                if (!clear_at(r, p.s, k, m.x, m.y, 3.0)) continue;
                const Forced f = forced_photometry(p.s, k, m.x, m.y, free_position);
                if (f.ok) snr.push_back(f.snr);
            }
        ASSERT_GE(snr.size(), 60u);
        std::printf("forced SNR at the truth (%s position): mean %.2f of expected %.2f (ratio %.2f), spread %.2f, n %zu\n",
                    free_position ? "free" : "fixed", mean_of(snr), kSnr, mean_of(snr) / kSnr, spread_of(snr),
                    snr.size());
        // An efficient fit reaches the ideal SNR on average; its scatter is that of unit noise.
        EXPECT_NEAR(mean_of(snr) / kSnr, 1.0, 0.1);
        EXPECT_NEAR(spread_of(snr), 1.0, 0.25);
    }
}

TEST(StackForced, EmptySkyGivesUnitNoise) {
    const SimRun& r = faint_grid();
    Prepared p(r);
    ASSERT_EQ(p.s.sf.size(), 4u);
    std::vector<double> snr;
    for (size_t k = 0; k < p.s.sf.size(); ++k) {
        const Frame& f = p.s.frame_of(k);
        for (int y = 37; y < f.height; y += 41)
            for (int x = 29; x < f.width; x += 43) {
                if (!clear_at(r, p.s, k, x + 0.3, y - 0.2, 4.0)) continue;
                const Forced fo = forced_photometry(p.s, k, x + 0.3, y - 0.2, false);
                if (fo.ok) snr.push_back(fo.snr);
            }
    }
    ASSERT_GE(snr.size(), 300u);
    std::printf("forced SNR on empty sky: mean %.2f, spread %.2f, n %zu\n", mean_of(snr), spread_of(snr), snr.size());
    EXPECT_NEAR(mean_of(snr), 0.0, 0.2);
    EXPECT_NEAR(spread_of(snr), 1.0, 0.15);
}

// The movers the search makes of these faint movers (eight frames, no linking first) are
// real and their measurements lie where the simulator put the mover: a measurement that a
// noise bump pulled away would be reported to the observer as a position.
TEST(StackForced, MeasurementsOfFaintMoversLieOnTheTruth) {
    static const SimRun r = make_run("example", [](sim::Scenario& sc) {
        sc.width = 800;
        sc.height = 600;
        sc.seed = 8;
        sc.frames = 8;
        sc.movers.clear();
        const double mag = magnitude_for_snr(sc, 3.0);
        for (int m = 0; m < 12; ++m) {
            sim::MoverSpec mv;
            mv.name = "G" + std::to_string(m + 1);
            mv.mag = mag;
            mv.rate = 0.45 + 0.04 * m;
            mv.pa = 30.0 * m;
            mv.fx = (m % 4 + 0.5) / 4.0;
            mv.fy = (m / 4 + 0.5) / 3.0;
            sc.movers.push_back(mv);
        }
    });
    std::vector<Frame> frames = r.result.frames;
    std::vector<Mover> movers;
    std::vector<std::string> log;
    stack_search(frames, r.catalog, r.session.settings, movers, log);
    std::vector<double> offsets;
    for (const Mover& mv : movers) {
        size_t best = 0;
        int near = -1;
        for (size_t t = 0; t < r.ds.movers.size(); ++t)
            if (measurements_near_truth(r, mv, t, 3.0) > near) near = measurements_near_truth(r, mv, t, 3.0), best = t;
        EXPECT_GE(2 * near, static_cast<int>(mv.measurements.size())) << "a mover of no simulated one";
        for (const Measurement& me : mv.measurements) {
            const auto& tr = r.ds.frames[static_cast<size_t>(me.frame)].movers[best];
            double dx, dy;
            sky_offset(tr.ra, tr.dec, me.ra, me.dec, dx, dy);
            offsets.push_back(std::hypot(dx, dy));
        }
    }
    std::sort(offsets.begin(), offsets.end());
    ASSERT_GE(movers.size(), 4u) << ::testing::PrintToString(log);
    std::printf("%zu movers, %zu measurements; offsets from the truth: median %.2f\", largest %.2f\"\n", movers.size(),
                offsets.size(), offsets[offsets.size() / 2], offsets.back());
    // At SNR 3 a PSF fit places the object to about 0.6" per axis (FWHM 2.8"); none may be
    // four times that off.
    EXPECT_LT(offsets[offsets.size() / 2], 1.0);
    EXPECT_LT(offsets.back(), 2.0);
}

}  // namespace
