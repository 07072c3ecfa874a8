// The application's window-free logic: state machine and worker, routing of
// input files, header hints, the example backup, field-centre texts, error
// texts, the translation table and the look's arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "drop_queue.h"
#include "fits_fixture.h"
#include "i18n.h"
#include "look.h"
#include "session_run.h"

namespace fs = std::filesystem;
using namespace orvane_app;

namespace {

// The printf conversions of a format text, in order ("%d", "%.2f", "%zu", ...).
std::vector<std::string> conversions(const std::string& s) {
    // For each '%' the scan skips flag, width and precision characters, then z or l length
    // letters, then takes one more character. So "%.2f\"" gives "%.2f", "%zu" gives "%zu", "%%"
    // gives "%%", and a '%' at the very end gives nothing.
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        size_t j = i + 1;
        while (j < s.size() && std::string("-+ #0123456789.").find(s[j]) != std::string::npos) ++j;
        while (j < s.size() && (s[j] == 'z' || s[j] == 'l')) ++j;
        if (j < s.size()) out.push_back(s.substr(i, j - i + 1));
        // Jumping to j means the conversion letter is not scanned again; the loop's ++i steps past
        // it.
        i = j;
    }
    return out;
}

// The string literals passed directly to tr( in a source text, unescaped;
// adjacent literals (a text split over lines) are joined.
std::vector<std::string> tr_literals(const std::string& src) {
    std::vector<std::string> out;
    for (size_t p = src.find("tr(\""); p != std::string::npos; p = src.find("tr(\"", p + 1)) {
        // A letter, digit or '_' before "tr(" means a longer name such as str( or my_tr(, which is
        // not a lookup.
        if (p > 0 && (std::isalnum(static_cast<unsigned char>(src[p - 1])) || src[p - 1] == '_'))
            continue;
        std::string text;
        size_t i = p + 3;
        while (i < src.size() && src[i] == '"') {
            for (++i; i < src.size() && src[i] != '"'; ++i) {
                if (src[i] == '\\' && i + 1 < src.size()) {
                    char c = src[++i];
                    text += c == 'n' ? '\n' : c;
                } else {
                    text += src[i];
                }
            }
            // Searching from i + 1 steps over the closing quote to the next character that is not
            // whitespace.
            i = src.find_first_not_of(" \t\r\n", i + 1);
            if (i == std::string::npos) break;
        }
        // Only literals closed by ")" are a lookup key.
        if (i != std::string::npos && src[i] == ')') out.push_back(text);
    }
    return out;
}

// A 4 x 4 FITS image with extra header cards (each written as it stands).
void write_fits(const fs::path& path, const std::vector<std::string>& extra) {
    std::vector<std::string> cards;
    for (const auto& e : extra) cards.push_back(fixture::raw_card(e));
    fixture::write(path, fixture::image(16, 4, 4, std::vector<double>(16, 0.0), cards));
}

void write_text(const fs::path& path, const std::string& text) {
    // Binary mode writes line ends exactly as given. The temporary stream is flushed and closed at
    // the end of the statement, before the file is read.
    std::ofstream(path, std::ios::binary) << text;
}

// Polls busy for at most 2000 × 5 ms = 10 s, then joins, so everything the worker wrote is
// finished before the test reads it.
void wait_idle() {
    for (int i = 0; i < 2000 && g_app.busy.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (g_app.worker.joinable()) g_app.worker.join();
}

// The record is copied under the lock, so the worker cannot change it halfway through a read; at()
// throws on an index past the steps.
StepRecord step(int i) {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    return g_app.steps.at(static_cast<size_t>(i));
}

class AppTest : public ::testing::Test {
protected:
    // go_home runs before each test, so no session left by an earlier test can shape this one.
    void SetUp() override {
        dir_ = fixture::scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        set_user_dir_for_tests(dir_.string());
        set_language("en", false);
        go_home();
        set_status("");
    }
    // The error_code form of remove_all reports a failure instead of throwing out of TearDown.
    void TearDown() override {
        go_home();
        set_language("en", false);
        set_user_dir_for_tests("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

}  // namespace

// ------------------------------------------------------------ sexagesimal

TEST(Sexagesimal, FormatsTenthsWithRoundingAndWrap) {
    // Unsigned values are hours wrapped into the day, and signed ones carry an explicit sign.
    // Rounding to tenths happens before the fields are split, so 359.99999/15 h is 23:59:59.998,
    // which rounds to 24:00:00.0 and wraps to 00. Likewise 12.345678 h is 20.74068 min, which
    // gives 44.44 s. NaN and infinity both print zero.
    struct Case {
        double value;
        bool signed_form;
        const char* text;
    } cases[] = {
        {150.0 / 15, false, "10 00 00.0"},
        {-20.5, true, "-20 30 00.0"},
        {359.99999 / 15, false, "00 00 00.0"},  // rounds up to 24 h
        {-0.00001, true, "+00 00 00.0"},        // rounds to zero: no minus sign
        {12.345678, false, "12 20 44.4"},
        {89.999999, true, "+90 00 00.0"},
        {-1.0, false, "23 00 00.0"},  // negative hours wrap into the day
        {7.0 + 11.0 / 60 + 44.28 / 3600, false, "07 11 44.3"},
        {std::nan(""), true, "+00 00 00.0"},
        {INFINITY, false, "00 00 00.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_sexagesimal(c.value, c.signed_form), c.text) << c.value;
}

// Fields are separated by spaces, and a leading minus applies to every field, even with zero
// degrees ("-00 30 00" is -0.5). A single field is read as a decimal number, and two fields as
// degrees and minutes. Text with no number gives NaN.
TEST(Sexagesimal, ParsesSexagesimalAndDecimalTexts) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"10 00 00", 10.0},   {"-20 30 00", -20.5}, {"-00 30 00", -0.5}, {"150.25", 150.25},
        {"12 30", 12.5},      {"+22 24 16", 22.0 + 24.0 / 60 + 16.0 / 3600},
    };
    for (const auto& c : cases) EXPECT_NEAR(parse_sexagesimal(c.text), c.value, 1e-12) << c.text;
    EXPECT_TRUE(std::isnan(parse_sexagesimal("")));
    EXPECT_TRUE(std::isnan(parse_sexagesimal("north")));
    // The signed form keeps tenths of an arcsecond, so a round trip can be off by at most 0.05″,
    // plus a little room for floating point.
    for (double v : {0.1234, -45.678901, 89.5, -0.25})
        EXPECT_NEAR(parse_sexagesimal(format_sexagesimal(v, true)), v, 0.05 / 3600 + 1e-12);
}

// ---------------------------------------------------------- error texts

TEST(ErrorText, JsonStrReadsTheFirstQuotedValue) {
    // Returns the text after "key":" up to the first quote that is not escaped, undoing \" and \\.
    // An unterminated value runs to the end of the input, and a missing key gives "".
    EXPECT_EQ(json_str(R"({"error":"say \"hi\" \\o/","code":"x"})", "error"), "say \"hi\" \\o/");
    EXPECT_EQ(json_str(R"({"a":1,"code":"no_images"})", "code"), "no_images");
    EXPECT_EQ(json_str(R"({"code": "spaced"})", "code"), "");  // only "key":" is recognised
    EXPECT_EQ(json_str(R"({"error":"unterminated)", "error"), "unterminated");
    EXPECT_EQ(json_str("", "code"), "");
}

TEST(ErrorText, EveryCodeGivesItsText) {
    // A 300-character text with no code, used to check the cut at 160 characters.
    std::string long_doc = R"({"what":")" + std::string(300, 'z') + "\"}";
    struct Case {
        std::string json;
        std::string text;
    } cases[] = {
        {R"({"error":"no images","code":"no_images"})",
         "No images — add at least two exposures of the same field"},
        {R"({"error":"unreadable","code":"image_unreadable","detail":"a.fits"})",
         "Image unreadable: a.fits — use FITS or SBIG files"},
        {R"({"error":"x","code":"catalog_empty"})",
         "Catalog empty or unreadable — check the internet connection or load a Gaia DR3 TSV"},
        {R"({"error":"x","code":"internal","detail":"bad_alloc"})", "Internal error: bad_alloc"},
        {R"({"error":"Something new","code":"novel"})", "Something new"},
        {long_doc, long_doc.substr(0, 160)},
        {"not json at all", "not json at all"},
    };
    // Known codes give a fixed text with any detail filled in; an unknown code gives the error
    // field; text that is not JSON is shown as it is.
    for (const auto& c : cases) EXPECT_EQ(error_message(c.json), c.text) << c.json;
    // 160 characters, not bytes: a multi-byte character is never cut.
    std::string accents;
    // 200 characters in alternating two-byte and one-byte form, 300 bytes in all.
    for (int i = 0; i < 200; ++i) accents += i % 2 == 0 ? "é" : "a";
    std::string shown = error_message(accents);
    EXPECT_EQ(shown, accents.substr(0, 240));  // 80 two-byte + 80 one-byte characters
}

TEST(ErrorText, EnglishPartsAreTranslatedButNotTheDetail) {
    // Only the fixed part of the text is translated; the file name in detail stays as it is.
    set_language("pt", false);
    EXPECT_EQ(error_message(R"({"code":"image_unreadable","detail":"a.fits"})"),
              "Imagem ilegível: a.fits — use arquivos FITS ou SBIG");
    set_language("en", false);
}

// ---------------------------------------------------------- translation

TEST(Translation, TableHasEveryRowOnceWithMatchingFormats) {
    // The exact row count means adding or removing a row must also change this number. Conversions
    // are compared in order, so "%d refs per image · %.2f\" · %.2f s" must give %d, %.2f, %.2f in
    // both languages.
    const auto& table = translation_table();
    EXPECT_EQ(table.size(), 207u);
    std::set<std::string> keys;
    for (const auto& [en, pt] : table) {
        EXPECT_TRUE(keys.insert(en).second) << "twice: " << en;
        ASSERT_NE(pt, nullptr);
        EXPECT_GT(std::string(pt).size(), 0u) << en;
        // Formats must take the same arguments in both languages.
        EXPECT_EQ(conversions(en), conversions(pt)) << en;
    }
}

TEST(Translation, GivenRowsAndLookupRules) {
    // A row may translate to the same text, as "Track & Stack" does; a null key passes through as
    // null; in English the key comes back unchanged.
    set_language("pt", false);
    EXPECT_STREQ(tr("Images"), "Imagens");
    EXPECT_STREQ(tr("Done."), "Pronto.");
    EXPECT_STREQ(tr("Observing log"), "Diário de observação");
    EXPECT_STREQ(tr("%d refs per image · %.2f\" · %.2f s"), "%d refs por imagem · %.2f\" · %.2f s");
    EXPECT_STREQ(tr("  ·  settings"), "  ·  ajustes");
    EXPECT_STREQ(tr("Track & Stack"), "Track & Stack");
    EXPECT_EQ(tr(static_cast<const char*>(nullptr)), nullptr);
    set_language("en", false);
    EXPECT_STREQ(tr("Images"), "Images");
}

// Every literal the application passes through tr, and every English name it
// translates when drawing, has a row.
TEST(Translation, EveryTextTheScreensUseHasARow) {
    // Every .cpp under the app sources is scanned for tr literals, and each one must be a key. The
    // found > 25 check catches a scanner that silently matches nothing. The listed names are
    // looked up at draw time rather than passed as literals, so they are checked by hand.
    std::set<std::string> keys;
    for (const auto& [en, pt] : translation_table()) keys.insert(en);
    int found = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(ORVANE_SOURCE_DIR) / "app")) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream in(entry.path());
        std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const std::string& text : tr_literals(src)) {
            ++found;
            EXPECT_TRUE(keys.count(text)) << entry.path().filename() << ": " << text;
        }
    }
    EXPECT_GT(found, 25);
    for (const char* name : {"Images", "Reference catalog", "Astrometric plate", "Moving objects",
                             "Identification", "Needs attention.", "Done.", "Reducing the plates…",
                             "Default", kExampleDescription, kEmailPlaceholder})
        EXPECT_TRUE(keys.count(name)) << name;
}

// Only lower-case "pt" selects Portuguese; upper case, other words, an empty file or no file at
// all give English. set_language with its default second argument writes the word into lang.txt.
TEST_F(AppTest, LanguageFileSelectsPortugueseOnlyForLowerCasePt) {
    for (auto [word, expect] : {std::pair{"pt\n", "pt"}, {"PT\n", "en"}, {"en\n", "en"}, {"", "en"}}) {
        write_text(dir_ / "lang.txt", word);
        load_language();
        EXPECT_EQ(language(), expect) << word;
    }
    fs::remove(dir_ / "lang.txt");
    load_language();
    EXPECT_EQ(language(), "en");
    set_language("pt");
    std::ifstream in(dir_ / "lang.txt");
    std::string word;
    in >> word;
    EXPECT_EQ(word, "pt");
}

// -------------------------------------------------------------- look

TEST(Look, SpacedCapitals) {
    // Each character, accented ones and the middle dot included, is upper-cased and followed by a
    // single space, so a gap between words becomes three spaces.
    EXPECT_EQ(spaced_caps("Observing log"), "O B S E R V I N G   L O G");
    EXPECT_EQ(spaced_caps("Diário de observação"), "D I Á R I O   D E   O B S E R V A Ç Ã O");
    EXPECT_EQ(spaced_caps("Step 3/5"), "S T E P   3 / 5");
    EXPECT_EQ(spaced_caps("a·b"), "A · B");
    EXPECT_EQ(spaced_caps(""), "");
}

TEST(Look, IconPixels) {
    // 64 × 64 RGBA pixels stored row by row; in at(i, j), i is the column and j the row.
    std::vector<uint8_t> px = icon_pixels();
    ASSERT_EQ(px.size(), 64u * 64u * 4u);
    auto at = [&](int i, int j) {
        const uint8_t* p = &px[(static_cast<size_t>(j) * 64 + static_cast<size_t>(i)) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(0, 0)[3], 0);                                  // outside the rounded square
    EXPECT_EQ(at(32, 32), (std::vector<int>{255, 255, 255, 255}));  // the dot
    EXPECT_EQ(at(14, 14), (std::vector<int>{240, 162, 75, 255}));   // a bracket corner
    EXPECT_EQ(at(32, 50), (std::vector<int>{11, 21, 47, 255}));     // plain background
    EXPECT_EQ(at(26, 35), (std::vector<int>{150, 108, 69, 255}));   // the streak
}

TEST(Look, StarFieldIsSeededAndInside) {
    // The same seed must give the same stars and a different seed different ones; every star must
    // lie inside the given size and inside the radius and alpha ranges.
    auto a = star_field_stars(1000, 500, 7);
    auto b = star_field_stars(1000, 500, 7);
    auto c = star_field_stars(1000, 500, 11);
    ASSERT_EQ(a.size(), 260u);
    EXPECT_NEAR(a[0].x, 493.2122668, 1e-3);
    EXPECT_NEAR(a[0].y, 477.8297690, 1e-3);
    EXPECT_NEAR(a[0].radius, 0.8412022, 1e-5);
    EXPECT_NEAR(a[0].alpha, 0.6032879, 1e-5);
    EXPECT_NE(a[0].x, c[0].x);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].x, b[i].x);
        EXPECT_TRUE(a[i].x >= 0 && a[i].x < 1000 && a[i].y >= 0 && a[i].y < 500);
        EXPECT_TRUE(a[i].radius >= 0.175f && a[i].radius <= 1.375f);
        EXPECT_TRUE(a[i].alpha >= 0.15f && a[i].alpha <= 0.65f);
    }
}

// ------------------------------------------------------------ drops

TEST(Drops, BatchStartsAfterTheQuietTimeOnTheHomeScreenOnly) {
    // Each add restarts the quiet time. take_if_ready gives the whole batch, in the order added,
    // only when the quiet time has passed, the home screen is shown, no browser is open and no job
    // is running. Taking the batch empties the queue.
    DropQueue q;
    for (uint32_t t : {1000u, 1100u, 1200u, 1300u, 1400u}) {
        q.add("f" + std::to_string(t), t);
        // 100 ms after each add is still too soon.
        EXPECT_TRUE(q.take_if_ready(t + 100, true, false, false).empty());
    }
    EXPECT_TRUE(q.take_if_ready(1649, true, false, false).empty());  // 249 ms after the last
    EXPECT_TRUE(q.take_if_ready(5000, false, false, false).empty());  // session screen: waits
    EXPECT_TRUE(q.take_if_ready(5000, true, true, false).empty());    // browser open: waits
    EXPECT_TRUE(q.take_if_ready(5000, true, false, true).empty());    // job running: waits
    auto batch = q.take_if_ready(5000, true, false, false);
    EXPECT_EQ(batch.size(), 5u);  // one session with all five
    EXPECT_EQ(batch.front(), "f1000");
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.take_if_ready(9000, true, false, false).empty());
}

// ------------------------------------------------------- state machine

TEST_F(AppTest, StepsResetToFivePendingRecords) {
    // reset_steps gives five named steps, all pending with no time.
    reset_steps();
    const char* names[] = {"Images", "Reference catalog", "Astrometric plate", "Moving objects",
                           "Identification"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(step(i).name, names[i]);
        EXPECT_EQ(step(i).status, StepPending);
        EXPECT_EQ(step(i).time, "");
    }
    // The time is the whole minutes and seconds since the run started, minutes not
    // wrapped into hours: a run started 62 min 5 s ago (and whatever this machine adds).
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // Moving run_started 62 min 5 s back makes the next step time at least "62:05".
        g_app.run_started -= std::chrono::seconds(62 * 60 + 5);
    }
    set_step(2, StepRunning, "x");
    const std::string t = step(2).time;
    // Five characters: two-digit minutes, a colon, two-digit seconds.
    ASSERT_EQ(t.size(), 5u) << t;
    EXPECT_EQ(t[2], ':') << t;
    const int minutes = std::stoi(t.substr(0, 2)), seconds = std::stoi(t.substr(3, 2));
    EXPECT_LT(seconds, 60) << t;
    EXPECT_GE(minutes * 60 + seconds, 62 * 60 + 5) << t;
    EXPECT_LT(minutes * 60 + seconds, 90 * 60) << t;
    // Index 7 is past the five steps.
    set_step(7, StepDone, "ignored");  // out of range: no effect, no crash
}

TEST_F(AppTest, FailRunPicksTheRunningStepElseTheFirstNotDone) {
    // fail_run fails the running step if there is one, else the first step not done; when every
    // step is done none changes. The status takes the message in all three cases.
    reset_steps();
    set_step(0, StepDone, "a");
    set_step(3, StepRunning, "");
    fail_run("boom");
    EXPECT_EQ(step(3).status, StepFailed);
    EXPECT_EQ(step(3).text, "boom");
    EXPECT_EQ(step(1).status, StepPending);
    reset_steps();
    set_step(0, StepDone, "a");
    fail_run("second");
    EXPECT_EQ(step(1).status, StepFailed);
    EXPECT_EQ(g_app.status, "second");
    reset_steps();
    for (int i = 0; i < 5; ++i) set_step(i, StepDone, "");
    fail_run("late");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(step(i).status, StepDone);
    EXPECT_EQ(g_app.status, "late");
}

TEST_F(AppTest, WorkerTurnsExceptionsIntoAFailedStep) {
    reset_steps();
    // A std::exception becomes "Error: " plus its text on the step fail_run would choose, here
    // step 0. The thrown int is not a std::exception and gives the fixed text on step 1, because
    // step 0 is already done.
    run_async([] { throw std::runtime_error("disk on fire"); });
    wait_idle();
    EXPECT_EQ(step(0).status, StepFailed);
    EXPECT_EQ(step(0).text, "Error: disk on fire");
    EXPECT_FALSE(g_app.busy.load());
    reset_steps();
    set_step(0, StepDone, "");
    run_async([] { throw 42; });
    wait_idle();
    EXPECT_EQ(step(1).text, "Unexpected error in the worker thread.");
}

TEST_F(AppTest, NewJobCancelsAndJoinsThePreviousOne) {
    // The first job spins until cancel is set. saw_cancel being true once the second run_async
    // returns shows it cancelled and joined the first job before starting.
    std::atomic<bool> saw_cancel{false};
    run_async([&] {
        while (!g_app.cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_cancel = true;
    });
    run_async([] {});
    EXPECT_TRUE(saw_cancel.load());
    wait_idle();
}

TEST_F(AppTest, SessionWithoutImagesFailsTheFirstStep) {
    // An empty file list still opens the session screen, then fails at the first step; a retry
    // fails the same way.
    start_with_files({});
    EXPECT_EQ(g_app.screen.load(), ScreenSession);
    wait_idle();
    EXPECT_EQ(step(0).status, StepFailed);
    EXPECT_EQ(step(0).text, "No images — add at least two exposures of the same field");
    retry_run();
    wait_idle();
    EXPECT_EQ(step(0).status, StepFailed);
    go_home();
    EXPECT_EQ(g_app.screen.load(), ScreenHome);
}

TEST_F(AppTest, MissingFieldCentreAsksForIt) {
    // One image carrying only OBJECT: step 0 succeeds with a warning about the count, and step 1
    // asks for the centre and raises the dialog flag. The flag is lowered before and after, so
    // other tests never see it set.
    write_fits(dir_ / "a.fits", {"OBJECT  = 'M1'"});
    g_app.center_dialog_open = false;
    start_with_files({(dir_ / "a.fits").string()});
    wait_idle();
    EXPECT_EQ(step(0).status, StepDone);
    EXPECT_EQ(step(0).text, "1 image(s) — motion needs 3+");
    EXPECT_EQ(step(1).status, StepFailed);
    EXPECT_EQ(step(1).text, "Enter the field centre");
    EXPECT_TRUE(g_app.center_dialog_open.load());
    g_app.center_dialog_open = false;
}

TEST_F(AppTest, GivenCatalogueSkipsTheDownloadAndRunReachesThePlateStep) {
    // A catalogue given with an upper-case .TSV extension is used at once, and its file name
    // becomes step 1's text. The pending step 3 shows the run stops at the first failed step.
    std::vector<std::string> files;
    for (const char* n : {"a.fits", "b.fits", "c.fits"}) {
        write_fits(dir_ / n, {"OBJCTRA = '10 00 00'", "OBJCTDEC= '+20 00 00'"});
        files.push_back((dir_ / n).string());
    }
    write_text(dir_ / "stars.TSV", "");
    files.push_back((dir_ / "stars.TSV").string());
    start_with_files(files);
    wait_idle();
    EXPECT_EQ(step(0).text, "3 images");
    EXPECT_EQ(step(1).status, StepDone);
    EXPECT_EQ(step(1).text, "stars.TSV");
    // An empty catalogue cannot give a plate: the engine's error document is shown.
    EXPECT_EQ(step(2).status, StepFailed);
    EXPECT_FALSE(step(2).text.empty());
    EXPECT_EQ(step(3).status, StepPending);
}

// --------------------------------------------------------------- inputs

TEST_F(AppTest, FilesAreRoutedByLowerCaseExtension) {
    // The .cfg is loaded into the settings, so its 1234 replaces the 1 set just before. .tsv and
    // .txt both set the catalogue, with the last one kept. MPCORB.DAT becomes the orbit file and
    // another .dat the comet file. .fits, .ST8 and a file with no extension are images, kept in
    // order. The orbit and comet paths are cleared by hand at the end.
    write_text(dir_ / "scope.CFG", "focal_length_mm=1234\n");
    set_setting("focal_length_mm", "1");
    reset_inputs();
    for (const char* n : {"scope.CFG", "stars.TSV", "img1.fits", "MPCORB.DAT", "Comet.dat",
                          "img2.ST8", "other.txt", "noext"})
        add_input_file((dir_ / n).string());
    EXPECT_EQ(get_setting("focal_length_mm"), "1234");
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    EXPECT_EQ(g_app.catalog_path, (dir_ / "other.txt").string());  // the last one wins
    EXPECT_EQ(g_app.orbit_path, (dir_ / "MPCORB.DAT").string());
    EXPECT_EQ(g_app.comet_path, (dir_ / "Comet.dat").string());
    std::vector<std::string> images = {(dir_ / "img1.fits").string(), (dir_ / "img2.ST8").string(),
                                       (dir_ / "noext").string()};
    EXPECT_EQ(g_app.images, images);
    EXPECT_EQ(engine_image_count(g_app.session), 3);
    g_app.orbit_path.clear();
    g_app.comet_path.clear();
}

// OBJCTRA and OBJCTDEC texts are copied as they stand and win over CRVAL. CRVAL counts only with
// CTYPE, turning 150° into 10 h. Pixel sizes in µm are divided by 1000 into mm, so 3.76 gives
// 0.00376. A zero value is ignored, and a YPIXSZ without a usable XPIXSZ is dropped as well.
TEST_F(AppTest, HeaderHintsFillTheCentreAndTheOptics) {
    struct Case {
        std::vector<std::string> cards;
        std::string ra, dec, focal, pw, ph;
    } cases[] = {
        {{"OBJCTRA = '07 11 44.28' / centre", "OBJCTDEC= '+22 24 16'", "CRVAL1  = 1.0",
          "CRVAL2  = 2.0"},
         "07 11 44.28", "+22 24 16", "", "", ""},
        {{"CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'", "CRVAL1  =                150.0 / deg",
          "CRVAL2  =                -20.5"},
         "10 00 00.0", "-20 30 00.0", "", "", ""},
        {{"CRVAL1  =                150.0 / deg", "CRVAL2  =                -20.5"},
         "", "", "", "", ""},  // without CTYPE, CRVAL is no sky position
        {{"FOCALLEN=               1000.5 / mm", "XPIXSZ  =                 3.76",
          "YPIXSZ  =                 4.5"},
         "", "", "1000.5", "0.00376", "0.0045"},
        {{"FOCALLEN=                    0", "XPIXSZ  =                    0",
          "YPIXSZ  =                 4.5"},
         "", "", "", "", ""},  // non-positive values are ignored; no XPIXSZ, no YPIXSZ
    };
    for (const auto& c : cases) {
        reset_inputs();
        // Emptied so each case shows only the hints from its own header.
        for (const char* k : {"focal_length_mm", "pixel_width_mm", "pixel_height_mm"})
            set_setting(k, "");
        write_fits(dir_ / "h.fits", c.cards);
        add_input_file((dir_ / "h.fits").string());
        apply_header_hints();
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        EXPECT_EQ(g_app.ra_text, c.ra);
        EXPECT_EQ(g_app.dec_text, c.dec);
        EXPECT_EQ(get_setting("focal_length_mm"), c.focal);
        EXPECT_EQ(get_setting("pixel_width_mm"), c.pw);
        EXPECT_EQ(get_setting("pixel_height_mm"), c.ph);
    }
    // A centre typed by the user is kept.
    reset_inputs();
    write_fits(dir_ / "h.fits", {"OBJCTRA = '01 00 00'", "OBJCTDEC= '+01 00 00'"});
    add_input_file((dir_ / "h.fits").string());
    g_app.ra_text = "05 00 00";
    g_app.dec_text = "+05 00 00";
    // A non-empty centre text survives the hints from the header.
    apply_header_hints();
    EXPECT_EQ(g_app.ra_text, "05 00 00");
}

TEST_F(AppTest, UnreadableHeaderNumberEndsTheRunWithAnError) {
    // FOCALLEN holds a quoted word where a number is expected. The failure reaches step 0 with the
    // same "Error: " prefix the worker gives exceptions.
    write_fits(dir_ / "bad.fits", {"FOCALLEN= 'long'", "OBJCTRA = '01 00 00'", "OBJCTDEC= '+01 00 00'"});
    reset_steps();
    run_async([this] { prepare_files({(dir_ / "bad.fits").string()}); });
    wait_idle();
    EXPECT_EQ(step(0).status, StepFailed);
    EXPECT_EQ(step(0).text.rfind("Error: ", 0), 0u) << step(0).text;
}

TEST_F(AppTest, ExampleSettingsAreBackedUpOnceAndRestored) {
    // example.cfg covers a ';' comment, a section line, spaces or a tab around '=', and an empty
    // item in the ';'-separated image list. The first prepare_example saves the user's settings
    // and applies the example's. A second run leaves that saved copy alone, so go_home restores
    // 1234, not 999, and empties the images.
    fs::path ex = dir_ / "example";
    fs::create_directories(ex);
    write_text(ex / "example.cfg",
               "; the example\n[optics]\nfocal_length_mm = 2000\nmpc_code\t=C95\n"
               "example_images=a.fits;;b.fits\nexample_catalog=cat.tsv\n"
               "example_ra=07 11 44.3\nexample_dec=+22 24 16\n");
    set_setting("focal_length_mm", "1234");
    set_setting("mpc_code", "XXX");
    // Paths are built by plain joining (folder + "a.fits"), so the folder needs its trailing
    // slash.
    std::string folder = ex.string() + "/";
    prepare_example(folder, (ex / "example.cfg").string());
    EXPECT_TRUE(g_app.example_backup_pending.load());
    EXPECT_EQ(get_setting("focal_length_mm"), "2000");
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        EXPECT_EQ(g_app.images, (std::vector<std::string>{folder + "a.fits", folder + "b.fits"}));
        EXPECT_EQ(g_app.catalog_path, folder + "cat.tsv");
        EXPECT_EQ(g_app.ra_text, "07 11 44.3");
        EXPECT_EQ(g_app.dec_text, "+22 24 16");
    }
    // A second example run keeps the first backup.
    set_setting("focal_length_mm", "999");
    prepare_example(folder, (ex / "example.cfg").string());
    go_home();
    EXPECT_FALSE(g_app.example_backup_pending.load());
    EXPECT_EQ(get_setting("focal_length_mm"), "1234");
    EXPECT_EQ(get_setting("mpc_code"), "XXX");
    EXPECT_TRUE(g_app.images.empty());
    set_setting("focal_length_mm", "55");
    restore_example_settings();  // nothing pending: no change
    EXPECT_EQ(get_setting("focal_length_mm"), "55");
}

// Opening one's own files after the example also restores the saved settings.
TEST_F(AppTest, OwnFilesAfterTheExampleRestoreItsSettings) {
    fs::path ex = dir_ / "example";
    fs::create_directories(ex);
    write_text(ex / "example.cfg", "focal_length_mm=2000\n");
    set_setting("focal_length_mm", "1234");
    prepare_example(ex.string() + "/", (ex / "example.cfg").string());
    prepare_files({});
    EXPECT_EQ(get_setting("focal_length_mm"), "1234");
}

// reset_inputs clears per-session state: catalogue, current frame and labels. It keeps the output
// folder, profile, dark frame and zoom. output_dir adds a trailing slash to the folder.
TEST_F(AppTest, ResetInputsKeepsTheSessionIndependentFields) {
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.output_folder = "/out";
        g_app.profile_name = "C11";
        g_app.dark_path = "dark.fits";
        g_app.catalog_path = "cat.tsv";
        g_app.viewer.zoom = 3.0f;
        g_app.viewer.current_frame = 2;
        g_app.labels[0] = "x";
    }
    reset_inputs();
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    EXPECT_EQ(g_app.output_folder, "/out");
    EXPECT_EQ(g_app.profile_name, "C11");
    EXPECT_EQ(g_app.dark_path, "dark.fits");
    EXPECT_EQ(g_app.catalog_path, "");
    EXPECT_EQ(g_app.viewer.zoom, 3.0f);
    EXPECT_EQ(g_app.viewer.current_frame, 0);
    EXPECT_TRUE(g_app.labels.empty());
    EXPECT_EQ(output_dir(), "/out/");
    // g_app is shared across tests, so the fields reset_inputs keeps are put back by hand.
    g_app.output_folder.clear();
    g_app.profile_name = "Default";
    g_app.dark_path.clear();
    g_app.viewer.zoom = 1.0f;
}

TEST_F(AppTest, MissingExampleStaysHome) {
    // The assets directory points at a folder that does not exist, so the example cannot be found.
    set_assets_dir_for_tests((dir_ / "no_assets").string());
    start_example();
    // The redirect is removed right after the call, so the expectations below cannot leave it in
    // place.
    set_assets_dir_for_tests("");
    EXPECT_EQ(g_app.screen.load(), ScreenHome);
    // The status names the full path that was tried, the example/example.cfg file under the assets
    // directory.
    EXPECT_EQ(g_app.status.rfind("Example files not found: ", 0), 0u);
    EXPECT_EQ(g_app.status, "Example files not found: " + (dir_ / "no_assets").string() +
                                "/example/example.cfg");
}
