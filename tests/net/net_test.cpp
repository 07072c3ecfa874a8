// Network services against a local HTTPS server that plays the web services
// (mirror_server.py, one port per behaviour, self-signed certificate for
// 127.0.0.1 trusted through ORVANE_CURL_CACERT for these tests only).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/catalog_download.h"
#include "net/hosts.h"
#include "net/http.h"
#include "net/process.h"
#include "local_server.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace orvane::net;
using namespace local_server;

namespace {

// Final status that download_catalog reports when no mirror gives a usable table; the mirror tests
// compare the whole status list, so this text must match exactly.
const char* const kNoMirror =
    "No VizieR mirror answered (no internet?). Load a catalog file (Gaia DR3 TSV).";
// Appended to every "Downloading catalog from <host>" status, as downloading() builds it.
const char* const kEllipsis = "\xE2\x80\xA6";

// A realistic Gaia DR3 request as the engine writes it for the primary mirror.
const std::string kRequest =
    "https://vizier.cds.unistra.fr/viz-bin/asu-tsv?-source=I/355/gaiadr3"
    "&-c=150.000000%20+20.000000&-out=RAJ2000,DEJ2000,pmRA,pmDE,Gmag,BPmag,RPmag,Plx,"
    "e_RA_ICRS,e_DE_ICRS,e_pmRA,e_pmDE,RUWE&-out.max=20000&-oc.form=d&RPmag=%3C17.1"
    "&-c.geom=b&-c.r=42.5&-c.u=arcmin";
const std::string kRequestPath = kRequest.substr(std::string("https://vizier.cds.unistra.fr").size());

// Each test gets an empty per-user folder; no temporary download file may be
// left in it afterwards.
class NetTest : public ::testing::Test {
protected:
    // mkdtemp rewrites the six X's in place, so it needs a writable, NUL-terminated buffer, not
    // the std::string. The trailing slash on dir_ lets tests append file names directly. ctx_
    // points at quitting_, so every fixture test that passes ctx_ can be stopped through
    // quitting_.
    void SetUp() override {
        fs::create_directories(NET_TEST_WORK);
        std::string tmpl = std::string(NET_TEST_WORK) + "/user-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        // A failed mkdtemp aborts the test here, before any test body uses an empty dir_.
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = std::string(buf.data()) + "/";
        ctx_.user_dir = dir_;
        ctx_.quitting = &quitting_;
    }
    // Any entry whose name starts with "http_", the prefix that TemporaryFileNames checks for
    // http_temp_path, counts as a leaked download file. The folder is then removed with an
    // error_code, so a failed removal does not throw out of TearDown.
    void TearDown() override {
        for (const auto& entry : fs::directory_iterator(dir_)) {
            std::string name = entry.path().filename().string();
            EXPECT_NE(name.rfind("http_", 0), 0u) << "left behind: " << name;
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Lists names only, one level deep; tests compare its size to prove that exactly the expected
    // files exist.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.push_back(entry.path().filename().string());
        return out;
    }

    std::string dir_;
    std::atomic<bool> quitting_{false};
    // Passed as the cancel pointer to http_get and to CatalogDownload jobs; quitting_ instead
    // reaches them through ctx_.
    std::atomic<bool> cancel_{false};
    NetContext ctx_;
};

// ---------------------------------------------------------------- url_encode

TEST(UrlEncode, LettersAndDigitsOnlyPassUnchanged) {
    // Only ASCII letters and digits pass unchanged. Every other byte, including "-_.~", NUL, line
    // ends and bytes of 0x80 and above, becomes '%' plus two uppercase hex digits. For example, '
    // ' becomes "%20" and '%' becomes "%25".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Ceres2024", "Ceres2024"},
        {"2024 AB1", "2024%20AB1"},
        {"a-b_c.d~", "a%2Db%5Fc%2Ed%7E"},
        {"%/?&=+#", "%25%2F%3F%26%3D%2B%23"},
        {"\xC3\xA9\xFF", "%C3%A9%FF"},
        {std::string("\0\n", 2), "%00%0A"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(url_encode(in), want) << in;
}

// ---------------------------------------------------------------- hosts

TEST(Hosts, MirrorOverrideAndValidation) {
    // The variable is process-wide, so it is cleared to read the built-in list. The test demands
    // three defaults, with the primary host in the second place, not the first.
    unsetenv("ORVANE_VIZIER_MIRRORS");
    auto defaults = vizier_mirrors();
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[1], vizier_primary_host());
    // A valid override is a comma-separated list of host[:port] entries, returned in the given
    // order.
    setenv("ORVANE_VIZIER_MIRRORS", "127.0.0.1:4431,mirror-b.example:8443,127.0.0.1:4433", 1);
    EXPECT_EQ(vizier_mirrors(),
              (std::vector<std::string>{"127.0.0.1:4431", "mirror-b.example:8443", "127.0.0.1:4433"}));
    // Anything that could change the address beyond the host keeps the defaults.
    for (const char* bad : {"evil.example/path,a,b", "a@b,c,d", "a,,b", "host:99999,a,b", "-x,a,b"}) {
        // Each bad list holds one bad entry: a path, a user part, an empty entry, a port above
        // 65535, or a leading dash. The whole list is then ignored and the defaults come back; the
        // bad entry is not just dropped.
        setenv("ORVANE_VIZIER_MIRRORS", bad, 1);
        EXPECT_EQ(vizier_mirrors(), defaults) << bad;
    }
    // Cleared again so later tests in the same process see the defaults.
    unsetenv("ORVANE_VIZIER_MIRRORS");
}

// ---------------------------------------------------------------- run_process

TEST_F(NetTest, RunProcessStartsOnlyTheToolsAndReturnsTheirExitCode) {
    struct Case {
        std::vector<std::string> args;
        int want;
    };
    // run_process returns -1 for an empty argument list, for any tool other than curl, and for
    // curl given by an absolute path; only the bare name "curl" is started. For a started curl,
    // its own exit code comes back unchanged, for example 2 for an unknown option.
    const std::vector<Case> cases = {
        {{}, -1},
        {{"sh", "-c", "exit 0"}, -1},
        {{"/usr/bin/curl", "--version"}, -1},
        {{"curl", "--version"}, 0},
        {{"curl", "--no-such-option-here"}, 2},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // A null cancel pointer means the child is never stopped early.
        EXPECT_EQ(run_process(c.args, nullptr), c.want) << joined;
    }
}

TEST_F(NetTest, RunProcessPassesArgumentsWithoutAShell) {
    Server& server = Server::get();
    // Quotes, blanks and shell syntax reach curl as one argument, untouched.
    const std::string odd = dir_ + "a b;$(touch pwned)'\"`touch pwned2`.tsv";
    // -q makes curl skip its config file, -f turns HTTP error statuses into a failure, and
    // --cacert trusts the test certificate.
    std::vector<std::string> args = {"curl", "-q", "-s", "-f", "--cacert", curl_ca_file(),
                                     "-o", odd, server.url("table", "/odd")};
    EXPECT_EQ(run_process(args, nullptr), 0);
    EXPECT_TRUE(fs::exists(odd));
    // One file, named exactly as given, shows the name was not split into several arguments.
    EXPECT_EQ(files().size(), 1u);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(NetTest, RunProcessStopsTheChildOnCancelOrQuitting) {
    Server& server = Server::get();
    for (bool use_quitting : {false, true}) {
        std::atomic<bool> cancel{false};
        std::atomic<bool> quitting{false};
        std::vector<std::string> args = {"curl", "-q", "-s", "--max-time", "30", "--cacert",
                                         curl_ca_file(), "-o", dir_ + "slow.out",
                                         server.url("slow", "/run")};
        // LateFlag is given the flag to raise, quitting or cancel per pass, and a delay of 300 ms.
        // Its latency_ms() is read as soon as run_process returns.
        LateFlag late(use_quitting ? quitting : cancel, 300);
        auto start = Clock::now();
        // Both pointers are passed, and either flag must stop the child; a stopped child gives -1,
        // not curl's exit code.
        int rc = run_process(args, &cancel, &quitting);
        double total = ms_since(start);
        double latency = late.latency_ms();
        EXPECT_EQ(rc, -1);
        // curl's own --max-time is 30 s, so a return within 2 s can only come from the flag.
        EXPECT_LT(total, 2000.0);
        EXPECT_LT(latency, 200.0) << (use_quitting ? "quitting" : "cancel");
        std::printf("run_process %s: returned %.1f ms after the flag\n",
                    use_quitting ? "quitting" : "cancel", latency);
        // The partial output is removed so the next pass starts from an empty folder.
        fs::remove(dir_ + "slow.out");
    }
}

// ---------------------------------------------------------------- http_get

TEST_F(NetTest, TemporaryFileNames) {
    // Expected form: <dir>http_<pid>_...tmp, so TearDown's "http_" check catches any leftover.
    const std::string prefix = dir_ + "http_" + std::to_string(getpid()) + "_";
    std::string a = http_temp_path(dir_);
    std::string b = http_temp_path(dir_);
    std::string c;
    // A name made on another thread must still differ from the two made on this one.
    std::thread([&] { c = http_temp_path(dir_); }).join();
    for (const auto& name : {a, b, c}) {
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    }
    EXPECT_EQ(std::set<std::string>({a, b, c}).size(), 3u);
    // With an empty folder the name is relative to the working folder, "./http_...".
    EXPECT_EQ(http_temp_path("").rfind("./http_", 0), 0u);
}

TEST_F(NetTest, HttpGetCases) {
    Server& server = Server::get();
    struct Case {
        const char* name;
        std::string url;
        int attempts;
        std::size_t min_bytes;
        bool ok;
        const char* body_has;
    };
    // The server echoes the "#request:" and "#agent:" lines. A body shorter than min_bytes is a
    // failure: "short" fails at 200 bytes but passes at 3. Redirects are followed only to https.
    // Blanks, option-like text and plain http are refused before any request. "flaky" fails the
    // first request for each path, so /retry needs two attempts.
    const std::vector<Case> cases = {
        {"table", server.url("table", "/t?a=1&b=%3C2"), 1, 200, true, "#request: /t?a=1&b=%3C2"},
        {"user agent", server.url("table", "/ua"), 1, 1, true, "#agent: Orvane-desktop\n"},
        {"error status", server.url("notfound"), 1, 1, false, nullptr},
        {"too short", server.url("short"), 1, 200, false, nullptr},
        {"short enough", server.url("short"), 1, 3, true, "ok\n"},
        {"https redirect followed", server.url("redirect_https"), 1, 1, true, "#request: /moved"},
        {"redirect to plain http refused", server.url("redirect_http"), 1, 1, false, nullptr},
        {"plain http refused", "http://" + server.host("plain") + "/direct", 1, 1, false, nullptr},
        {"blank in address refused", server.url("table", "/a b"), 1, 1, false, nullptr},
        {"option as address refused", "--config=/etc/passwd", 1, 1, false, nullptr},
        {"connection refused", "https://127.0.0.1:" + std::to_string(closed_port()) + "/", 1, 1,
         false, nullptr},
        {"second attempt succeeds", server.url("flaky", "/retry"), 2, 200, true, "#request: /retry"},
        {"single attempt fails", server.url("flaky", "/once"), 1, 200, false, nullptr},
    };
    for (const auto& c : cases) {
        // "stale" proves that a failure empties out and a success replaces it.
        std::string out = "stale";
        // The arguments after the cancel pointer are the timeout in seconds (10), the number of
        // attempts, and the minimum body size.
        bool ok = http_get(ctx_, c.url, out, &cancel_, 10, c.attempts, c.min_bytes);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_NE(out.find(c.body_has), std::string::npos) << c.name << ": " << out;
        } else {
            EXPECT_TRUE(out.empty()) << c.name;
        }
        // No temporary file may remain after any case, whether it succeeded or failed.
        EXPECT_TRUE(files().empty()) << c.name;
    }
    // Neither the refused redirect nor the plain address reached the plain server,
    // and the address with a blank never left the program.
    EXPECT_TRUE(server.requests("plain").empty());
    for (const auto& line : server.requests("table"))
        EXPECT_EQ(line.find("/a b"), std::string::npos);
    EXPECT_EQ(server.requests("flaky").size(), 3u);   // /retry twice, /once once
}

TEST_F(NetTest, HttpGetTimesOut) {
    Server& server = Server::get();
    std::string out;
    auto start = Clock::now();
    // Timeout 1 s, one attempt, one byte minimum. A run between 0.8 s and 5 s shows that the limit
    // applied and that no second attempt followed.
    EXPECT_FALSE(http_get(ctx_, server.url("slow", "/timeout"), out, &cancel_, 1, 1, 1));
    double took = ms_since(start);
    EXPECT_GT(took, 800.0);
    EXPECT_LT(took, 5000.0);
    EXPECT_TRUE(out.empty());
}

TEST_F(NetTest, HttpGetReturnsPromptlyAfterCancel) {
    Server& server = Server::get();
    struct Case {
        const char* name;
        std::string url;
        bool use_quitting;
    };
    // During the transfer, and during the wait before a second attempt.
    const std::vector<Case> cases = {
        {"cancel during transfer", server.url("slow", "/c1"), false},
        {"quitting during transfer", server.url("slow", "/c2"), true},
        {"cancel during back-off", server.url("notfound", "/c3"), false},
        {"quitting during back-off", server.url("notfound", "/c4"), true},
    };
    for (const auto& c : cases) {
        std::atomic<bool> cancel{false};
        std::atomic<bool> quitting{false};
        // The context is built with this pass's own quitting flag, so quitting reaches http_get
        // through ctx while cancel goes through the pointer.
        NetContext ctx{dir_, &quitting};
        std::string out;
        // The "slow" cases are still transferring after 400 ms. The "notfound" cases fail at once,
        // so the flag lands in the wait before the next of three attempts.
        LateFlag late(c.use_quitting ? quitting : cancel, 400);
        // With a 30 s timeout and three attempts, only the flag can explain a return within 200
        // ms.
        bool ok = http_get(ctx, c.url, out, &cancel, 30, 3, 1);
        double latency = late.latency_ms();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_LT(latency, 200.0) << c.name;
        std::printf("%s: returned %.1f ms after the flag\n", c.name, latency);
        EXPECT_TRUE(files().empty()) << c.name;
    }
    // Already cancelled: nothing is attempted.
    std::atomic<bool> cancelled{true};
    std::string out;
    // Already cancelled, so false comes back at once; the log below shows "/never" was never
    // requested.
    EXPECT_FALSE(http_get(ctx_, server.url("table", "/never"), out, &cancelled, 10, 2, 1));
    for (const auto& line : server.requests("table"))
        EXPECT_EQ(line.find("/never"), std::string::npos);
}

TEST_F(NetTest, HttpGetFromSeveralThreadsAtOnce) {
    Server& server = Server::get();
    constexpr int kThreads = 4;
    std::vector<std::string> bodies(kThreads);
    // The results are held as ints because vector<bool> packs its elements into shared words, and
    // threads writing neighbouring elements would then race.
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // All four threads share ctx_ and its folder with no cancel flag. Each must still get
            // its own body, "#request: /pN", so neither transfers nor temporary files may mix.
            ok[i] = http_get(ctx_, server.url("table", "/p" + std::to_string(i)), bodies[i],
                             nullptr, 10, 1, 200);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(ok[i]);
        EXPECT_NE(bodies[i].find("#request: /p" + std::to_string(i) + "\n"), std::string::npos);
    }
}

TEST_F(NetTest, OpenFolderCountsItsBackgroundThread) {
    std::atomic<int> background{0};
    std::atomic<bool> quitting{true};   // the opener is stopped at once
    // Quitting is already set. The counter must be back at 0 within 5 s, so whatever thread
    // open_folder counts must also uncount itself when it stops.
    open_folder(dir_, &background, &quitting);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (background.load() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(background.load(), 0);
}

// ---------------------------------------------------------------- catalogue download

TEST(CatalogHelpers, KindFromSetting) {
    // An empty setting gives 7, and a leading blank is allowed. Decimals round to the nearest
    // whole number, halves upward (6.6 to 7, 5.4 to 5, 4.5 to 5). Text after a number is ignored
    // ("7abc" gives 7). Unreadable, huge or "nan" settings give 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 7}, {"4", 4}, {"8", 8}, {" 6", 6}, {"6.6", 7}, {"5.4", 5},
        {"4.5", 5}, {"abc", 0}, {"7abc", 7}, {"1e300", 0}, {"nan", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(catalog_kind_from_setting(text), want) << text;
}

TEST(CatalogHelpers, NumericLinesHostAndSubstitution) {
    EXPECT_EQ(count_numeric_lines(""), 0);
    EXPECT_EQ(count_numeric_lines("1\n 2\n#3\n\tx\n\n-5\n6"), 3);
    EXPECT_EQ(count_numeric_lines("<html>\n<body>\n</body>\n"), 0);
    // A captive portal's indented markup is not a table; indented numbers are.
    const std::string portal =
        "<!DOCTYPE html>\n<html>\n  <head>\n    <title>Hotel Wi-Fi</title>\n  </head>\n"
        "  <body>\n    <form>\n      <input name=room>\n    </form>\n  </body>\n</html>\n";
    EXPECT_EQ(count_numeric_lines(portal), 0);
    EXPECT_TRUE(looks_like_html(portal));
    EXPECT_EQ(count_numeric_lines("  175.2\t2.5\n -1.5\n   \n    x\n"), 2);
    EXPECT_FALSE(looks_like_html("#RESOURCE=yCat\n175.2\t2.5\n"));

    EXPECT_EQ(url_host(kRequest), "vizier.cds.unistra.fr");
    EXPECT_EQ(url_host("https://127.0.0.1:8443?x"), "127.0.0.1:8443");
    EXPECT_EQ(url_host(""), "");
    EXPECT_EQ(url_host("http://a/b"), "");

    EXPECT_EQ(substitute_host(kRequest, "vizier.cds.unistra.fr", "m.example"),
              "https://m.example" + kRequestPath);
    // Only the host position is replaced; the same text later in the path is kept.
    EXPECT_EQ(substitute_host("https://a.x/a.x", "a.x", "b.y"), "https://b.y/a.x");
    // A URL whose host differs from the one given comes back unchanged.
    EXPECT_EQ(substitute_host("https://c.z/q", "a.x", "b.y"), "https://c.z/q");
    EXPECT_EQ(substitute_host("", "", "b.y"), "");
}

class CatalogDownloadTest : public NetTest {
protected:
    // run() sets the mirror override, so it is cleared before the base TearDown checks for
    // leftovers.
    void TearDown() override {
        unsetenv("ORVANE_VIZIER_MIRRORS");
        NetTest::TearDown();
    }
    // Runs the download against the given mirrors ("refused" = closed port).
    bool run(const std::vector<std::string>& modes, const std::string& request = kRequest,
             int cancel_after_ms = -1) {
        Server& server = Server::get();
        hosts_.clear();
        std::string list;
        for (const auto& m : modes) {
            hosts_.push_back(m == "refused" ? "127.0.0.1:" + std::to_string(closed_port())
                                            : server.host(m));
            list += (list.empty() ? "" : ",") + hosts_.back();
        }
        setenv("ORVANE_VIZIER_MIRRORS", list.c_str(), 1);
        statuses_.clear();
        catalog_path_.clear();
        CatalogDownload job;
        job.net = ctx_;
        job.cancel = &cancel_;
        job.request = request;
        // Statuses are appended under mutex_ and compared as a whole list after download_catalog
        // returns.
        job.set_status = [this](const std::string& s) {
            std::lock_guard<std::mutex> lock(mutex_);
            statuses_.push_back(s);
        };
        job.set_catalog_path = [this](const std::string& p) { catalog_path_ = p; };
        // A negative delay means no flag is raised at all.
        if (cancel_after_ms < 0) return download_catalog(job);
        LateFlag late(cancel_, cancel_after_ms);
        bool ok = download_catalog(job);
        cancel_latency_ms_ = late.latency_ms();
        return ok;
    }
    std::string downloading(int i) const {
        return "Downloading catalog from " + hosts_[i] + kEllipsis;
    }

    std::mutex mutex_;
    std::vector<std::string> hosts_;
    std::vector<std::string> statuses_;
    std::string catalog_path_;
    double cancel_latency_ms_ = 0;
};

struct MirrorCase {
    std::vector<std::string> modes;   // behaviour of each mirror, in order
    int answering;                    // index of the mirror whose table is kept, -1 none
};

// Used by gtest to print a case in failure messages, for example "refused html table -> 2".
void PrintTo(const MirrorCase& c, std::ostream* os) {
    for (const auto& m : c.modes) *os << m << ' ';
    *os << "-> " << c.answering;
}

class MirrorOrder : public CatalogDownloadTest,
                    public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(MirrorOrder, MirrorsAreTriedInOrderUntilOneAnswersWithATable) {
    const MirrorCase& c = GetParam();
    // An earlier catalogue is replaced by a successful download only.
    { std::ofstream(dir_ + "catalog.tsv") << "old\n"; }
    bool ok = run(c.modes);
    EXPECT_EQ(ok, c.answering >= 0);
    std::vector<std::string> want;
    // One "Downloading" status appears per mirror tried, up to and including the answering one, or
    // all three on failure. For {"refused","html","table"} with 2, that gives downloading(0..2)
    // and then "Catalog downloaded from <host 2>."
    for (int i = 0; i < (c.answering >= 0 ? c.answering + 1 : 3); ++i)
        want.push_back(downloading(i));
    if (c.answering >= 0) {
        want.push_back("Catalog downloaded from " + hosts_[c.answering] + ".");
        EXPECT_EQ(catalog_path_, dir_ + "catalog.tsv");
        std::string body = read_all(dir_ + "catalog.tsv");
        // The request reached the answering mirror with its host swapped in.
        EXPECT_NE(body.find("#request: " + kRequestPath + "\n"), std::string::npos);
        EXPECT_NE(body.find("#host: " + hosts_[c.answering] + "\n"), std::string::npos);
        EXPECT_NE(body.find("#agent: Orvane-desktop\n"), std::string::npos);
    } else {
        want.push_back(kNoMirror);
        EXPECT_TRUE(catalog_path_.empty());
        EXPECT_EQ(read_all(dir_ + "catalog.tsv"), "old\n");
    }
    EXPECT_EQ(statuses_, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorOrder,
    ::testing::Values(MirrorCase{{"refused", "html", "table"}, 2},
                      MirrorCase{{"refused", "table", "html"}, 1},
                      // four data lines are no answer, five are
                      MirrorCase{{"table4", "table5", "table"}, 1},
                      MirrorCase{{"table4", "html", "refused"}, -1},
                      // a captive portal's page, indented, is no table either
                      MirrorCase{{"portal", "portal", "table"}, 2}),
    [](const ::testing::TestParamInfo<MirrorCase>& info) {
        // Joins the modes with '_', for example "refused_html_table", which gives each instance a
        // distinct test name.
        std::string name;
        for (const auto& m : info.param.modes) name += (name.empty() ? "" : "_") + m;
        return name;
    });

TEST_F(CatalogDownloadTest, EmptyRequestFailsOnEveryMirror) {
    // With an empty request all three mirrors are still tried, none yields a table, and no
    // catalog.tsv is created.
    EXPECT_FALSE(run({"table", "table", "table"}, ""));
    EXPECT_EQ(statuses_, (std::vector<std::string>{downloading(0), downloading(1), downloading(2),
                                                   kNoMirror}));
    EXPECT_FALSE(fs::exists(dir_ + "catalog.tsv"));
}

TEST_F(CatalogDownloadTest, CancelDuringTheFirstMirrorStopsWithoutTryingTheOthers) {
    // The server and its request log are shared across tests, so only growth from this point
    // counts.
    const std::size_t seen_before = Server::get().requests("table5").size();
    // The first mirror is slow, and cancel_ is raised after 400 ms.
    EXPECT_FALSE(run({"slow", "table5", "table"}, kRequest, 400));
    // After the cancel, only the first mirror is announced, followed directly by the failure text.
    EXPECT_EQ(statuses_, (std::vector<std::string>{downloading(0), kNoMirror}));
    EXPECT_LT(cancel_latency_ms_, 200.0);
    std::printf("download_catalog: returned %.1f ms after cancel\n", cancel_latency_ms_);
    EXPECT_EQ(Server::get().requests("table5").size(), seen_before);
    EXPECT_FALSE(fs::exists(dir_ + "catalog.tsv"));
}

}  // namespace
