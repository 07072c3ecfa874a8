// The online services against the local HTTPS server (tests/net/mirror_server.py), which
// answers as SkyBoT, Sesame, VizieR, SIMBAD and the MPC do, or fails in the ways the network
// fails: an HTML page, a truncated answer, no answer within the time limit, a refused
// connection, a redirect to plain HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "i18n.h"
#include "inspector.h"
#include "net/local_server.h"
#include "online_services.h"
#include "scratch.h"
#include "seams.h"
#include "session/session.h"
#include "submission.h"

using namespace orvane_app;
using namespace local_server;

namespace {

// The recorded answers. The parsing tests read them directly, and the network tests compare what
// the server returns, such as the MPC reply, against them.
const std::string kAnswers = std::string(ORVANE_SOURCE_DIR) + "/tests/net/answers/";
const std::string kExample = std::string(ORVANE_BINARY_DIR) + "/bin/assets/example/";

// read_all comes from the local server helpers brought in with the local_server namespace.
std::string answer(const std::string& name) { return read_all(kAnswers + name); }

// Every service host pointed at one behaviour of the local server ("closed": a port where
// nothing listens).
void point_services_at(const std::string& mode) {
    // "closed" bypasses the server and points at closed_port(), so the connection is refused
    // rather than answered badly. Every other mode is a host of the running server.
    const std::string host = mode == "closed" ? "127.0.0.1:" + std::to_string(closed_port())
                                              : Server::get().host(mode);
    // All five variables are overwritten together. This way no service keeps a host left over from
    // an earlier mode, and the VizieR mirror list becomes that single host.
    for (const char* v : {"ORVANE_SKYBOT_HOST", "ORVANE_TAP_HOST", "ORVANE_SESAME_HOST",
                          "ORVANE_VIZIER_MIRRORS", "ORVANE_MPC_HOST"})
        setenv(v, host.c_str(), 1);
}

// Gives each test its own scratch user folder, a short service time limit and English texts, and
// checks afterwards that no temporary HTTP file was left behind.
class Online : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts the shared server before any host is asked of it; the later get() calls return
        // the same instance.
        Server::get();
        // The folder is named after the current test and ends in "/", because other code appends
        // plain file names, as in dir_ + "ADESReport.psv".
        dir_ = fixture::scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()).string() + "/";
        set_user_dir_for_tests(dir_);
        // Keeps the "slow" mode within the test's time: a server that answers too late counts as
        // no answer.
        set_service_time_limit_for_tests(2);
        set_language("en", false);
    }
    void TearDown() override {
        // Restores 0, which means the services' own limits, so the next test does not inherit the
        // short limit.
        set_service_time_limit_for_tests(0);
        // A file whose name starts with "http_" is a temporary that some request, whether
        // answered, failed or cancelled, did not remove.
        for (const auto& e : fs::directory_iterator(dir_))
            EXPECT_NE(e.path().filename().string().rfind("http_", 0), 0u) << "left behind: " << e.path();
    }
    std::string dir_;
};

// Waits (without assuming a speed) until the background lookups have ended.
void wait_for_background() {
    // At most 6000 polls of 10 ms, about a minute. A slow machine still finishes, while a thread
    // that never ends fails the assertion instead of hanging the run.
    for (int i = 0; i < 6000 && g_app.background_threads.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(g_app.background_threads.load(), 0);
}

}  // namespace

// ------------------------------------------------------------------ answers

TEST(OnlineAnswers, SkybotTextAnswerMatchesTheRecordedCoordinates) {
    const std::vector<KnownObject> list = parse_skybot_answer(answer("skybot.txt"));
    // The line with V "n/a" and the line cut short are dropped; the rest nearest first.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "G!kun||'homdima");  // a name holding "|" stays whole
    EXPECT_EQ(list[0].number, "229762");
    EXPECT_EQ(list[0].cls, "KBO>Detached");
    EXPECT_NEAR(list[0].vmag, 19.6, 1e-9);
    // The separation is in arcseconds; the mover label later shows it rounded, as 72".
    EXPECT_NEAR(list[0].separation, 71.942, 1e-9);
    // The same object's J2000 position in degrees as SkyBoT's VOTable gives it.
    EXPECT_NEAR(list[0].ra, 81.303190599627357, 2e-6);
    EXPECT_NEAR(list[0].dec, 4.4903001723284355, 2e-6);
    EXPECT_EQ(list[1].name, "2014 UP224");
    EXPECT_EQ(list[2].name, "2019 RB21");
    EXPECT_EQ(list[2].number, "");  // "-": no number
    EXPECT_NEAR(list[2].dec, 4.6328239647393916, 2e-6);

    // An answer with no object lines gives an empty list, not an error.
    EXPECT_TRUE(parse_skybot_answer(answer("skybot_empty.txt")).empty());
}

TEST(OnlineAnswers, TablesAndErrorPages) {
    const auto vsx = parse_vizier_rows(answer("vsx.tsv"));
    ASSERT_EQ(vsx.size(), 2u);
    EXPECT_EQ(vsx[0][0], "V1229 Ori");
    EXPECT_EQ(vsx[0][1], "INSA");
    // A missing field comes back as an empty string, so every row keeps its width.
    EXPECT_EQ(vsx[1][1], "");
    EXPECT_TRUE(parse_vizier_rows(answer("vizier_empty.tsv")).empty());

    const auto simbad = parse_csv_rows(answer("simbad.csv"), "main_id");
    ASSERT_EQ(simbad.size(), 2u);
    // Spaces inside a value, as in "M  42", are kept, not collapsed.
    EXPECT_EQ(simbad[0], (TextRow{"M  42", "HII", "1.2345678"}));
    // Quotes inside a field survive in the parsed text.
    EXPECT_EQ(simbad[1][0], "NAME Orion \"Trapezium\" Cluster");

    double ra = 0, dec = 0;
    // A known name yields its position in degrees; an unknown one makes the parser return false.
    EXPECT_TRUE(parse_sesame_answer(answer("sesame.txt"), ra, dec));
    EXPECT_DOUBLE_EQ(ra, 83.82208);
    EXPECT_DOUBLE_EQ(dec, -5.39111);
    EXPECT_FALSE(parse_sesame_answer(answer("sesame_unknown.txt"), ra, dec));

    // A page served with a success status is no table and no object.
    const std::string html = "<!DOCTYPE html>\n<html>\n<head><title>Maintenance</title></head>\n"
                             "<body>\n<p>Please try again | later.</p>\n</body>\n</html>\n";
    // The "|" in the page gives a pipe-splitting parser fields to find; each of the four parsers
    // must still return nothing.
    EXPECT_TRUE(parse_vizier_rows(html).empty());
    EXPECT_TRUE(parse_csv_rows(html, "main_id").empty());
    EXPECT_TRUE(parse_skybot_answer(html).empty());
    EXPECT_FALSE(parse_sesame_answer(html, ra, dec));
}

TEST(OnlineAnswers, RequestsEncodeWhatTheUserTyped) {
    // Worked example: the epoch is printed with six decimals, the radius 0.1 with five, and the
    // observer code is percent-encoded. "X05&-x=1" becomes "X05%26%2Dx%3D1", so it cannot add
    // parameters of its own.
    const std::string sky = skybot_url(2460000.5, 81.2833, -4.5, 0.1, "X05&-x=1");
    EXPECT_NE(sky.find("-ep=2460000.500000&-ra=81.283300&-dec=-4.500000&-rd=0.10000&-mime=text"),
              std::string::npos) << sky;
    EXPECT_NE(sky.find("-observer=X05%26%2Dx%3D1&"), std::string::npos) << sky;
    // An empty or unusable observer code falls back to "500"; a valid code such as "J95" passes
    // unchanged.
    EXPECT_EQ(skybot_observer(""), "500");
    EXPECT_EQ(skybot_observer("XXX"), "500");
    EXPECT_EQ(skybot_observer("J95"), "J95");
    // sesame_urls gives one URL per host; each carries the name with spaces as %20 and &, <, >
    // encoded.
    for (const std::string& url : sesame_urls("NGC 2264 & <x>"))
        EXPECT_NE(url.find("?NGC%202264%20%26%20%3Cx%3E"), std::string::npos) << url;
    // A positive declination gets an explicit sign, encoded as %2B, while a negative one keeps a
    // literal "-". The radius 8.0 is printed with one decimal.
    EXPECT_NE(vizier_cone_url("B/vsx/vsx", "Name,Type", 10.0, 5.0, 8.0).find("-c=10.000000%20%2B5.000000&-c.rs=8.0"),
              std::string::npos);
    EXPECT_NE(vizier_cone_url("B/vsx/vsx", "Name,Type", 10.0, -5.0, 8.0).find("-c=10.000000%20-5.000000&"),
              std::string::npos);
    const std::string tap = simbad_near_url(83.8, -5.4);
    EXPECT_EQ(tap.find(' '), std::string::npos);
    // The query has no raw spaces, asks for at most two rows, and even the underscore is encoded,
    // as %5F.
    EXPECT_NE(tap.find("FORMAT=csv&QUERY=SELECT%20TOP%202%20main%5Fid"), std::string::npos) << tap;
}

TEST(OnlineAnswers, WhatTheInspectorShows) {
    KnownObject numbered{"229762", "G!kun||'homdima", "KBO>Detached", 0, 0, 19.6, 3};
    KnownObject unnumbered{"", "2019 RB21", "MB>Middle", 0, 0, 22.1, 4};
    const TextRow variable{"V1229 Ori", "INSA", "12.3", "13.5", ""};
    const TextRow star{"1.2", "12.3456", "0.8123", "2.3"};
    const TextRow object{"M  42", "HII", "1.2"};
    struct Case {
        InspectionAnswers a;
        std::string title, subtitle;
        std::vector<std::string> sources;
    };
    // Sets all four answered flags. A case with empty lists then means "asked, nothing found", as
    // opposed to InspectionAnswers{}, which means no service answered.
    auto answered = [](InspectionAnswers a) {
        a.skybot_answered = a.vsx_answered = a.gaia_answered = a.simbad_answered = true;
        return a;
    };
    // The cases pin the title rule: an asteroid wins over everything, and a variable star or
    // SIMBAD object wins over a Gaia star. Rows always follow the order SkyBoT, VSX, SIMBAD, Gaia,
    // listing only sources with a hit.
    const std::vector<Case> cases = {
        {answered({true, {numbered}, true, {variable}, true, {star}, true, {object}}),
         "(229762) G!kun||'homdima", "Asteroid · KBO>Detached", {"SkyBoT", "VSX", "SIMBAD", "Gaia DR3"}},
        {answered({true, {unnumbered}, true, {}, true, {}, true, {}}), "2019 RB21", "Asteroid · MB>Middle", {"SkyBoT"}},
        {answered({true, {}, true, {variable}, true, {star}, true, {}}), "V1229 Ori", "Variable star INSA", {"VSX", "Gaia DR3"}},
        {answered({true, {}, true, {}, true, {star}, true, {object}}), "M  42", "SIMBAD · HII", {"SIMBAD", "Gaia DR3"}},
        {answered({true, {}, true, {}, true, {star}, true, {}}), "Gaia DR3 star", "G 12.3456", {"Gaia DR3"}},
        {InspectionAnswers{}, "No network answer", "SkyBoT, VizieR and SIMBAD did not answer (no internet?).", {}},
        {answered({}), "Nothing known here", "No catalogued object within 6\".", {}},
    };
    for (const Case& c : cases) {
        const InspectionResult r = explain_position(c.a);
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.subtitle, c.subtitle);
        std::vector<std::string> sources;
        for (const auto& row : r.rows) sources.push_back(row.first);
        EXPECT_EQ(sources, c.sources) << c.title;
    }
    // In the first case the rows are SkyBoT, VSX, SIMBAD, Gaia, so index 1 is the variable star
    // and index 3 the Gaia star.
    const InspectionResult r = explain_position(cases[0].a);
    EXPECT_EQ(r.rows[1].second, "V1229 Ori · INSA");
    EXPECT_EQ(r.rows[3].second, "G 12.3456 · BP-RP 0.8123");
}

TEST(OnlineAnswers, EmailAddresses) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The cases pin several rules. The domain ending must be at least two letters with no digits,
    // and there must be no leading, trailing or doubled dots and no hyphen starting the domain.
    // There must be exactly one "@" with text before it, and no spaces or line breaks.
    const Case cases[] = {
        {"observer@example.pt", true},     {"first.last+mpc@obs-site.example.org", true},
        {"a@b.c", false},                  {"a@-b.org", false},
        {"a@b..org", false},               {"a@b.org.", false},
        {".a@b.org", false},               {"a.@b.org", false},
        {"a@b@c.org", false},              {"@b.org", false},
        {"a@b.o2", false},                 {"a b@c.org", false},
        {"a@c.org\n-x", false},            {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(email_valid(c.text), c.valid) << c.text;
    // A very long local part is rejected even though the address is otherwise well formed.
    EXPECT_FALSE(email_valid(std::string(250, 'a') + "@b.org"));
}

// ------------------------------------------------------------------ services over the network

TEST_F(Online, SkybotAnswersAndFailures) {
    struct Case {
        const char* mode;
        bool answered;
        size_t objects;
    };
    // Only a well-formed reply counts as answered. An HTML page is answered with no objects, while
    // a truncated, late, refused, plain-HTTP-redirected or not-found reply counts as no answer.
    const Case cases[] = {
        {"services", true, 3}, {"services_empty", true, 0}, {"html", true, 0},
        {"truncated", false, 0}, {"slow", false, 0}, {"closed", false, 0},
        {"redirect_http", false, 0}, {"notfound", false, 0},
    };
    for (const Case& c : cases) {
        point_services_at(c.mode);
        std::vector<KnownObject> list;
        std::atomic<bool> cancel{false};
        // "XXX" is no valid code, so the request goes out with observer 500, as the check on the
        // last request below shows.
        EXPECT_EQ(skybot_cone(2460000.5, 81.28, 4.49, 0.2, "XXX", list, &cancel), c.answered) << c.mode;
        EXPECT_EQ(list.size(), c.objects) << c.mode;
    }
    // The plain-HTTP target of the redirect was never asked.
    EXPECT_TRUE(Server::get().requests("plain").empty());
    const auto asked = Server::get().requests("services");
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back().find("-observer=500&"), std::string::npos) << asked.back();
    // The server's record of the request also carries the program's own tag between tabs.
    EXPECT_NE(asked.back().find("\tOrvane-desktop\t"), std::string::npos);
}

TEST_F(Online, EveryLookupStopsWhenCancelled) {
    point_services_at("slow");
    set_service_time_limit_for_tests(0);  // the services' own limits: only the cancel ends them
    // The flag is raised after ms milliseconds. The latency is only recorded and printed, not
    // compared with a limit, so a slow machine cannot fail the test.
    auto cancel_after = [](int ms, const std::function<void(std::atomic<bool>*)>& call) {
        std::atomic<bool> cancel{false};
        LateFlag late(cancel, ms);
        call(&cancel);
        const double latency = late.latency_ms();
        ::testing::Test::RecordProperty("cancel_ms", std::to_string(static_cast<int>(latency)));
        std::printf("cancelled after %.0f ms\n", latency);
    };
    std::vector<KnownObject> list;
    std::vector<TextRow> rows;
    // Starts true, so each false proves that the cancelled call itself cleared it.
    bool answered = true;
    double ra = 0, dec = 0;
    // skybot_cone and resolve_name also return their outcome; vizier_cone and simbad_near report
    // only through answered.
    cancel_after(300, [&](std::atomic<bool>* c) { EXPECT_FALSE(skybot_cone(2460000.5, 1, 1, 0.1, "", list, c)); });
    cancel_after(300, [&](std::atomic<bool>* c) { vizier_cone("B/vsx/vsx", "Name", 1, 1, 8, rows, answered, c); });
    EXPECT_FALSE(answered);
    cancel_after(300, [&](std::atomic<bool>* c) { simbad_near(1, 1, rows, answered, c); });
    EXPECT_FALSE(answered);
    cancel_after(300, [&](std::atomic<bool>* c) { EXPECT_FALSE(resolve_name("M42", ra, dec, answered, c)); });
    EXPECT_FALSE(answered);
}

TEST_F(Online, NameResolution) {
    double ra = 0, dec = 0;
    bool answered = false;
    std::atomic<bool> cancel{false};
    point_services_at("services");
    EXPECT_TRUE(resolve_name("M42", ra, dec, answered, &cancel));
    EXPECT_TRUE(answered);
    EXPECT_DOUBLE_EQ(ra, 83.82208);
    // Worked example: 83.82208 / 15 = 5.588139 h, which is 5 h 35 min 17.3 s. For the declination,
    // 0.39111° × 60 = 23.4666′, and 0.4666′ × 60 ≈ 28.0″.
    EXPECT_EQ(format_sexagesimal(ra / 15.0, false), "05 35 17.3");
    EXPECT_EQ(format_sexagesimal(dec, true), "-05 23 28.0");
    EXPECT_FALSE(resolve_name("Nowhere Special", ra, dec, answered, &cancel));
    // resolve_name returns false both for an unknown name and for no answer; answered is what
    // tells the two apart.
    EXPECT_TRUE(answered);  // "not found"
    point_services_at("closed");
    EXPECT_FALSE(resolve_name("M42", ra, dec, answered, &cancel));
    EXPECT_FALSE(answered);  // "no answer from Sesame"
    // The mirror serves an error page; the CDS main site answers.
    setenv("ORVANE_VIZIER_MIRRORS", Server::get().host("html").c_str(), 1);
    setenv("ORVANE_SESAME_HOST", Server::get().host("services").c_str(), 1);
    EXPECT_TRUE(resolve_name("M42", ra, dec, answered, &cancel));
}

// ------------------------------------------------------------------ identification and inspector

class OnlineExample : public Online {
protected:
    void SetUp() override {
        Online::SetUp();
        ASSERT_TRUE(fs::exists(kExample + "example.cfg"));
        prepare_example(kExample, kExample + "example.cfg");
        Session* s = g_app.session;
        ASSERT_GE(engine_run(s, g_app.catalog_path.c_str(), g_app.ra_text.c_str(), g_app.dec_text.c_str(), ""), 0);
        // One mover where the example's asteroid A1 is on the first plate.
        const std::string json = engine_identify_frame(s, 0, 21.0);
        const size_t at = json.find("{\"name\":\"A1 (simulated)\"");
        ASSERT_NE(at, std::string::npos);
        orvane::Measurement m;
        m.frame = 0;
        m.jd = s->frames[0].jd;
        // The offsets 5 and 6 skip the key texts "ra": and "dec":, and stod stops at the comma
        // after the number.
        m.ra = std::stod(json.substr(json.find("\"ra\":", at) + 5));
        m.dec = std::stod(json.substr(json.find("\"dec\":", at) + 6));
        // assign replaces whatever movers the run found, leaving exactly one.
        s->movers.assign(1, orvane::Mover{});
        s->movers[0].measurements.push_back(m);
    }
    void TearDown() override {
        // The example's settings are restored before the base class checks the folder for leftover
        // files.
        restore_example_settings();
        Online::TearDown();
    }
};

TEST_F(OnlineExample, MoversNamedOnlineElseFromTheLocalOrbits) {
    struct Case {
        const char* mode;
        std::string status;  // "" when SkyBoT answered
        std::string label;
        size_t known;
    };
    const std::string fallback = "SkyBoT did not answer (no internet?) — using the local orbits.";
    // The online name wins only when SkyBoT returns objects, giving 3 known objects. An empty but
    // valid answer keeps the status empty yet still names the mover from the local orbits, 2 known
    // objects. Only failures set the fallback status.
    const Case cases[] = {
        {"services", "", "(229762) G!kun||'homdima · KBO>Detached · V 19.6 · 72\"", 3},
        {"services_empty", "", "A1 (simulated) · local orbit · 0\"", 2},
        {"truncated", fallback, "A1 (simulated) · local orbit · 0\"", 2},
        {"closed", fallback, "A1 (simulated) · local orbit · 0\"", 2},
        {"redirect_http", fallback, "A1 (simulated) · local orbit · 0\"", 2},
    };
    for (const Case& c : cases) {
        point_services_at(c.mode);
        // The status and labels are cleared each round, so nothing from the previous mode can pass
        // for this one.
        set_status("");
        g_app.labels.clear();
        identify_movers();
        EXPECT_EQ(g_app.status, c.status) << c.mode;
        EXPECT_EQ(g_app.labels[0], c.label) << c.mode;
        EXPECT_EQ(g_app.known_objects.size(), c.known) << c.mode;
    }
    // After the last, failing mode the mover still carries the local name.
    EXPECT_EQ(g_app.session->movers[0].designation, "A1 (simulated)");
}

TEST_F(OnlineExample, InspectorShowsTheLatestClickOnly) {
    Session* s = g_app.session;
    g_app.viewer.current_frame = 0;
    auto result = [] {
        // The copy is taken under the application lock, so the test never reads the card while a
        // background lookup writes it.
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        return g_app.viewer;  // a copy
    };
    auto wait_done = [&] {
        for (int i = 0; i < 6000 && result().inspector_busy; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };

    // Every service answers: the asteroid is the title, every answer a row.
    point_services_at("services");
    inspect_at(100, 100);
    // The card opens at once, before any lookup has finished.
    EXPECT_TRUE(result().inspector_open);
    wait_done();
    ViewerState v = result();
    EXPECT_EQ(v.inspector_title, "(229762) G!kun||'homdima");
    ASSERT_EQ(v.inspector_rows.size(), 6u);  // SkyBoT, 2 VSX, 2 SIMBAD, Gaia
    EXPECT_EQ(v.inspector_rows[5].second, "G 12.3456 · BP-RP 0.8123");

    // Nothing answers in time: a second click supersedes the first, whose result never shows.
    point_services_at("closed");
    inspect_at(100, 100);
    // The click at 200,150 supersedes the first; inspector_x being 200 shows that the later
    // click's result is the one kept.
    inspect_at(200, 150);
    wait_done();
    // Waiting for all background threads, and not only for the busy flag, gives the superseded
    // lookup time to end, so a late write from it would show here.
    wait_for_background();
    v = result();
    EXPECT_EQ(v.inspector_x, 200);
    EXPECT_EQ(v.inspector_title, "No network answer");

    // Closing the card while a lookup waits stops it and keeps the card closed.
    point_services_at("slow");
    inspect_at(100, 100);
    // Closing while the slow lookups wait must end them and leave both the card closed and its
    // title empty.
    close_inspector();
    wait_for_background();
    EXPECT_FALSE(result().inspector_open);
    EXPECT_TRUE(result().inspector_title.empty());

    // An unsolved plate: nothing happens.
    for (auto& f : s->frames) f.solved = false;
    // Without a solved plate, a click does not open the card.
    inspect_at(300, 300);
    EXPECT_FALSE(result().inspector_open);
}

// ------------------------------------------------------------------ submission

TEST_F(Online, SubmissionSendsTheReportUnchangedAndOnlyOnce) {
    point_services_at("services");
    Submission s;
    s.folder = dir_;
    s.report = "# version=2017\n# observatory\n! mpcCode J95\npermID|mode|stn|obsTime\n"
               "03552|CCD|J95|2026-12-13T01:02:03.456Z\n";
    s.mpc_code = "J95";
    s.email = "observer@example.pt";
    const fs::path state = fs::path(Server::get().state_dir());
    // The server keeps each received POST as post_N.bin, numbered from 1; the count stops at the
    // first missing number.
    auto posts = [&] {
        std::vector<std::string> out;
        for (int n = 1; fs::exists(state / ("post_" + std::to_string(n) + ".bin")); ++n)
            out.push_back(read_all((state / ("post_" + std::to_string(n) + ".bin")).string()));
        return out;
    };
    // Posts from earlier tests are counted first, so only this test's posts are compared.
    const size_t before = posts().size();

    // The submission goes to the test path, as the first line of the saved post shows.
    SubmissionOutcome out = submit_report(s, nullptr);
    EXPECT_TRUE(out.answered);
    EXPECT_EQ(out.message, "MPC answer: " + answer("mpc_answer.txt"));
    std::vector<std::string> p = posts();
    ASSERT_EQ(p.size(), before + 1);
    EXPECT_EQ(p.back().rfind("services /submit_psv_test\n", 0), 0u);
    EXPECT_NE(p.back().find(s.report), std::string::npos);  // byte for byte
    // The multipart fields: ack carries the program name and the MPC code, ac2 the e-mail, and
    // obj_type the default class.
    EXPECT_NE(p.back().find("name=\"ack\"\r\n\r\nOrvane J95\r\n"), std::string::npos);
    EXPECT_NE(p.back().find("name=\"ac2\"\r\n\r\nobserver@example.pt\r\n"), std::string::npos);
    EXPECT_NE(p.back().find("name=\"obj_type\"\r\n\r\nUnclassified\r\n"), std::string::npos);
    // The report is also written into the observation folder, unchanged.
    EXPECT_EQ(read_all(dir_ + "ADESReport.psv"), s.report);

    // For real, once; a retry or a second click sends nothing.
    s.test = false;
    // The first real send is answered. The second identical one is refused locally: only two posts
    // arrive in all.
    EXPECT_TRUE(submit_report(s, nullptr).answered);
    out = submit_report(s, nullptr);
    EXPECT_FALSE(out.answered);
    EXPECT_NE(out.message.find("already sent"), std::string::npos);
    p = posts();
    ASSERT_EQ(p.size(), before + 2);
    EXPECT_EQ(p.back().rfind("services /submit_psv\n", 0), 0u);

    // The record: what was sent and what came back, without the address.
    const std::string ledger = read_all(dir_ + "mpc_submissions.txt");
    EXPECT_EQ(ledger.find("observer@example.pt"), std::string::npos);
    EXPECT_NE(ledger.find("\ttest\t"), std::string::npos);
    EXPECT_NE(ledger.find("\treal\t"), std::string::npos);
    // Every send, test or real, leaves a copy of the report under sent/.
    int copies = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "sent"))
        if (e.path().extension() == ".psv") {
            EXPECT_EQ(read_all(e.path().string()), s.report);
            ++copies;
        }
    EXPECT_EQ(copies, 2);
}

TEST_F(Online, SubmissionFromAFolderWithQuotesInItsName) {
    point_services_at("services");
    Submission s;
    // The folder name holds a quote, a semicolon, an equals sign and a backslash. Only the plain
    // file name may reach the multipart header.
    s.folder = dir_ + "obs \"night\";type=text\\x/";
    fs::create_directories(s.folder);
    s.report = "permID|mode|stn\n03552|CCD|J95\n";
    s.email = "observer@example.pt";
    const auto t0 = Clock::now();
    const SubmissionOutcome out = submit_report(s, nullptr);
    // The time is only printed, for information.
    std::printf("submission answered after %.0f ms\n", ms_since(t0));
    ASSERT_TRUE(out.answered) << out.message;
    int n = 1;
    while (fs::exists(fs::path(Server::get().state_dir()) / ("post_" + std::to_string(n + 1) + ".bin"))) ++n;
    const std::string post = read_all(Server::get().state_dir() + "/post_" + std::to_string(n) + ".bin");
    EXPECT_NE(post.find("filename=\"ADESReport.psv\""), std::string::npos) << post;
    EXPECT_NE(post.find(s.report), std::string::npos);
}

TEST_F(Online, FailedSubmissionIsRetriedOnlyWhenNothingLeft) {
    Submission s;
    s.folder = dir_;
    s.report = "permID|mode|stn\n03552|CCD|J95\n";
    s.email = "observer@example.pt";
    s.test = false;
    // Refused connection: nothing left, so a retry may send.
    point_services_at("closed");
    SubmissionOutcome out = submit_report(s, nullptr);
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.message, "Submission failed (no internet?).");
    // A refused connection sent nothing, so the report is not recorded as submitted.
    EXPECT_FALSE(already_submitted(dir_, s.report));
    // Connection made, then given up (the program closing): it may have reached the MPC.
    point_services_at("slow");
    std::atomic<bool> quitting{false};
    // The flag is raised while the server delays its reply. The connection was made, so the report
    // counts as possibly sent.
    LateFlag late(quitting, 500);
    out = submit_report(s, &quitting);
    EXPECT_FALSE(out.answered);
    EXPECT_TRUE(already_submitted(dir_, s.report));
    point_services_at("services");
    EXPECT_NE(submit_report(s, nullptr).message.find("already sent"), std::string::npos);
    // The appended line makes a different report, which may be sent.
    s.report += "03552|CCD|J95\n";  // another report goes
    EXPECT_TRUE(submit_report(s, nullptr).answered);
}
