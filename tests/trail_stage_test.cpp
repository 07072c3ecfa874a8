// The trail search in a run (early, inside the detection of each image, and late, after the
// plates) and the trail-position pass over the movers, on simulated runs against the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "movers/linker.h"
#include "movers/trail_internal.h"
#include "movers/trail_position.h"
#include "pipeline_fixture.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

// The fast_mover field: N1 trails 47 px per image, N2 9.5 px.
const SimRun& fast_run(bool late) {
    static SimRun runs[2];
    SimRun& r = runs[late ? 1 : 0];
    if (r.result.frames.empty())
        r = make_run("fast_mover", {}, [&](Settings& s) {
            s["trail_late"] = late ? "1" : "0";
            s["trail_debug"] = "1";
        });
    return r;
}

int lines_starting(const std::vector<std::string>& log, const std::string& prefix) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
        return l.compare(0, prefix.size(), prefix) == 0;
    }));
}

// The trail detection of frame k lying on the truth trail of mover m, or nullptr.
const Detection* trail_on(const SimRun& r, size_t k, size_t m, int* index = nullptr) {
    const Frame& f = r.result.frames[k];
    const sim::SourceTruth& t = r.ds.frames[k].movers[m];
    for (size_t d = 0; d < f.detections.size(); ++d)
        if (f.detections[d].trail_length > 0.0 && std::hypot(f.detections[d].x - t.x, f.detections[d].y - t.y) < 2.0) {
            if (index) *index = static_cast<int>(d);
            return &f.detections[d];
        }
    return nullptr;
}

TEST(TrailStage, LateSearchAfterThePlates) {
    const SimRun& r = fast_run(true);
    int found = 0;
    for (size_t k = 0; k < r.result.frames.size(); ++k) {
        SCOPED_TRACE(k);
        const Frame& f = r.result.frames[k];
        ASSERT_TRUE(f.solved);
        ASSERT_EQ(f.detection_status.size(), f.detections.size());
        int index = -1;
        const Detection* t = trail_on(r, k, 0, &index);
        const sim::SourceTruth& truth = r.ds.frames[k].movers[0];
        if (truth.x < 30 || truth.y < 30 || truth.x > f.width - 31 || truth.y > f.height - 31) continue;
        ASSERT_NE(t, nullptr);
        ++found;
        EXPECT_EQ(f.detection_status[static_cast<size_t>(index)], 0);
        EXPECT_NEAR(t->trail_length / truth.trail_px, 1.0, 0.05);
        // The detections along it are kept, marked as its parts; a plate star never is.
        const double ux = std::cos(t->trail_angle), uy = std::sin(t->trail_angle);
        const double reach = std::max(1.2 * r.ds.scenario.fwhm_px(),
                                      static_cast<double>(make_detection_params(r.session.settings).aperture_radius));
        int parts = 0;
        for (size_t d = 0; d < f.detections.size(); ++d) {
            if (static_cast<int>(d) == index) continue;
            const Detection& o = f.detections[d];
            const double dist = trail::segment_distance(o.x, o.y, t->x, t->y, ux, uy, t->trail_length);
            if (dist < reach - 1.0 && f.detection_status[d] != 2) {
                EXPECT_EQ(f.detection_status[d], 3);
                ++parts;
            }
            // Off every trail of the frame, nothing is a trail's part.
            double nearest = dist;
            for (const Detection& other : f.detections)
                if (other.trail_length > 0.0)
                    nearest = std::min(nearest, trail::segment_distance(o.x, o.y, other.x, other.y,
                                                                        std::cos(other.trail_angle),
                                                                        std::sin(other.trail_angle),
                                                                        other.trail_length));
            if (nearest > reach + 1.0) {
                EXPECT_NE(f.detection_status[d], 3);
            }
        }
        EXPECT_GE(parts, 1);
    }
    EXPECT_GE(found, 3);
    EXPECT_EQ(lines_starting(r.result.log, "trails image "), 4 + 0);  // one timing line per image
    EXPECT_EQ(lines_starting(r.result.log, "trails image 1: deferred search "), 1);
}

TEST(TrailStage, EarlySearchInsideTheDetection) {
    const SimRun& early = fast_run(false);
    const SimRun& late = fast_run(true);
    for (size_t k = 0; k < early.result.frames.size(); ++k) {
        SCOPED_TRACE(k);
        const Frame& f = early.result.frames[k];
        const Detection* a = trail_on(early, k, 0);
        const Detection* b = trail_on(late, k, 0);
        ASSERT_EQ(a != nullptr, b != nullptr);
        if (a) {
            EXPECT_NEAR(a->x, b->x, 0.1);
            EXPECT_NEAR(a->y, b->y, 0.1);
            // The pieces were replaced by the trail: nothing else lies on it, nothing is status 3.
            const double ux = std::cos(a->trail_angle), uy = std::sin(a->trail_angle);
            for (const Detection& o : f.detections) {
                if (&o == a) continue;
                EXPECT_GT(trail::segment_distance(o.x, o.y, a->x, a->y, ux, uy, a->trail_length), 4.0);
            }
        }
        EXPECT_EQ(std::count(f.detection_status.begin(), f.detection_status.end(), 3), 0);
    }
    EXPECT_EQ(lines_starting(early.result.log, "trails image "), 4);
    EXPECT_EQ(lines_starting(early.result.log, "trails image 2: detection "), 1);
}

TEST(TrailStage, NoTrailsOnRunsWithoutMovers) {
    for (const char* scenario : {"crowded", "ordinary"}) {
        SCOPED_TRACE(scenario);
        const SimRun r = make_run(scenario, [](sim::Scenario& sc) {
            sc.movers.clear();
            sc.bright_stars = 3;
            sc.star_density *= 3.0;
        });
        for (const Frame& f : r.result.frames) {
            EXPECT_TRUE(f.solved);
            for (const Detection& d : f.detections) EXPECT_EQ(d.trail_length, 0.0) << d.x << " " << d.y;
        }
    }
}

TEST(TrailStage, AStreakAcrossAnImageIsLeftOutWithALine) {
    // A satellite crossing the whole first image (off the others), in both searches.
    for (const char* late : {"1", "0"}) {
        SCOPED_TRACE(late);
        const SimRun r = make_run(
            "ordinary",
            [](sim::Scenario& sc) {
                sc.star_density *= 3.0;
                sim::MoverSpec sat;
                sat.name = "S1";
                sat.mag = 11.0;
                sat.rate = 1.2 * sc.width * sc.scale_x();  // arcsec/min: 1.2 widths per minute
                sat.pa = 250.0;
                sat.fx = 0.5;
                sat.fy = 0.5;
                sc.movers.push_back(sat);
            },
            [&](Settings& s) { s["trail_late"] = late; });
        EXPECT_TRUE(r.result.frames[0].solved);
        EXPECT_EQ(lines_starting(r.result.log, "trails image 1: "), 1);
        for (const Detection& d : r.result.frames[0].detections) EXPECT_EQ(d.trail_length, 0.0);
    }
}

// Movers linked on the reduced frames of a scenario, before the trail-position pass.
struct Linked {
    std::vector<Frame> frames;
    std::vector<Mover> movers;
    RefCatalog stars;
    Settings settings;
    double gain = 1.0;
};

const Linked& linked(const std::string& scenario) {
    static std::map<std::string, Linked> done;
    if (done.count(scenario)) return done[scenario];
    SimRun r;
    r.ds = simulate(scenario);
    r.session.settings = settings_of(r.ds, "trail_position");
    r.catalog = catalog_of(r.ds, "trail_position");
    reduce(r, false);
    Linked l;
    l.frames = r.result.frames;
    l.stars = r.catalog;
    l.settings = r.session.settings;
    l.gain = r.result.gain;
    std::vector<std::string> log;
    l.movers = link_movers(l.frames, r.catalog, l.settings, log);
    return done[scenario] = l;
}

TEST(TrailPosition, RefitsEveryMeasurement) {
    const Linked& l = linked("fast_mover");
    const sim::DataSet ds = simulate("fast_mover");
    ASSERT_EQ(l.movers.size(), 2u);
    std::vector<Mover> movers = l.movers;
    Settings s = l.settings;
    s["trail_debug"] = "1";
    std::vector<std::string> log;
    trail_position_pass(l.frames, movers, l.stars, s, l.gain, log);
    int trailed = 0;
    for (size_t m = 0; m < movers.size(); ++m) {
        for (size_t k = 0; k < movers[m].measurements.size(); ++k) {
            const Measurement& a = movers[m].measurements[k];
            const Measurement& b = l.movers[m].measurements[k];
            // The truth mover this one is (by its position).
            const auto& truths = ds.frames[static_cast<size_t>(a.frame)].movers;
            const sim::SourceTruth& t = std::hypot(truths[0].x - b.x, truths[0].y - b.y) <
                                                std::hypot(truths[1].x - b.x, truths[1].y - b.y)
                                            ? truths[0]
                                            : truths[1];
            SCOPED_TRACE(t.trail_px);
            // Both trail long enough: the position is the trail's centre, at least as close
            // to the truth as the linked detection.
            EXPECT_LT(std::hypot(a.x - t.x, a.y - t.y), std::max(0.3, std::hypot(b.x - t.x, b.y - t.y)));
            EXPECT_NEAR(a.trail_length / t.trail_px, 1.0, 0.05);
            ASSERT_TRUE(std::isfinite(a.cov_xx) && std::isfinite(a.cov_xy) && std::isfinite(a.cov_yy));
            EXPECT_GT(a.cov_xx, 0.0);
            EXPECT_GT(a.cov_xx * a.cov_yy - a.cov_xy * a.cov_xy, 0.0);
            // The error along the trail is the larger one.
            const double along = a.cov_xx * a.trail_cos * a.trail_cos + 2 * a.cov_xy * a.trail_cos * a.trail_sin +
                                 a.cov_yy * a.trail_sin * a.trail_sin;
            EXPECT_GT(along, 0.5 * (a.cov_xx + a.cov_yy));
            EXPECT_NE(a.flux, b.flux);
            EXPECT_NEAR(a.mag, t.mag, 0.3);
            ++trailed;
        }
    }
    EXPECT_EQ(lines_starting(log, "trail image "), trailed);
    EXPECT_NE(log.empty() ? std::string::npos : log[0].find(" (trail position)"), std::string::npos);
}

// The ordinary field's asteroid (a point source) with its detections pulled 0.6 px off the
// source, as a neighbour or a halo would pull them: the default pass keeps that position, so
// the uncertainty it stores must cover the offset, not the fit's own error about the source.
TEST(TrailPosition, AKeptPositionGetsAnUncertaintyThatCoversIt) {
    const Linked& l = linked("ordinary");
    const sim::DataSet ds = simulate("ordinary");
    ASSERT_EQ(l.movers.size(), 1u);
    std::vector<Mover> movers = l.movers;
    for (Measurement& m : movers[0].measurements) {
        m.x += 0.48;
        m.y -= 0.36;
    }
    const std::vector<Mover> pulled = movers;
    std::vector<std::string> log;
    std::vector<TrailRefit> refits;
    trail_position_pass(l.frames, movers, l.stars, l.settings, l.gain, log, &refits);
    ASSERT_EQ(refits.size(), movers[0].measurements.size());
    for (size_t k = 0; k < movers[0].measurements.size(); ++k) {
        const Measurement& m = movers[0].measurements[k];
        const sim::SourceTruth& t = ds.frames[static_cast<size_t>(m.frame)].movers[0];
        ASSERT_TRUE(refits[k].accepted);
        EXPECT_FALSE(refits[k].moved);
        EXPECT_EQ(m.x, pulled[0].measurements[k].x);
        // The fit itself found the source.
        EXPECT_LT(std::hypot(refits[k].fit_x - t.x, refits[k].fit_y - t.y), 0.15);
        // The error of the kept position, over the stored uncertainty along it.
        const double ex = m.x - t.x, ey = m.y - t.y, e = std::hypot(ex, ey);
        ASSERT_GT(e, 0.4);
        const double along = (m.cov_xx * ex * ex + 2 * m.cov_xy * ex * ey + m.cov_yy * ey * ey) / (e * e);
        EXPECT_LT(e / std::sqrt(along), 2.0);
        EXPECT_GT(e / std::sqrt(along), 0.5);
    }
}

// A measurement on a point source of a mover whose motion draws a 30 px trail: the trail fit
// shrinks onto the point source, which is not the mover's trail, so the measurement keeps its
// values.
TEST(TrailPosition, ATrailFarFromTheExpectedLengthIsNotTheMovers) {
    const Linked& l = linked("ordinary");
    ASSERT_EQ(l.movers.size(), 1u);
    std::vector<Mover> movers = l.movers;
    std::vector<std::string> log;
    std::vector<TrailRefit> refits;
    trail_position_pass(l.frames, movers, l.stars, l.settings, l.gain, log, &refits);
    ASSERT_FALSE(refits.empty());
    movers = l.movers;
    movers[0].rate *= 30.0 / refits[0].expected_length;
    refits.clear();
    trail_position_pass(l.frames, movers, l.stars, l.settings, l.gain, log, &refits);
    ASSERT_EQ(refits.size(), movers[0].measurements.size());
    for (size_t k = 0; k < refits.size(); ++k) {
        const Measurement& m = movers[0].measurements[k];
        const Measurement& o = l.movers[0].measurements[k];
        EXPECT_TRUE(refits[k].trail);
        EXPECT_NEAR(refits[k].expected_length, 30.0, 0.5);
        EXPECT_LT(refits[k].fit_length, 15.0);  // what the fit made of the point source
        EXPECT_FALSE(refits[k].accepted);
        EXPECT_EQ(m.x, o.x);
        EXPECT_EQ(m.y, o.y);
        EXPECT_EQ(m.flux, o.flux);
        EXPECT_TRUE(std::isnan(m.cov_xx));
    }
}

// The ordinary field's asteroid passing 1-4 px from a catalogue star of its own brightness,
// which the detection cannot tell from it: with the star fitted at its catalogue place the
// refitted centre is the asteroid's, and the uncertainty stored with the kept (blended)
// detection covers that detection's offset.
TEST(TrailPosition, AStarTheMoverPassesIsFittedAtItsCataloguePlace) {
    const sim::DataSet plain = simulate("ordinary");
    const sim::SourceTruth &a = plain.frames[1].movers[0], &b = plain.frames[2].movers[0];
    const double ux = b.x - a.x, uy = b.y - a.y, len = std::hypot(ux, uy);
    SimRun r;
    r.ds = simulate("ordinary", [&](sim::Scenario& sc) {
        sim::MoverSpec star = sc.movers[0];
        star.name = "S";
        star.rate = 0.0;
        star.fx = (0.5 * (a.x + b.x) - 1.3 * uy / len) / (sc.width - 1);
        star.fy = (0.5 * (a.y + b.y) + 1.3 * ux / len) / (sc.height - 1);
        sc.movers.push_back(star);
    });
    r.session.settings = settings_of(r.ds, "trail_position_blend");
    r.catalog = catalog_of(r.ds, "trail_position_blend");
    reduce(r, false);
    // The asteroid's mover, each measurement at the detection nearest to it.
    Mover mover;
    mover.rate = r.ds.movers[0].rate;
    mover.position_angle = r.ds.movers[0].pa;
    mover.detections.assign(r.result.frames.size(), -1);
    for (size_t k = 0; k < r.result.frames.size(); ++k) {
        const Frame& f = r.result.frames[k];
        const sim::SourceTruth& t = r.ds.frames[k].movers[0];
        ASSERT_TRUE(f.solved);
        size_t best = 0;
        for (size_t d = 1; d < f.detections.size(); ++d)
            if (std::hypot(f.detections[d].x - t.x, f.detections[d].y - t.y) <
                std::hypot(f.detections[best].x - t.x, f.detections[best].y - t.y))
                best = d;
        mover.detections[k] = static_cast<int32_t>(best);
        Measurement m;
        m.frame = static_cast<int32_t>(k);
        m.x = f.detections[best].x;
        m.y = f.detections[best].y;
        m.flux = f.detections[best].flux;
        mover.measurements.push_back(m);
    }
    RefCatalog with_star = r.catalog;
    const sim::SourceTruth& st = r.ds.frames[0].movers[1];
    with_star.ra.push_back(st.ra);
    with_star.dec.push_back(st.dec);
    with_star.mag.push_back(st.mag);
    if (with_star.err.size() + 1 == with_star.ra.size()) with_star.err.push_back(0.01);
    if (with_star.color.size() + 1 == with_star.ra.size()) with_star.color.push_back(0.8);
    double blended = 0.0, alone = 0.0;
    for (const char* fit : {"2", "-1"}) {
        Settings s = r.session.settings;
        s["trail_fit"] = fit;
        for (const RefCatalog* stars : {&r.catalog, &with_star}) {
            std::vector<Mover> movers{mover};
            std::vector<std::string> log;
            trail_position_pass(r.result.frames, movers, *stars, s, r.result.gain, log);
            for (const Measurement& m : movers[0].measurements) {
                const sim::SourceTruth& t = r.ds.frames[static_cast<size_t>(m.frame)].movers[0];
                const double e = std::hypot(m.x - t.x, m.y - t.y);
                if (std::string(fit) == "2") {
                    (stars == &with_star ? alone : blended) += e * e;
                    continue;
                }
                if (stars != &with_star) continue;
                // The blended detection kept: its uncertainty covers its error.
                ASSERT_TRUE(std::isfinite(m.cov_xx));
                const double ex = m.x - t.x, ey = m.y - t.y;
                const double along = (m.cov_xx * ex * ex + 2 * m.cov_xy * ex * ey + m.cov_yy * ey * ey) / (e * e);
                EXPECT_LT(e / std::sqrt(along), 2.5) << m.frame;
            }
        }
    }
    const double n = static_cast<double>(mover.measurements.size());
    EXPECT_GT(std::sqrt(blended / n), 0.3);  // the centre of the blend
    EXPECT_LT(std::sqrt(alone / n), 0.15);
}

TEST(TrailPosition, Switches) {
    // The ordinary field's asteroid trails less than a pixel: a point fit.
    const Linked& l = linked("ordinary");
    ASSERT_EQ(l.movers.size(), 1u);
    auto run = [&](const Settings& extra, std::vector<Frame> frames) {
        std::vector<Mover> movers = l.movers;
        Settings s = l.settings;
        for (const auto& [k, v] : extra) s[k] = v;
        std::vector<std::string> log;
        trail_position_pass(frames, movers, l.stars, s, l.gain, log);
        return movers;
    };
    auto same = [](const Measurement& a, const Measurement& b) {
        return a.x == b.x && a.y == b.y && a.flux == b.flux && std::isnan(a.cov_xx) == std::isnan(b.cov_xx) &&
               a.trail_length == b.trail_length;
    };
    // Off: nothing changes.
    const std::vector<Mover> off = run({{"psf_phot", "0"}, {"trail_fit", "0"}}, l.frames);
    for (size_t m = 0; m < off.size(); ++m)
        for (size_t k = 0; k < off[m].measurements.size(); ++k)
            EXPECT_TRUE(same(off[m].measurements[k], l.movers[m].measurements[k]));
    // At the defaults, as with trail_fit 0, a point fit keeps the position but takes the flux
    // and the covariance; "Star PSF" (2) moves it to the point fit; without trail_cov no
    // covariance is stored.
    for (const char* fit : {"-1", "0"}) {
        const std::vector<Mover> point = run({{"trail_fit", fit}}, l.frames);
        for (size_t k = 0; k < point[0].measurements.size(); ++k) {
            const Measurement& p = point[0].measurements[k];
            const Measurement& o = l.movers[0].measurements[k];
            EXPECT_EQ(p.x, o.x);
            EXPECT_EQ(p.y, o.y);
            EXPECT_NE(p.flux, o.flux);
            EXPECT_NEAR(p.mag, o.mag, 0.2);
            EXPECT_TRUE(std::isfinite(p.cov_xx) && p.cov_xx > 0.0 && p.cov_yy > 0.0);
            EXPECT_NEAR(p.trail_length, 0.95, 0.1);  // the expected one: 0.6"/min for 60 s
        }
    }
    const std::vector<Mover> star = run({{"trail_fit", "2"}, {"trail_cov", "0"}}, l.frames);
    int moved = 0;
    for (size_t k = 0; k < star[0].measurements.size(); ++k) {
        const Measurement& p = star[0].measurements[k];
        const Measurement& o = l.movers[0].measurements[k];
        EXPECT_LT(std::hypot(p.x - o.x, p.y - o.y), 1.0);
        moved += p.x != o.x ? 1 : 0;
        EXPECT_TRUE(std::isnan(p.cov_xx));
    }
    EXPECT_GT(moved, 0);
    // A measurement on a stacked frame is never refitted.
    std::vector<Frame> stacked = l.frames;
    for (Frame& f : stacked) f.stacked = true;
    const std::vector<Mover> none = run({}, stacked);
    for (size_t m = 0; m < none.size(); ++m)
        for (size_t k = 0; k < none[m].measurements.size(); ++k)
            EXPECT_TRUE(same(none[m].measurements[k], l.movers[m].measurements[k]));
}

}  // namespace
