// The track-and-stack image on simulated runs with known truth: the faint mover of the
// example gains the square root of the frame count in SNR, a stack at rate 0 is the
// registered co-add, the combination modes, the frame appended to the session with note "K"
// on its measurements, and the failures that leave the session alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "detect/detect.h"
#include "movers/track_stack.h"
#include "orvane_engine.h"
#include "pipeline_fixture.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

const SimRun& ordinary() {
    static const SimRun run = make_run("ordinary");
    return run;
}

// Median offset (px) of the bright detections of `f` from the truth stars of simulated frame k.
double median_offset(const Frame& f, const sim::SimFrame& truth, int& matched) {
    std::vector<double> d;
    for (const Detection& det : f.detections) {
        if (!(det.snr > 30.0)) continue;
        const sim::SourceTruth* t = truth_near(truth, det.x, det.y, 2.0);
        if (t && !t->saturated) d.push_back(std::hypot(t->x - det.x, t->y - det.y));
    }
    matched = static_cast<int>(d.size());
    return d.empty() ? kNaN : median_of(d);
}

// B2 (single-frame SNR about 6) at its true positions on each frame and, where it was at the
// reference time, on the mean stack along its motion.
TEST(TrackStack, TheFaintMoverGainsTheRootOfTheFrameCount) {
    const SimRun r = make_run("example");
    Session s = session_of(r);
    const auto& mover = r.ds.scenario.movers[1];
    ASSERT_EQ(mover.name, "B2");
    const int k = engine_track_stack(&s, mover.rate, mover.pa, 1);
    ASSERT_EQ(k, 4);
    std::vector<double> single;
    for (size_t f = 0; f < 4; ++f) {
        const sim::SourceTruth& t = r.ds.frames[f].movers[1];
        single.push_back(aperture_snr(s.frames[f], t.x, t.y, 4.0));
    }
    const sim::SourceTruth& t = r.ds.frames[0].movers[1];
    const double stacked = aperture_snr(s.frames[4], t.x, t.y, 4.0);
    const double mean = (single[0] + single[1] + single[2] + single[3]) / 4.0;
    std::printf("B2: aperture SNR %.1f on the mean of 4, mean %.1f on single frames: gain %.2f (ideal 2)\n", stacked,
                mean, stacked / mean);
    EXPECT_GT(stacked / mean, 1.6);
    EXPECT_LT(stacked / mean, 2.3);
    // And it is found there as a point source, where it was at the reference time.
    PointMeasurement pm{};
    ASSERT_EQ(engine_measure_at(&s, k, t.x, t.y, &pm), 1);
    double dxi, deta;
    sky_offset(t.ra, t.dec, pm.ra, pm.dec, dxi, deta);
    EXPECT_LT(std::hypot(dxi, deta), 0.5);
}

TEST(TrackStack, RateZeroIsTheRegisteredCoAdd) {
    const SimRun& r = ordinary();
    for (StackMode mode : {StackMode::Sum, StackMode::Mean, StackMode::Median}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Frame f;
        int used = 0;
        ASSERT_TRUE(track_stack_frame(r.result.frames, 0.0, 0.0, mode, f, used));
        EXPECT_EQ(used, 4);
        EXPECT_EQ(f.path, "stack(4)");
        EXPECT_TRUE(f.stacked && f.solved);
        EXPECT_EQ(f.jd, r.result.frames[0].jd);
        EXPECT_EQ(f.exposure, 4 * r.result.frames[0].exposure);
        EXPECT_EQ(f.width, r.result.frames[0].width);
        f.detections = detect_frame(f, make_detection_params(r.session.settings));
        int matched = 0;
        EXPECT_LT(median_offset(f, r.ds.frames[0], matched), 0.15);
        EXPECT_GE(matched, 5);
        // The background stays at the frames' level; a star's flux adds up in the sum only.
        std::vector<double> px(f.pixels.begin(), f.pixels.end()), px0(r.result.frames[0].pixels.begin(),
                                                                      r.result.frames[0].pixels.end());
        EXPECT_NEAR(median_of(px), median_of(px0), 3.0);
        double ratio = 0.0;
        int n = 0;
        for (const Detection& d : f.detections) {
            const sim::SourceTruth* t = truth_near(r.ds.frames[0], d.x, d.y, 1.0);
            if (!t || t->saturated || !(d.snr > 30.0)) continue;
            ratio += d.flux / t->flux;
            ++n;
        }
        ASSERT_GT(n, 5);
        EXPECT_NEAR(ratio / n, mode == StackMode::Sum ? 4.0 : 1.0, mode == StackMode::Sum ? 0.4 : 0.1);
    }
}

TEST(TrackStack, OneFrameMeanIsThatFrame) {
    std::vector<Frame> frames = ordinary().result.frames;
    for (size_t k = 1; k < frames.size(); ++k) frames[k].solved = false;
    Frame f;
    int used = 0;
    ASSERT_TRUE(track_stack_frame(frames, 0.7, 123.0, StackMode::Mean, f, used));
    EXPECT_EQ(used, 1);
    EXPECT_EQ(f.path, "stack(1)");
    EXPECT_TRUE(f.pixels == frames[0].pixels);
}

TEST(TrackStack, AppendedToTheSessionWithNoteK) {
    Session s = session_of(ordinary());
    const size_t before = s.frames.size();
    EXPECT_EQ(engine_track_stack(&s, 0.6, 250.0, 1), static_cast<int>(before));
    EXPECT_EQ(engine_track_stack(&s, 0.6, 250.0, 2), static_cast<int>(before) + 1);
    ASSERT_EQ(engine_frame_count(&s), static_cast<int>(before) + 2);
    const Frame& f = s.frames[before];
    EXPECT_TRUE(f.stacked);
    EXPECT_EQ(f.detection_status.size(), f.detections.size());
    EXPECT_GT(f.detections.size(), 10u);
    const std::string json = engine_last_json(&s);
    EXPECT_NE(json.find("{\"name\":\"stack(4)\""), std::string::npos);
    EXPECT_NE(json.find("\"stacked\":true"), std::string::npos);
    // The asteroid measured by hand on the stack and on a plate: note K only on the stack.
    const auto& t = ordinary().ds.frames[0].movers[0];
    const int m = engine_add_manual(&s, -1, static_cast<int>(before), t.x, t.y);
    ASSERT_GE(m, 0);
    const auto& t1 = ordinary().ds.frames[1].movers[0];
    ASSERT_EQ(engine_add_manual(&s, m, 1, t1.x, t1.y), m);
    const Mover& manual = s.manual_movers.back();
    ASSERT_EQ(manual.measurements.size(), 2u);
    for (const Measurement& me : manual.measurements)
        EXPECT_EQ(me.note, me.frame == static_cast<int>(before) ? "K" : "") << me.frame;
    EXPECT_NE(std::string(engine_report(&s, 2)).find('K'), std::string::npos);
}

TEST(TrackStack, FailuresLeaveTheSessionAlone) {
    struct Case {
        const char* name;
        double rate, pa;
        int mode;
        void (*edit)(Session&);
    };
    const Case cases[] = {
        {"results not valid", 0.5, 0.0, 1, [](Session& s) { s.results_valid = false; }},
        {"no frame solved", 0.5, 0.0, 1, [](Session& s) { for (auto& f : s.frames) f.solved = false; }},
        {"solved frames without pixels", 0.5, 0.0, 1, [](Session& s) { for (auto& f : s.frames) f.pixels.clear(); }},
        {"mode 3", 0.5, 0.0, 3, nullptr},
        {"mode -1", 0.5, 0.0, -1, nullptr},
        {"rate not a number", kNaN, 0.0, 1, nullptr},
        {"angle infinite", 0.5, HUGE_VAL, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = session_of(ordinary());
        if (c.edit) c.edit(s);
        s.json_text = "before";
        const size_t frames = s.frames.size();
        EXPECT_EQ(engine_track_stack(&s, c.rate, c.pa, c.mode), -1);
        EXPECT_EQ(s.frames.size(), frames);
        EXPECT_EQ(s.json_text, "before");
    }
    EXPECT_EQ(engine_track_stack(nullptr, 0.5, 0.0, 1), -1);
}

}  // namespace
