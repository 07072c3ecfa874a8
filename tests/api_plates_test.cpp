// Sky and pixel conversions, frame centre, manual measurement and manual movers through
// the interface, on a simulated run whose truth is known.
#include <gtest/gtest.h>

#include <memory>

#include "detect/detect.h"
#include "orvane_engine.h"
#include "pipeline_fixture.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

constexpr double kRate = 1.2;  // arcsec per minute
constexpr double kPa = 250.0;  // degrees

class PlateApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        run_ = std::make_unique<SimRun>(make_mover_run(kRate, kPa));
    }
    static void TearDownTestSuite() { run_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(run_);
        s_ = session_of(*run_);
        s_.default_designation = "X1";
        for (const Frame& f : s_.frames) ASSERT_TRUE(f.solved);
    }

    const sim::SimFrame& truth(int f) const { return run_->ds.frames[static_cast<size_t>(f)]; }

    static std::unique_ptr<SimRun> run_;
    Session s_;
};

std::unique_ptr<SimRun> PlateApi::run_;

TEST_F(PlateApi, GatesAndFailureValues) {
    double a = 0, b = 0;
    PointMeasurement pm{};
    EXPECT_EQ(engine_pixel_to_sky(nullptr, 0, 1, 1, &a, &b), 0);
    EXPECT_EQ(engine_sky_to_pixel(nullptr, 0, 1, 1, &a, &b), 0);
    EXPECT_EQ(engine_frame_center(nullptr, 0, &a, &b), 0);
    EXPECT_EQ(engine_measure_at(nullptr, 0, 1, 1, &pm), 0);
    EXPECT_EQ(engine_add_manual(nullptr, -1, 0, 1, 1), -1);
    EXPECT_EQ(engine_pixel_to_sky(&s_, 0, 10, 10, nullptr, &b), 0);
    EXPECT_EQ(engine_sky_to_pixel(&s_, 0, 10, 10, &a, nullptr), 0);
    EXPECT_EQ(engine_measure_at(&s_, 0, 10, 10, nullptr), 0);
    EXPECT_EQ(engine_pixel_to_sky(&s_, 3, 10, 10, &a, &b), 0);
    EXPECT_EQ(engine_pixel_to_sky(&s_, -1, 10, 10, &a, &b), 0);
    EXPECT_EQ(engine_measure_at(&s_, 0, kNaN, 10, &pm), 0);
    s_.frames[1].solved = false;
    EXPECT_EQ(engine_frame_center(&s_, 1, &a, &b), 0);
    EXPECT_EQ(engine_add_manual(&s_, -1, 1, 10, 10), -1);
    EXPECT_EQ(engine_frame_center(&s_, 0, &a, &b), 1);
    // Once the images are cleared, the solved frames of the run are out of reach.
    engine_clear_images(&s_);
    EXPECT_EQ(engine_frame_center(&s_, 0, &a, &b), 0);
    EXPECT_EQ(engine_pixel_to_sky(&s_, 0, 10, 10, &a, &b), 0);
    EXPECT_EQ(engine_sky_to_pixel(&s_, 0, 10, 10, &a, &b), 0);
    EXPECT_EQ(engine_measure_at(&s_, 0, 100, 100, &pm), 0);
    EXPECT_EQ(engine_add_manual(&s_, -1, 0, 100, 100), -1);
    EXPECT_TRUE(s_.manual_movers.empty());
}

TEST_F(PlateApi, ConversionsMatchTheTruthAndInvertEachOther) {
    const Frame& f = s_.frames[0];
    double worst_px = 0, worst_mas = 0, worst_truth = 0;
    for (double y = 0; y < f.height; y += f.height / 6.0)
        for (double x = 0; x < f.width; x += f.width / 8.0) {
            double ra, dec, px, py, ra2, dec2;
            ASSERT_EQ(engine_pixel_to_sky(&s_, 0, x, y, &ra, &dec), 1);
            ASSERT_EQ(engine_sky_to_pixel(&s_, 0, ra, dec, &px, &py), 1);
            ASSERT_EQ(engine_pixel_to_sky(&s_, 0, px, py, &ra2, &dec2), 1);
            worst_px = std::max(worst_px, std::hypot(px - x, py - y));
            double dx, dy;
            sky_offset(ra, dec, ra2, dec2, dx, dy);
            worst_mas = std::max(worst_mas, 1000 * std::hypot(dx, dy));
            double tra, tdec;
            truth(0).plate.pixel_to_sky(x, y, tra, tdec);
            sky_offset(tra, tdec, ra, dec, dx, dy);
            worst_truth = std::max(worst_truth, std::hypot(dx, dy));
        }
    std::printf("[figures] round trip %.2e px, %.2e mas; worst plate error over the field %.3f\"\n",
                worst_px, worst_mas, worst_truth);
    EXPECT_LT(worst_px, 1e-3);
    EXPECT_LT(worst_mas, 1.0);
    EXPECT_LT(worst_truth, 0.3);

    double cra, cdec, ra, dec;
    ASSERT_EQ(engine_frame_center(&s_, 0, &cra, &cdec), 1);
    ASSERT_EQ(engine_pixel_to_sky(&s_, 0, f.width * 0.5, f.height * 0.5, &ra, &dec), 1);
    EXPECT_EQ(cra, ra);
    EXPECT_EQ(cdec, dec);
}

TEST_F(PlateApi, MeasureAtAReferenceStar) {
    const Frame& f = s_.frames[0];
    const PlateSolution& p = f.plate;
    // The brightest used reference star of the frame well below saturation.
    const double saturation = make_detection_params(s_.settings).saturation;
    int best = -1;
    for (size_t k = 0; k < p.matched_detections.size(); ++k) {
        if (!p.match_used[k]) continue;
        const Detection& d = f.detections[static_cast<size_t>(p.matched_detections[k])];
        if (d.peak > 0.5 * saturation) continue;
        if (best < 0 || d.flux > f.detections[static_cast<size_t>(p.matched_detections[static_cast<size_t>(best)])].flux)
            best = static_cast<int>(k);
    }
    ASSERT_GE(best, 0);
    const Detection& d = f.detections[static_cast<size_t>(p.matched_detections[static_cast<size_t>(best)])];
    const size_t star = static_cast<size_t>(p.matched_stars[static_cast<size_t>(best)]);
    PointMeasurement pm{};
    ASSERT_EQ(engine_measure_at(&s_, 0, d.x + 1.2, d.y - 0.8, &pm), 1);
    EXPECT_NEAR(pm.x, d.x, 0.05);
    EXPECT_NEAR(pm.y, d.y, 0.05);
    const sim::SourceTruth* t = truth_near(truth(0), pm.x, pm.y, 1.0);
    ASSERT_NE(t, nullptr);
    double dx, dy;
    sky_offset(t->ra, t->dec, pm.ra, pm.dec, dx, dy);
    EXPECT_LT(std::hypot(dx, dy), 0.3);
    EXPECT_NEAR(pm.mag, s_.catalog.mag[star], 0.25);
    EXPECT_NEAR(pm.fwhm_arcsec, run_->ds.scenario.fwhm_arcsec, 0.6);
    EXPECT_GT(pm.snr, 20);
    // Offset against the matched catalogue star, not the frame's rms: the measured minus
    // the catalogue position on the sky, east and north. Over offsets under an arcsecond
    // this close to the tangent point the tangent plane and the sky differ by far less
    // than a milliarcsecond.
    const double cra = s_.catalog.ra[star], cdec = s_.catalog.dec[star];
    EXPECT_NEAR(pm.dxi, (pm.ra - cra) * std::cos(cdec * kDegToRad) * 3600.0, 1e-3);
    EXPECT_NEAR(pm.deta, (pm.dec - cdec) * 3600.0, 1e-3);
    EXPECT_NE(pm.dxi, p.fit_rms_xi);
    EXPECT_LT(std::hypot(pm.dxi, pm.deta), 0.5);
}

TEST_F(PlateApi, ManualMoverFromThreeFrames) {
    const int nauto = static_cast<int>(s_.movers.size());
    auto at = [&](int f) { return truth(f).movers.at(0); };
    // Frames out of time order: the measurements end up sorted by time.
    int k = engine_add_manual(&s_, -1, 2, at(2).x + 0.7, at(2).y + 0.4);
    ASSERT_EQ(k, nauto);
    EXPECT_EQ(engine_add_manual(&s_, k, 0, at(0).x, at(0).y), k);
    EXPECT_EQ(engine_add_manual(&s_, k, 1, at(1).x - 0.5, at(1).y), k);
    EXPECT_EQ(engine_add_manual(&s_, k, 1, at(1).x, at(1).y), k);  // replaces frame 1
    ASSERT_EQ(s_.manual_movers.size(), 1u);
    const Mover& m = s_.manual_movers[0];
    EXPECT_EQ(m.designation, "X1");
    ASSERT_EQ(m.measurements.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const Measurement& me = m.measurements[static_cast<size_t>(i)];
        EXPECT_EQ(me.frame, i);
        EXPECT_EQ(me.jd, s_.frames[static_cast<size_t>(i)].jd);
        EXPECT_EQ(me.note, "");
        double dx, dy;
        sky_offset(at(i).ra, at(i).dec, me.ra, me.dec, dx, dy);
        EXPECT_LT(std::hypot(dx, dy), 0.4) << "frame " << i;
    }
    std::printf("[figures] manual mover: rate %.4f\"/min (true %.4f), pa %.2f deg (true %.2f)\n", m.rate,
                kRate, m.position_angle, kPa);
    EXPECT_NEAR(m.rate, kRate, 0.03 * kRate);
    EXPECT_NEAR(m.position_angle, kPa, 1.5);
    // The results document was rebuilt with the manual mover.
    EXPECT_NE(s_.json_text.find("\"manual\":true"), std::string::npos);

    // A second new mover; an index naming no mover changes nothing.
    EXPECT_EQ(engine_add_manual(&s_, -1, 0, at(0).x, at(0).y), nauto + 1);
    EXPECT_EQ(engine_add_manual(&s_, nauto + 2, 0, at(0).x, at(0).y), -1);
    EXPECT_EQ(s_.manual_movers.size(), 2u);
    EXPECT_EQ(s_.manual_movers[1].rate, 0.0);

    // On a stacked frame the measurement carries the note K.
    Frame stacked = s_.frames[1];
    stacked.stacked = true;
    s_.frames.push_back(stacked);
    EXPECT_EQ(engine_add_manual(&s_, -1, 3, at(1).x, at(1).y), nauto + 2);
    EXPECT_EQ(s_.manual_movers[2].measurements.at(0).note, "K");
}

}  // namespace
