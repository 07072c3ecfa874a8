// The session runner: its error documents, what a run installs, what a failed run
// hides, and the movers prepared for the reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_engine.h"
#include "session/runner.h"
#include "session/session.h"
#include "scratch.h"
#include "tiny_fits.h"

using namespace orvane;

namespace {

// A file name in the test process's own scratch folder.
std::string temp_path(const std::string& name) {
    // The folder is made once, on first use, and shared by every name asked for.
    static const std::filesystem::path dir = fixture::scratch("runner");
    return (dir / name).string();
}

// A flat 16 x 12 image observed 2024-03-05 21:10:30.5 for 60 s.
std::string flat_image(const std::string& name) {
    const std::string path = temp_path(name);
    // Every pixel is 1200, so the image holds no sources; the start time and exposure length go
    // into the header.
    EXPECT_TRUE(tiny_fits::write(path, 16, 12, std::vector<uint16_t>(16 * 12, 1200),
                                 "2024-03-05T21:10:30.5", 60.0));
    return path;
}

// A Gaia-like catalogue with the given red magnitudes near RA 187.5, Dec -0.5.
std::string catalogue(const std::string& name, const std::vector<double>& mags) {
    // Three comment lines, a column header, a units line and a dashes line come before the data
    // rows.
    std::string text =
        "#\n#   VizieR Astronomical Server vizier.cds.unistra.fr\n#\n"
        "RAJ2000\tDEJ2000\tpmRA\tpmDE\tGmag\tBPmag\tRPmag\tRUWE\n"
        "deg\tdeg\tmas/yr\tmas/yr\tmag\tmag\tmag\t\n"
        "-----\t-----\t-----\t-----\t-----\t-----\t-----\t-----\n";
    for (size_t i = 0; i < mags.size(); ++i) {
        char row[160];
        // Stars step 0.001 deg in RA from 187.5 at Dec -0.5. The given magnitude goes in the RP
        // column, with G 0.3 and BP 0.7 fainter.
        std::snprintf(row, sizeof row, "%.6f\t%.6f\t0\t0\t%.2f\t%.2f\t%.2f\t1.0\n",
                      187.5 + 0.001 * static_cast<double>(i), -0.5, mags[i] + 0.3, mags[i] + 0.7,
                      mags[i]);
        text += row;
    }
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The exact document a run leaves when there are no images.
const char* kNoImages =
    "{\"error\":\"No images \xE2\x80\x94 add at least two exposures of the same field\","
    "\"code\":\"no_images\"}";

const char* kCatalogEmpty =
    "{\"error\":\"Catalog empty or unreadable \xE2\x80\x94 check the internet connection or load "
    "a Gaia DR3 TSV\",\"code\":\"catalog_empty\"}";

// Each test starts from a fresh engine session, which is destroyed afterwards.
class Runner : public testing::Test {
protected:
    void SetUp() override { s = engine_create(); }
    void TearDown() override { engine_destroy(s); }
    Session* s = nullptr;
};

// The reduction stand-ins of the runner's seam: a stage that fails the way a fault deep in a
// run would.
RunResult throws_standard(std::vector<Image>, const RefCatalog&, double, double, const Session&,
                          bool) {
    // The quote and newline in the message test escaping in both the error text and the detail.
    throw std::runtime_error("bad \"value\"\n");
}

RunResult throws_other(std::vector<Image>, const RefCatalog&, double, double, const Session&,
                       bool) {
    // Not derived from std::exception, so the run leaves an empty document.
    throw 42;
}

// A failed run: -1, exactly this document in the JSON buffer, and no results.
struct FailedRun {
    const char* name;
    // Adds the inputs to the session; returns the catalogue path and fills the document.
    std::string (*prepare)(Session* s, std::string& document);
    // The reduction stage handed to run_session: reduce_run for real runs, a throwing stage for
    // the fault cases.
    ReduceStage reduce;
};

const FailedRun kFailedRuns[] = {
    {"empty image list",
     [](Session*, std::string& doc) {
         // The catalogue is valid, so the failure comes only from the missing images.
         doc = kNoImages;
         return catalogue("cat3.tsv", {12, 13, 14});
     },
     reduce_run},
    {"second image unreadable, its name escaped",
     [](Session* s, std::string& doc) {
         const std::string good = flat_image("good.fits");
         // The missing file's name holds quotes and a backslash; the document escapes each with a
         // backslash, in both the message and the detail.
         const std::string bad = temp_path("missing \"2\" \\ x.fits");
         engine_add_image(s, good.c_str());
         // A readable first image does not save the run.
         engine_add_image(s, bad.c_str());
         const std::string escaped = temp_path("missing \\\"2\\\" \\\\ x.fits");
         doc = "{\"error\":\"Image unreadable: " + escaped +
               " \xE2\x80\x94 use FITS or SBIG files\",\"code\":\"image_unreadable\",\"detail\":\"" +
               escaped + "\"}";
         return catalogue("cat3.tsv", {12, 13, 14});
     },
     reduce_run},
    {"dark frame gone after it was chosen: the first image cannot be loaded",
     [](Session* s, std::string& doc) {
         const std::string a = flat_image("a.fits");
         const std::string dark = flat_image("dark.fits");
         engine_add_image(s, a.c_str());
         EXPECT_EQ(engine_set_dark(s, dark.c_str()), 1);
         // Removing the chosen dark makes loading the first image fail, and the failure is
         // reported under that image's name.
         std::filesystem::remove(dark);
         doc = "{\"error\":\"Image unreadable: " + a +
               " \xE2\x80\x94 use FITS or SBIG files\",\"code\":\"image_unreadable\",\"detail\":\"" +
               a + "\"}";
         return catalogue("cat3.tsv", {12, 13, 14});
     },
     reduce_run},
    {"two catalogue stars",
     [](Session* s, std::string& doc) {
         engine_add_image(s, flat_image("a.fits").c_str());
         doc = kCatalogEmpty;
         // Two stars are too few and give catalog_empty; three are enough in the next test.
         return catalogue("cat2.tsv", {12, 13});
     },
     reduce_run},
    {"no catalogue file",
     [](Session* s, std::string& doc) {
         engine_add_image(s, flat_image("a.fits").c_str());
         doc = kCatalogEmpty;
         // A missing file gives the same code as too few stars.
         return temp_path("no such catalogue.tsv");
     },
     reduce_run},
    {"standard exception inside the run",
     [](Session* s, std::string& doc) {
         engine_add_image(s, flat_image("a.fits").c_str());
         doc = "{\"error\":\"Internal error: bad \\\"value\\\"\\n\",\"code\":\"internal\","
               "\"detail\":\"bad \\\"value\\\"\\n\"}";
         return catalogue("cat3.tsv", {12, 13, 14});
     },
     throws_standard},
    {"other exception inside the run: no document",
     [](Session* s, std::string& doc) {
         engine_add_image(s, flat_image("a.fits").c_str());
         doc = "";
         return catalogue("cat3.tsv", {12, 13, 14});
     },
     throws_other},
};

TEST_F(Runner, EveryFailureLeavesItsDocumentAndNoResults) {
    for (const FailedRun& c : kFailedRuns) {
        SCOPED_TRACE(c.name);
        // A new session for each case keeps the images and documents of one case out of the next.
        engine_destroy(s);
        s = engine_create();
        std::string expected;
        const std::string cat = c.prepare(s, expected);
        // The reduction stage is the last argument, so the throwing stages meet the same failure
        // handling a real fault would.
        EXPECT_EQ(run_session(*s, cat.c_str(), "187.5", "-0.5", "A1", c.reduce), -1);
        EXPECT_EQ(std::string(engine_last_json(s)), expected);
        EXPECT_FALSE(s->results_valid);
        // Neither valid results nor frames remain after any failure.
        EXPECT_EQ(engine_frame_count(s), 0);
    }
    // Through the interface function itself.
    engine_destroy(s);
    s = engine_create();
    // Sexagesimal coordinates and an empty catalogue path; missing images are reported before any
    // catalogue is read.
    EXPECT_EQ(engine_run(s, "", "12 30 0", "-0 30 0", ""), -1);
    EXPECT_STREQ(engine_last_json(s), kNoImages);
    EXPECT_EQ(std::strlen(engine_last_json(s)), 89u);
}

TEST_F(Runner, ThreeCatalogueStarsAreEnough) {
    const std::string a = flat_image("a.fits"), b = flat_image("b.fits");
    engine_add_image(s, a.c_str());
    engine_add_image(s, b.c_str());
    // Three stars meet the run's minimum, and flat images give no movers.
    EXPECT_EQ(engine_run(s, catalogue("cat3b.tsv", {12, 13, 14}).c_str(), "187.5", "-0.5", "X"), 0);
    EXPECT_TRUE(s->results_valid);
    EXPECT_EQ(engine_frame_count(s), 2);
    const std::string doc = engine_last_json(s);
    // Mid-exposure 21:11:00.5 is JD 2460375.3826447.
    EXPECT_EQ(doc.rfind("{\"catalog\":3,\"frames\":[{\"name\":\"a.fits\",\"time\":\"2024-03-05T21:11:"
                        "00\",\"jd\":2460375.383,",
                        0),
              0u)
        << doc;
    EXPECT_NE(doc.find("\"w\":16,\"h\":12,\"stacked\":false"), std::string::npos);
    EXPECT_TRUE(doc.ends_with("],\"movers\":[]}")) << doc;
}

TEST_F(Runner, ImagesWithoutADateRunWithoutATime) {
    // A star moving 3.6"/yr north: carried to the images' epoch when they have one, left at
    // the catalogue's epoch (2000.0) when no image has a date, rather than 2000 years back.
    std::string rows = "RAJ2000\tDEJ2000\tpmRA\tpmDE\tRPmag\n-\t-\t-\t-\t-\n-\t-\t-\t-\t-\n";
    for (int i = 0; i < 3; ++i)
        rows += std::to_string(187.5 + 0.001 * i) + "\t-0.500000\t0\t3600\t" +
                std::to_string(12 + i) + "\n";
    const std::string cat = temp_path("moving.tsv");
    std::ofstream(cat, std::ios::binary) << rows;
    for (const bool dated : {true, false}) {
        SCOPED_TRACE(dated);
        // Cleared between passes so that each run sees only one image.
        engine_clear_images(s);
        const std::string a = temp_path(dated ? "dated.fits" : "undated.fits");
        ASSERT_TRUE(tiny_fits::write(a, 16, 12, std::vector<uint16_t>(16 * 12, 1200),
                                     dated ? "2024-03-05T21:10:30.5" : "", 60.0));
        engine_add_image(s, a.c_str());
        ASSERT_EQ(engine_run(s, cat.c_str(), "187.5", "-0.5", ""), 0);
        ASSERT_EQ(s->catalog.size(), 3u);
        // The Dec shift in arcseconds from the catalogue's -0.5.
        const double moved = (s->catalog.dec[0] + 0.5) * 3600.0;
        const std::string doc = engine_last_json(s);
        if (dated) {
            // About 24.18 years from 2000.0 to the image date, so the shift is 3.6 * 24.18 =
            // 87.0".
            EXPECT_NEAR(moved, 3.6 * 24.18, 0.05);
            EXPECT_NE(doc.find("\"time\":\"2024-03-05T21:11:00\""), std::string::npos) << doc;
        } else {
            // Exactly zero: the star stays at the catalogue's epoch.
            EXPECT_EQ(moved, 0.0);
            EXPECT_NE(doc.find("\"time\":\"\",\"jd\":null,"), std::string::npos) << doc;
            ASSERT_GE(s->log.size(), 2u);
            EXPECT_EQ(s->log[0].rfind("catalogue: no image has an observation time", 0), 0u);
            EXPECT_EQ(s->log[1].rfind("image 1: no observation time in the header", 0), 0u);
        }
    }
}

TEST_F(Runner, NothingOfASuccessfulRunIsReachableAfterClearingTheImages) {
    engine_add_image(s, flat_image("a.fits").c_str());
    ASSERT_EQ(engine_run(s, catalogue("cat3.tsv", {12, 13, 14}).c_str(), "187.5", "-0.5", "A1"), 0);
    ASSERT_EQ(engine_frame_count(s), 1);
    const std::string doc = engine_last_json(s);

    engine_clear_images(s);
    EXPECT_EQ(engine_image_count(s), 0);
    EXPECT_EQ(engine_frame_count(s), 0);
    int w = -1, h = -1;
    // After clearing, the size query returns 0 and leaves w and h untouched.
    EXPECT_EQ(engine_frame_size(s, 0, &w, &h), 0);
    EXPECT_EQ(w, -1);
    std::vector<unsigned char> rgba(16 * 12 * 4, 7);
    engine_frame_rgba(s, 0, rgba.data());
    // Index 3 is the first pixel's alpha; 7 means nothing was written.
    EXPECT_EQ(rgba[3], 7);
    EXPECT_STREQ(engine_detections_json(s, 0), "[]");
    EXPECT_STREQ(engine_report(s, 0), "");
    // engine_report gives empty text for each index tried.
    EXPECT_STREQ(engine_report(s, 2), "");
    // The document stays in the buffer (it is not gated), and edits do not rebuild it.
    engine_set_designation(s, 0, "X");
    EXPECT_EQ(std::string(engine_last_json(s)), doc);
}

TEST_F(Runner, BrightLimitKeepsAStarOfExactlyThatMagnitude) {
    const std::string a = flat_image("a.fits");
    engine_add_image(s, a.c_str());
    engine_set_setting(s, "catalog_bright_mag", "10");
    engine_set_setting(s, "catalog_faint_mag", "18");
    // With a bright limit of 10 and a faint limit of 18, 9.99 is brighter and dropped, while 10.0
    // equals the limit and stays, leaving three stars.
    ASSERT_EQ(engine_run(s, catalogue("bright.tsv", {9.99, 10.0, 12, 13}).c_str(), "187.5", "-0.5",
                         ""),
              0);
    EXPECT_EQ(std::string(engine_last_json(s)).rfind("{\"catalog\":3,", 0), 0u);
    // The catalogue magnitudes are the RP column's values.
    EXPECT_EQ(s->catalog.mag, (std::vector<double>{10.0, 12.0, 13.0}));
    EXPECT_EQ(s->catalog.color.size(), 3u);
    // color is filled for each kept star, while err stays empty.
    EXPECT_TRUE(s->catalog.err.empty());
}

TEST_F(Runner, NothingOfASuccessfulRunIsReachableAfterAFailedRun) {
    const std::string a = flat_image("a.fits"), b = flat_image("b.fits");
    engine_add_image(s, a.c_str());
    engine_add_image(s, b.c_str());
    const std::string cat = catalogue("cat4.tsv", {12, 13, 14, 15});
    ASSERT_EQ(engine_run(s, cat.c_str(), "187.5", "-0.5", "A1"), 0);
    int w = 0, h = 0;
    // With two images frame 1 is in range, so the call returns 1 and sets the image size.
    ASSERT_EQ(engine_frame_size(s, 1, &w, &h), 1);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 12);
    std::vector<unsigned char> rgba(static_cast<size_t>(w * h * 4), 7);
    engine_frame_rgba(s, 0, rgba.data());
    // An alpha of 255 shows that the preview was written.
    EXPECT_EQ(rgba[3], 255);
    EXPECT_EQ(std::string(engine_detections_json(s, 0)).front(), '[');
    // Index 2 is past the two frames.
    EXPECT_STREQ(engine_detections_json(s, 2), "[]");

    // A manual mover from the earlier state, to see that it goes with the next run.
    s->manual_movers.push_back(Mover{});
    engine_set_note(s, 0, 0, "note");

    // This file was never written, so the next run fails as image_unreadable.
    engine_add_image(s, temp_path("gone.fits").c_str());
    ASSERT_EQ(engine_run(s, cat.c_str(), "187.5", "-0.5", "A1"), -1);
    EXPECT_EQ(engine_frame_count(s), 0);
    EXPECT_EQ(engine_frame_size(s, 0, &w, &h), 0);
    EXPECT_STREQ(engine_detections_json(s, 0), "[]");
    std::fill(rgba.begin(), rgba.end(), 7);
    engine_frame_rgba(s, 0, rgba.data());
    EXPECT_EQ(rgba[3], 7);
    // A failed run clears the manual movers and note overrides along with the frames.
    EXPECT_TRUE(s->manual_movers.empty());
    EXPECT_TRUE(s->note_overrides.empty());
    // Edits do not bring the earlier results document back.
    const std::string err = engine_last_json(s);
    EXPECT_NE(err.find("\"code\":\"image_unreadable\""), std::string::npos);
    engine_set_designation(s, 0, "X");
    engine_set_excluded(s, 0, 0, 1);
    // The buffer still holds the error document after both edits.
    EXPECT_EQ(std::string(engine_last_json(s)), err);

    engine_clear_images(s);
    // With the images cleared the run reports no_images, replacing the image_unreadable document.
    EXPECT_EQ(engine_run(s, cat.c_str(), "187.5", "-0.5", "A1"), -1);
    EXPECT_STREQ(engine_last_json(s), kNoImages);
}

// Overload for the report tests that sets only the frame, time and note.
Measurement meas(int frame, double jd, const std::string& note) {
    Measurement m;
    m.frame = frame;
    m.jd = jd;
    m.note = note;
    return m;
}

TEST(ReportMovers, ExclusionsAndNoteOverrides) {
    Session s;
    Mover a;  // automatic 0: frame 1 excluded, note of frame 2 replaced
    a.detections = {3, 4, 5};
    a.designation = "A";
    a.measurements = {meas(0, 1.0, ""), meas(1, 2.0, "K"), meas(2, 3.0, "")};
    Mover b;  // automatic 1: everything excluded
    b.measurements = {meas(0, 1.0, ""), meas(1, 2.0, "")};
    Mover c;  // manual (combined index 2): untouched
    c.designation = "C";
    c.measurements = {meas(1, 2.0, "K")};
    s.movers = {a, b};
    s.manual_movers = {c};
    // Keys are (combined mover index, frame). A false entry leaves frame 0 reported.
    s.exclusions[{0, 1}] = true;
    s.exclusions[{0, 0}] = false;
    s.exclusions[{1, 0}] = true;
    s.exclusions[{1, 1}] = true;
    // {0,2} means a's frame-2 measurement, and {1,0} goes with mover b. c has no measurement in
    // frame 0, so the {2,0} override is never applied.
    s.note_overrides[{0, 2}] = "override";
    s.note_overrides[{1, 0}] = "lost";
    s.note_overrides[{2, 0}] = "other frame";

    // A mover with no measurement left is dropped, so b disappears and c moves to position 1.
    const std::vector<ReportMover> r = gather_report_movers(s);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].designation, "A");
    // Detection indices are carried over unchanged even though one measurement is dropped.
    EXPECT_EQ(r[0].detections, (std::vector<int32_t>{3, 4, 5}));
    ASSERT_EQ(r[0].measurements.size(), 2u);
    EXPECT_EQ(r[0].measurements[0].frame, 0);
    EXPECT_EQ(r[0].measurements[1].frame, 2);
    EXPECT_EQ(r[0].measurements[1].note, "override");
    EXPECT_EQ(r[1].designation, "C");
    ASSERT_EQ(r[1].measurements.size(), 1u);
    EXPECT_EQ(r[1].measurements[0].note, "K");
    // Gives each combined mover's position among the reported movers, or -1 for a dropped one.
    EXPECT_EQ(report_indices(s), (std::vector<long>{0, -1, 1}));
    // The session itself is not changed.
    EXPECT_EQ(s.movers[0].measurements.size(), 3u);
}

}  // namespace
