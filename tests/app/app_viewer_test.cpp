// The viewer and the object sheet without a window: the plate's place on the screen, blinking
// and zoom, where clicks go (with the failures each one explains), the manual object built
// from measure clicks, the sheet's verdicts and texts, time corrections, and the reports saved
// whole or not at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_state.h"
#include "file_size_limit.h"
#include "i18n.h"
#include "online_services.h"
#include "pipeline_fixture.h"
#include "report_save.h"
#include "viewer_logic.h"

namespace fs = std::filesystem;
using namespace orvane_app;
using orvane::Detection;
using orvane::Frame;

namespace {

// Reads the status text under the same recursive lock that guards the rest of g_app and returns a
// copy, so the text stays valid after the lock is released.
std::string status() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    return g_app.status;
}

// ---------------------------------------------------------- geometry, blink, zoom

TEST(ViewerGeometry, PixelCentresAndTheInverse) {
    // Screen origin 100,50 and scale 0.5: pixel 0's centre sits at 100 + (0 + 0.5) × 0.5 = 100.25,
    // and pixel 1599's at 100 + 1599.5 × 0.5 = 899.75.
    const PlateView view{100.0, 50.0, 0.5};
    double sx, sy, x, y;
    view.to_screen(0.0, 0.0, sx, sy);
    EXPECT_DOUBLE_EQ(sx, 100.25);  // the centre of pixel 0 is half a pixel in
    EXPECT_DOUBLE_EQ(sy, 50.25);
    view.to_screen(1599.0, 1199.0, sx, sy);
    EXPECT_DOUBLE_EQ(sx, 900.0 - 0.25);
    // to_image undoes to_screen: screen 100 gives (100 − 100) / 0.5 − 0.5 = −0.5, the outer edge
    // of pixel 0 and not its centre.
    view.to_image(100.0, 50.0, x, y);  // the frame's corner
    EXPECT_DOUBLE_EQ(x, -0.5);
    EXPECT_DOUBLE_EQ(y, -0.5);
    view.to_image(sx, sy, x, y);
    EXPECT_DOUBLE_EQ(x, 1599.0);
    EXPECT_DOUBLE_EQ(y, 1199.0);

    // The smaller of the two ratios wins: 954/1600 = 0.596 is below 795/1200 = 0.663, but above
    // 600/1200 = 0.5. An image width of 0 gives 1.0 rather than a division by zero.
    EXPECT_DOUBLE_EQ(fit_scale(954, 795, 1600, 1200), 954.0 / 1600);  // width limits
    EXPECT_DOUBLE_EQ(fit_scale(954, 600, 1600, 1200), 0.5);           // height limits
    EXPECT_DOUBLE_EQ(fit_scale(954, 600, 0, 1200), 1.0);

    // A 3 × 2 frame stored row by row, so the value at column c and row r is pixels[r × 3 + c].
    // For example, (2.4, 1.4) rounds to column 2, row 1, which holds 6.
    Frame f;
    f.width = 3;
    f.height = 2;
    f.pixels = {1, 2, 3, 4, 5, 6};
    // The frame covers [−0.5, w − 0.5) on each axis: −0.5 is inside, while 2.5 (width 3), y 1.5
    // (height 2) and −0.51 are outside, and so is NaN. Off-frame points read as value 0.
    const struct {
        double x, y;
        bool on;
        int value;
    } cases[] = {{0, 0, true, 1},       {2.4, 1.4, true, 6},  {-0.5, -0.5, true, 1},
                 {2.5, 0, false, 0},    {0, 1.5, false, 0},   {-0.51, 0, false, 0},
                 {1.49, 0.51, true, 5}, {NAN, 0, false, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(on_frame(f, c.x, c.y), c.on) << c.x << "," << c.y;
        EXPECT_EQ(pixel_value(f, c.x, c.y), c.value) << c.x << "," << c.y;
    }
}

// The tile side is the image's larger side when that fits the driver's limit, and the limit
// otherwise. cols and rows are then ceil(w / tile) and ceil(h / tile): for 6000 × 4000 with limit
// 2048 that is 3 × 2, and with limit 4096 it is 2 × 1. An empty image gets an empty grid.
TEST(ViewerGeometry, TilesOnlyWhereTheDriverNeedsThem) {
    const struct {
        int w, h, max, tile, cols, rows;
    } cases[] = {{1600, 1200, 16384, 1600, 1, 1},
                 {6000, 4000, 8192, 6000, 1, 1},
                 {6000, 4000, 4096, 4096, 2, 1},
                 {6000, 4000, 2048, 2048, 3, 2},
                 {0, 10, 4096, 0, 0, 0}};
    for (const auto& c : cases) {
        const TileGrid g = tile_grid(c.w, c.h, c.max);
        EXPECT_EQ(g.tile, c.tile) << c.w << "x" << c.h << " max " << c.max;
        EXPECT_EQ(g.cols, c.cols);
        EXPECT_EQ(g.rows, c.rows);
    }
}

// Plate 3 is stacked, so stepping from 0 runs 1, 2 and then wraps to 0, never landing on 3.
TEST(ViewerBlink, CyclesThePlatesAndNeverTheStackedOne) {
    Session s;
    s.frames.resize(4);
    s.frames[3].stacked = true;
    int k = 0;
    std::vector<int> shown;
    for (int i = 0; i < 5; ++i) shown.push_back(k = next_blink_frame(s, k));
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 0, 1, 2}));
    EXPECT_EQ(next_blink_frame(s, 3), 1);  // from the stacked plate chosen by hand
    // With the stacked plate as the only one, there is no other plate to show, so the blink stays
    // put.
    Session one;
    one.frames.resize(1);
    one.frames[0].stacked = true;
    EXPECT_EQ(next_blink_frame(one, 0), 0);
}

// A double click returns to 1 from any zoom above 1, even 1.01, and goes to 2.5 from exactly 1.
// Each wheel step multiplies by 1.15 in (2.0 → 2.3) or 0.87 out (2.0 → 1.74), clamped to [1, 8].
// For example, 7.5 × 1.15 = 8.625 becomes 8, and forty steps stay pinned there.
TEST(ViewerZoom, StaysBetweenOneAndEight) {
    EXPECT_EQ(zoom_after_double_click(3.0f), 1.0f);
    EXPECT_EQ(zoom_after_double_click(1.0f), 2.5f);
    EXPECT_EQ(zoom_after_double_click(1.01f), 1.0f);
    EXPECT_FLOAT_EQ(zoom_after_wheel(2.0f, 1), 2.3f);
    EXPECT_FLOAT_EQ(zoom_after_wheel(2.0f, -1), 1.74f);
    EXPECT_EQ(zoom_after_wheel(1.0f, -1), 1.0f);
    EXPECT_EQ(zoom_after_wheel(7.5f, 1), 8.0f);
    float z = 1.0f;
    for (int i = 0; i < 40; ++i) z = zoom_after_wheel(z, 1);
    EXPECT_EQ(z, 8.0f);
}

// Detections 16 px apart on one column. The radius test includes the boundary: the point (100,
// 108) is exactly 8 px from both detections and still hits one, and on that tie the lower index
// wins.
TEST(ViewerClicks, NearestDetectionWithinEightPixels) {
    Frame f;
    Detection a, b;
    a.x = 100;
    a.y = 100;
    b.x = 100;
    b.y = 116;
    f.detections = {a, b};
    EXPECT_EQ(nearest_detection(f, 107.9, 100, 8.0), 0);
    EXPECT_EQ(nearest_detection(f, 108.1, 100, 8.0), -1);
    EXPECT_EQ(nearest_detection(f, 100, 108, 8.0), 0);  // a tie: the first one found
    // Here a is 9 px away and b is 7 px away, so b is the only detection in range.
    EXPECT_EQ(nearest_detection(f, 100, 109, 8.0), 1);
    EXPECT_EQ(nearest_detection(Frame{}, 0, 0, 8.0), -1);
}

// ------------------------------------------------------------------ the sheet

TEST(Sheet, LabelsMarkersAndKnownObjects) {
    // Labels split on " · ", and an empty label still yields one empty part.
    EXPECT_EQ(label_parts("(5157) Hindemith · MB>Middle · V 17.1 · 3\""),
              (std::vector<std::string>{"(5157) Hindemith", "MB>Middle", "V 17.1", "3\""}));
    EXPECT_EQ(label_parts("A1 · local orbit"), (std::vector<std::string>{"A1", "local orbit"}));
    EXPECT_EQ(label_parts(""), (std::vector<std::string>{""}));
    // The marker shows only the first label part; an empty label is shown as "new object?".
    EXPECT_EQ(marker_text("(5157) Hindemith · MB>Middle · V 17.1"), "(5157) Hindemith");
    EXPECT_EQ(marker_text(""), "new object?");

    // Label 0 starts with a1's name, so a1 counts as shown. b2 has no matching label.
    const std::map<int, std::string> labels = {{0, "A1 (simulated) · local orbit · 2\""}, {1, ""}};
    KnownObject a1, b2;
    a1.name = "A1 (simulated)";
    b2.name = "B2 (simulated)";
    b2.number = "12";
    EXPECT_TRUE(shown_as_mover(a1, labels));
    EXPECT_FALSE(shown_as_mover(b2, labels));
    EXPECT_EQ(known_object_name(a1), "A1 (simulated)");
    // When a number is set, the name is prefixed with it in parentheses.
    EXPECT_EQ(known_object_name(b2), "(12) B2 (simulated)");
}

// Fewer than 6 reference stars gives FewStars whatever the residuals, yet the fill still follows
// the residuals (0.9 for 0.1/0.1). Growing residuals step the fill down 0.9, 0.75, 0.4 and finally
// 0.05. NaN residuals with no stars also give 0.05.
TEST(Sheet, PlateQualityVerdicts) {
    const struct {
        int nref;
        double ra, dec;
        Verdict verdict;
        double fill;
    } cases[] = {
        {5, 0.1, 0.1, Verdict::FewStars, 0.9},   {6, 0.1, 0.1, Verdict::Excellent, 0.9},
        {40, 0.2, 0.3, Verdict::Good, 0.75},     {40, 0.5, 0.7, Verdict::Poor, 0.4},
        {40, 1.5, 2.5, Verdict::Poor, 0.05},     {0, NAN, NAN, Verdict::FewStars, 0.05},
    };
    for (const auto& c : cases) {
        Frame f;
        f.plate.nref = c.nref;
        f.plate.rms_ra = c.ra;
        f.plate.rms_dec = c.dec;
        const PlateQuality q = plate_quality(f);
        EXPECT_EQ(q.verdict, c.verdict) << c.nref << " " << c.ra;
        EXPECT_NEAR(q.fill, c.fill, 1e-12) << c.nref << " " << c.ra;
    }
    EXPECT_STREQ(verdict_text(Verdict::FewStars), "few stars");
}

// Six detections give one type letter each. Detection 1 has the same trail as 0 but is not a
// reference match, which gives L. Statuses 3, 1 and 2 give T, S and S, and status 0 with no trail
// gives '?'.
TEST(Sheet, DetectionTypes) {
    Frame f;
    f.detections.resize(6);
    f.detections[0].trail_length = 12;  // matched and a trail: R
    f.detections[1].trail_length = 12;
    f.detection_status = {0, 0, 3, 1, 2, 0};
    // Index 99 lies past the six detections, and the type string below still comes out with all
    // six letters.
    f.plate.matched_detections = {0, 99};
    const std::vector<bool> ref = reference_matches(f);
    std::string types;
    for (size_t i = 0; i < f.detections.size(); ++i) types += detection_type(f, i, ref);
    EXPECT_EQ(types, "RLTSS?");
    // With no statuses at all, every detection falls back to '?'.
    f.detection_status.clear();  // not filled: loose
    EXPECT_EQ(detection_type(f, 3, ref), '?');
}

// ------------------------------------------- a simulated run in the application's session

constexpr double kRate = 0.9;  // arcsec per minute
// Position angle of the simulated mover. The manual object's position_angle must come within 2 of
// it.
constexpr double kPa = 250.0;

// One simulated run serves the whole suite, and every test starts from a fresh copy of its session
// in g_app. Edits made by one test therefore never reach the next.
class ViewerSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Identify clicks start lookups: they go to a closed local port and keep their files
        // in a scratch folder, never to the real services or the user's own folder.
        for (const char* v : {"ORVANE_SKYBOT_HOST", "ORVANE_TAP_HOST", "ORVANE_SESAME_HOST",
                              "ORVANE_VIZIER_MIRRORS", "ORVANE_MPC_HOST"})
            setenv(v, "127.0.0.1:9", 1);
        // Lookups started by identify clicks keep their files in a scratch user folder.
        // TearDownTestSuite sets the shortened service time limit back to 0.
        set_user_dir_for_tests(fixture::scratch("viewer_user").string());
        set_service_time_limit_for_tests(2);
        run_ = std::make_unique<pipeline_fixture::SimRun>(pipeline_fixture::make_mover_run(kRate, kPa));
    }
    static void TearDownTestSuite() {
        run_.reset();
        set_service_time_limit_for_tests(0);
    }

    // Measure clicks need sky positions, so every plate in the copied session must be solved
    // before a test runs.
    void SetUp() override {
        ASSERT_TRUE(run_);
        *g_app.session = pipeline_fixture::session_of(*run_);
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // Clears per-session viewer fields left over from an earlier test and puts clicks into
        // measure mode.
        g_app.viewer.reset_session_fields();
        g_app.viewer.click_mode = ClickMeasure;
        g_app.status.clear();
        for (const Frame& f : g_app.session->frames) ASSERT_TRUE(f.solved);
    }
    // The viewer is reset first, under the lock. The wait for background threads happens after
    // that scope closes, so the lock is not held while waiting.
    void TearDown() override {
        {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            g_app.viewer.reset_session_fields();  // cancels a lookup on its way
        }
        // A lookup's thread must end before the session and the process it reads from do.
        for (int i = 0; i < 6000 && g_app.background_threads.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wait is at most 6000 × 10 ms = 60 s. If a thread is still running after that, this
        // check fails.
        EXPECT_EQ(g_app.background_threads.load(), 0);
        *g_app.session = Session{};
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.viewer.reset_session_fields();
        // Empties the session and viewer state so tests outside this fixture start clean.
        g_app.output_folder.clear();
    }

    // True pixel position of the run's first mover on plate f. at() throws if that plate has no
    // mover.
    const orvane::sim::SourceTruth& mover(int f) const {
        return run_->ds.frames[static_cast<size_t>(f)].movers.at(0);
    }
    static void set_mode(int mode) {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.viewer.click_mode = mode;
    }
    // Returns a copy taken under the lock, so each assertion reads one consistent snapshot of the
    // viewer.
    static ViewerState viewer() {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        return g_app.viewer;
    }

    static std::unique_ptr<pipeline_fixture::SimRun> run_;
};

std::unique_ptr<pipeline_fixture::SimRun> ViewerSession::run_;

// Measure clicks on three plates build one manual object whose motion is the truth's.
TEST_F(ViewerSession, MeasureClicksBuildTheManualObject) {
    Session& s = *g_app.session;
    // Automatic movers take indices 0 to nauto − 1, so the manual object is expected at index
    // nauto.
    const size_t nauto = s.movers.size();
    for (int f = 0; f < 3; ++f) {
        // The click lands 1 px off the truth (0.8, −0.6). The measured x must come within 0.3 of
        // the truth, so the measurement does not simply take the click point.
        ASSERT_EQ(image_click(f, mover(f).x + 0.8, mover(f).y - 0.6), ClickResult::Measured);
        const ViewerState v = viewer();
        EXPECT_TRUE(v.measurement_shown);
        // A measure click turns blinking off, so the measured plate stays on screen.
        EXPECT_FALSE(v.blink);
        EXPECT_EQ(v.measurement_frame, f);
        EXPECT_NEAR(v.measurement.x, mover(f).x, 0.3);
        // Every add reports the same index, nauto, so the three clicks grow one object rather than
        // creating three.
        add_card_measurement_to_manual_object();
        EXPECT_EQ(viewer().manual_mover, static_cast<int>(nauto));
        EXPECT_EQ(status(), "Measurement added to the manual object.");
    }
    // mover_count counts automatic and manual movers together.
    ASSERT_EQ(mover_count(s), nauto + 1);
    const orvane::Mover& m = *mover_at(s, nauto);
    ASSERT_EQ(m.measurements.size(), 3u);
    // Three measurements fit the motion: the rate must be within 5 % and the position angle within
    // 2 of the simulated values.
    EXPECT_NEAR(m.rate, kRate, 0.05 * kRate);
    EXPECT_NEAR(m.position_angle, kPa, 2.0);
    // An index past the last mover gives nullptr rather than throwing.
    EXPECT_EQ(mover_at(s, nauto + 1), nullptr);

    // The sheet's edits land in the session and are read back for the fields.
    engine_set_note(&s, static_cast<int>(nauto), 1, "K");
    // The last argument 1 excludes the measurement; note_override and is_excluded read back by the
    // same mover and measurement indices.
    engine_set_excluded(&s, static_cast<int>(nauto), 2, 1);
    EXPECT_EQ(note_override(s, static_cast<int>(nauto), 1), "K");
    EXPECT_EQ(note_override(s, static_cast<int>(nauto), 0), "");
    EXPECT_TRUE(is_excluded(s, static_cast<int>(nauto), 2));
    EXPECT_FALSE(is_excluded(s, static_cast<int>(nauto), 1));
}

// Automatic movers (from the run) come first in the sheet and in every index; a manual object
// made beside them takes the next index, and edits reach the mover they name.
TEST_F(ViewerSession, AutomaticMoversComeBeforeTheManualObject) {
    // Replaces the run's movers with two hand-built automatic ones, A1 and B2, on the true track.
    Session& s = *g_app.session;
    s.movers.clear();
    orvane::Mover automatic;
    automatic.designation = "A1";
    automatic.rate = kRate;
    automatic.position_angle = kPa;
    for (int f = 0; f < 3; ++f) {
        orvane::Measurement m;
        m.frame = f;
        m.x = mover(f).x;
        m.y = mover(f).y;
        // Sky coordinates come from the plate solution, so this needs the plate to be solved.
        ASSERT_TRUE(engine_pixel_to_sky(&s, f, m.x, m.y, &m.ra, &m.dec));
        m.jd = s.frames[static_cast<size_t>(f)].jd;
        m.mag = 14.5;
        // −1 links the measurement to no detection on the plate.
        automatic.detections.push_back(-1);
        automatic.measurements.push_back(m);
    }
    s.movers = {automatic, automatic};
    s.movers[1].designation = "B2";

    // With two automatic movers, the new manual object takes index 2.
    ASSERT_EQ(image_click(0, mover(0).x, mover(0).y), ClickResult::Measured);
    add_card_measurement_to_manual_object();
    EXPECT_EQ(viewer().manual_mover, 2);
    ASSERT_EQ(mover_count(s), 3u);
    EXPECT_EQ(mover_at(s, 0)->designation, "A1");
    EXPECT_EQ(mover_at(s, 1)->designation, "B2");
    // Index 2 resolves to the element in manual_movers itself, so edits made through mover_at
    // reach the stored object.
    EXPECT_EQ(mover_at(s, 2), &s.manual_movers[0]);

    ViewerState v;
    // The first mover is A1, an automatic one; manual movers are only looked at after the
    // automatic ones.
    init_stack_motion(s, v);  // the first (automatic) mover's motion
    EXPECT_FLOAT_EQ(v.stack_rate, static_cast<float>(kRate));
    EXPECT_FLOAT_EQ(v.stack_pa, static_cast<float>(kPa));

    // Excluding all of B2's measurements drops it from the reports; A1 and the manual one stay.
    const auto lines = [&] {
        // Report kind 2 is the MPC report (see Reports::kNames), and counting its line feeds gives
        // its row count.
        const std::string mpc = engine_report(&s, 2);
        return std::count(mpc.begin(), mpc.end(), '\n');
    };
    const auto before = lines();
    // Each of B2's three measurements costs one report line. A1, which has the same motion, keeps
    // its lines.
    for (int f = 0; f < 3; ++f) engine_set_excluded(&s, 1, f, 1);
    EXPECT_TRUE(is_excluded(s, 1, 2));
    EXPECT_FALSE(is_excluded(s, 0, 2));
    EXPECT_EQ(lines(), before - 3);
}

// Clicks that cannot be served change nothing but the status, which says why.
TEST_F(ViewerSession, ClicksThatCannotBeServedSayWhy) {
    Session& s = *g_app.session;
    // A successful measurement first, so the later failed clicks can be shown to leave its card
    // alone.
    ASSERT_EQ(image_click(0, mover(0).x, mover(0).y), ClickResult::Measured);
    const ViewerState before = viewer();

    // x = −3 is below −0.5, and y = height + 2 is past the last row. Both count as outside the
    // plate.
    EXPECT_EQ(image_click(0, -3.0, 20.0), ClickResult::Outside);
    EXPECT_EQ(status(), "Outside the plate — click on the image.");
    EXPECT_EQ(image_click(0, 20.0, s.frames[0].height + 2.0), ClickResult::Outside);
    EXPECT_TRUE(viewer().measurement_shown);  // the card stays as it was
    EXPECT_EQ(viewer().measurement.x, before.measurement.x);

    // Plate 7 does not exist among the three, which gives the same result as having no plates at
    // all.
    EXPECT_EQ(image_click(7, 10, 10), ClickResult::NoFrames);
    EXPECT_EQ(status(), "No plate to click on.");

    // The status names the plate one-based, so plate index 1 appears as "Plate 2".
    s.frames[1].solved = false;
    EXPECT_EQ(image_click(1, mover(1).x, mover(1).y), ClickResult::Unsolved);
    EXPECT_EQ(status(), "Plate 2 is not solved: it has no sky positions.");
    EXPECT_FALSE(viewer().measurement_shown);  // a failed measure click hides the card
    set_mode(ClickIdentify);
    // In identify mode the unsolved plate also refuses the click and leaves the inspector closed.
    EXPECT_EQ(image_click(1, mover(1).x, mover(1).y), ClickResult::Unsolved);
    EXPECT_FALSE(viewer().inspector_open);

    set_mode(ClickMeasure);
    // Invalid results count as no frames: no click is served and no manual object appears.
    s.results_valid = false;  // no frames
    EXPECT_EQ(image_click(0, 10, 10), ClickResult::NoFrames);
    EXPECT_EQ(mover_count(s), s.movers.size());
    EXPECT_TRUE(s.manual_movers.empty());
    s.results_valid = true;

    // The card's button after a failed click adds nothing.
    add_card_measurement_to_manual_object();
    EXPECT_TRUE(s.manual_movers.empty());
}

TEST_F(ViewerSession, IdentifyClicksInspectTheNearestDetection) {
    const Session& s = *g_app.session;
    set_mode(ClickIdentify);
    // A detection with no other within 20 pixels.
    const Frame& f = s.frames[0];
    // Looks for a detection at least 30 px from every edge with no neighbour within 20 px. Clicks
    // 7.9 px or 8.1 px to its right then stay on the frame and have only this detection within
    // reach.
    int lonely = -1;
    for (size_t i = 0; i < f.detections.size() && lonely < 0; ++i) {
        const Detection& d = f.detections[i];
        if (d.x < 30 || d.y < 30 || d.x > f.width - 30 || d.y > f.height - 30) continue;
        bool alone = true;
        for (size_t j = 0; j < f.detections.size(); ++j)
            if (j != i && std::hypot(f.detections[j].x - d.x, f.detections[j].y - d.y) < 20) alone = false;
        if (alone) lonely = static_cast<int>(i);
    }
    ASSERT_GE(lonely, 0);
    const Detection& d = f.detections[static_cast<size_t>(lonely)];
    // 7.9 px is inside the 8 px radius: the inspector opens at the detection's own centre, not at
    // the click, and blinking stops.
    EXPECT_EQ(image_click(0, d.x + 7.9, d.y), ClickResult::Detection);
    ViewerState v = viewer();
    EXPECT_TRUE(v.inspector_open);
    EXPECT_EQ(v.inspector_x, d.x);
    EXPECT_EQ(v.inspector_y, d.y);
    EXPECT_FALSE(v.blink);
    // 8.1 px is outside the radius: the inspector shows the clicked point and its sky position
    // from the plate solution.
    EXPECT_EQ(image_click(0, d.x + 8.1, d.y), ClickResult::Point);
    v = viewer();
    EXPECT_EQ(v.inspector_x, d.x + 8.1);
    double ra, dec;
    ASSERT_TRUE(engine_pixel_to_sky(g_app.session, 0, d.x + 8.1, d.y, &ra, &dec));
    EXPECT_EQ(v.inspector_ra, ra);
    EXPECT_EQ(v.inspector_dec, dec);
}

// A measurement made on a stacked plate carries the note K; blinking skips that plate.
TEST_F(ViewerSession, StackedPlate) {
    Session& s = *g_app.session;
    // The stacked plate is a copy of plate 0, appended as index 3. That is why the click below
    // uses plate 0's true position.
    Frame stacked = s.frames[0];
    stacked.stacked = true;
    s.frames.push_back(stacked);
    // Stepping on from plate 2 wraps to 0 and skips the stacked plate 3.
    EXPECT_EQ(next_blink_frame(s, 2), 0);
    ASSERT_EQ(image_click(3, mover(0).x, mover(0).y), ClickResult::Measured);
    add_card_measurement_to_manual_object();
    ASSERT_EQ(s.manual_movers.size(), 1u);
    EXPECT_EQ(s.manual_movers[0].measurements.at(0).note, "K");
    EXPECT_EQ(s.manual_movers[0].measurements.at(0).frame, 3);
}

TEST_F(ViewerSession, TrackAndStackMotionAndFailure) {
    Session& s = *g_app.session;
    ViewerState v;
    init_stack_motion(s, v);  // no mover: 1 "/min towards 0
    EXPECT_EQ(v.stack_rate, 1.0f);
    EXPECT_EQ(v.stack_pa, 0.0f);
    orvane::Mover m;
    m.rate = 0.42;
    m.position_angle = 282.5;
    s.manual_movers.push_back(m);
    ViewerState w;
    init_stack_motion(s, w);  // the first mover's motion
    EXPECT_FLOAT_EQ(w.stack_rate, 0.42f);
    EXPECT_FLOAT_EQ(w.stack_pa, 282.5f);
    init_stack_motion(s, v);  // later openings keep the fields
    EXPECT_EQ(v.stack_rate, 1.0f);

    // No solved plate: nothing to stack, and nothing changes.
    for (Frame& f : s.frames) f.solved = false;
    const size_t frames = s.frames.size();
    // −1 means no stack was made. The session keeps its plate count and the viewer stays on plate
    // 0.
    EXPECT_EQ(stack_plates(), -1);
    EXPECT_EQ(status(), "Could not stack the plates: no solved plate.");
    EXPECT_EQ(s.frames.size(), frames);
    EXPECT_EQ(viewer().current_frame, 0);
}

// ------------------------------------------------------------------ the reports

class Reports : public ViewerSession {
protected:
    // Every reports test starts with one manual object of three measurements, so none of the
    // reports is empty.
    void SetUp() override {
        ViewerSession::SetUp();
        for (int f = 0; f < 3; ++f) {
            ASSERT_EQ(image_click(f, mover(f).x, mover(f).y), ClickResult::Measured);
            add_card_measurement_to_manual_object();
        }
        dir_ = fixture::scratch("reports");
    }
    static const char* const kNames[3];
    fs::path dir_;
};
// The order follows engine_report's kinds 0, 1 and 2, which the loops below compare by index.
const char* const Reports::kNames[3] = {"ADESReport.psv", "PhotReport.txt", "MPCReport.txt"};

TEST_F(Reports, SavedByteForByteAndOverwritten) {
    // The folder keeps its trailing slash, and the status repeats it as given.
    const std::string folder = dir_.string() + "/";
    ReportSave r = save_reports_in(folder);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, "Reports saved to " + folder);
    for (int kind = 0; kind < 3; ++kind) {
        const std::string text = engine_report(g_app.session, kind);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(fixture::read(dir_ / kNames[kind]), text) << kNames[kind];
    }
    // An exclusion changes the reports; saving again replaces all three.
    const int k = static_cast<int>(g_app.session->movers.size());
    engine_set_excluded(g_app.session, k, 1, 1);
    r = save_reports_in(folder);
    EXPECT_TRUE(r.ok);
    for (int kind = 0; kind < 3; ++kind)
        EXPECT_EQ(fixture::read(dir_ / kNames[kind]), engine_report(g_app.session, kind)) << kNames[kind];
    // Exactly three files remain: saving again replaces the reports in place and leaves nothing
    // extra beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// A folder that cannot take the files: each report keeps its earlier text and the status
// says what failed and why.
TEST_F(Reports, FailedSavesKeepTheEarlierReports) {
    const std::string folder = dir_.string() + "/";
    // Seeds each report with its own earlier text, so a failed save can be seen to leave every
    // file as it was.
    for (const char* n : kNames) std::ofstream(dir_ / n) << "earlier " << n;
    auto unchanged = [&] {
        for (const char* n : kNames) EXPECT_EQ(fixture::read(dir_ / n), std::string("earlier ") + n);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
    };

    // The missing subfolder fails at the first report in kNames order, and the status carries the
    // system's reason text.
    ReportSave r = save_reports_in((dir_ / "missing").string() + "/");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, "Reports not saved: ADESReport.psv in " + (dir_ / "missing").string() +
                            "/: No such file or directory. Earlier reports are unchanged.");

    if (::geteuid() != 0) {  // the superuser writes into read-only folders regardless
        // Owner read and execute without write. The permissions are restored before any check, so
        // the folder is writable again whatever the outcome.
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        r = save_reports_in(folder);
        fs::permissions(dir_, fs::perms::owner_all);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.status.find("Permission denied"), std::string::npos) << r.status;
        unchanged();
    }

    // A disk that fills up: the file-size limit stops the largest report a byte short.
    size_t largest = 0, largest_size = 0;
    // Strict > keeps the earlier kind when two reports are the same size.
    for (int kind = 0; kind < 3; ++kind) {
        const size_t size = std::string(engine_report(g_app.session, kind)).size();
        if (size > largest_size) {
            largest = static_cast<size_t>(kind);
            largest_size = size;
        }
    }
    // A limit one byte under the largest report lets every smaller report fit and stops only the
    // largest. run_with_file_size_limit hands back whether the run exited and the text the lambda
    // returned.
    const rlim_t full_after = static_cast<rlim_t>(largest_size - 1);
    const fixture::LimitedRun run = fixture::run_with_file_size_limit(full_after, [&] {
        const ReportSave full = save_reports_in(folder);
        return full.ok ? std::string("saved") : full.status;
    });
    EXPECT_TRUE(run.exited);
    // The status names only the report that hit the limit, but unchanged() below shows that the
    // smaller reports, which would have fit, keep their earlier text too.
    EXPECT_EQ(run.text, std::string("Reports not saved: ") + kNames[largest] + " in " + folder +
                            ": File too large. Earlier reports are unchanged.");
    unchanged();
}

// --------------------------------------------------------------- time corrections

TEST(TimeCorrection, AppliesTheCorrectionOnceAndRefusesAnUnreadableImage) {
    const fs::path dir = fixture::scratch("time_correction");
    const fs::path image = dir / "a.fits";
    // A 4 × 4 image of constant value with a start time and an exposure. The second image added
    // below does not exist, so its time cannot be read.
    fixture::write(image, fixture::image(16, 4, 4, std::vector<double>(16, 100.0),
                                         {fixture::card("DATE-OBS", "'2024-03-05T21:10:45.000'"),
                                          fixture::card("EXPTIME", "30.0")}));
    Session* s = g_app.session;
    engine_clear_images(s);
    engine_add_image(s, image.c_str());
    engine_add_image(s, (dir / "missing.fits").c_str());
    const double jd = engine_image_time(s, 0);
    // A time read from the image gives a Julian date above 2400000, which shows it was read at
    // all.
    ASSERT_GT(jd, 2400000.0);
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // Corrections are in seconds: the checks convert the change in days with × 86400.
        g_app.viewer.time_correction[0] = 12.5;
        g_app.viewer.time_correction[1] = 3.0;
    }
    // Applying a correction shifts the time by 12.5 s and then sets the field back to 0. A second
    // apply therefore leaves the time where it is.
    EXPECT_TRUE(apply_time_correction(0));
    EXPECT_NEAR((engine_image_time(s, 0) - jd) * 86400.0, 12.5, 1e-4);
    EXPECT_EQ(status(), "Time changed — reduce again to apply.");
    EXPECT_EQ(g_app.viewer.time_correction[0], 0.0);
    EXPECT_TRUE(apply_time_correction(0));  // a correction of 0 keeps the time
    EXPECT_NEAR((engine_image_time(s, 0) - jd) * 86400.0, 12.5, 1e-4);

    // The unreadable image refuses the correction and keeps its 3.0 s field, so the value is still
    // there to apply later.
    EXPECT_FALSE(apply_time_correction(1));
    EXPECT_EQ(status(), "The time of this image cannot be read — nothing changed.");
    EXPECT_EQ(g_app.viewer.time_correction[1], 3.0);
    // Index 2 is past the two images and is refused.
    EXPECT_FALSE(apply_time_correction(2));
    // Clears the images and the correction fields so the shared g_app does not carry them into
    // other tests.
    engine_clear_images(s);
    g_app.viewer.time_correction = {};
}

TEST(TimeOfDay, TheIsoTimeWithoutItsDate) {
    // Julian day 2460375.5 is a midnight. Adding 21:10:45.4 gives "21:10:45", without the date and
    // without the fraction of a second.
    EXPECT_EQ(time_of_day(2460375.5 + (21 * 3600 + 10 * 60 + 45.4) / 86400.0), "21:10:45");
}

}  // namespace
