// Number texts under a decimal-comma locale set by the program that loads the engine: JSON,
// query addresses, settings values, report fields and FITS cards keep the decimal point, and
// the numbers the engine reads back are read the same way. The locale (German) is generated
// into the test's own folder at set-up; the tests are skipped only when that is impossible.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <string>
#include <vector>

#include "astrometry/catalog.h"
#include "image/fits_writer.h"
#include "image/header_keywords.h"
#include "orvane_engine.h"
#include "reports/formats.h"
#include "reports/report_text.h"
#include "scratch.h"
#include "session/c_numbers.h"
#include "session/json_text.h"
#include "tiny_fits.h"

extern char** environ;

// The C library keeps the search-path list it builds while it loads a locale from LOCPATH (a
// block made by __argz_add_sep) and never frees it; the leak checker of the sanitizer build is
// told so, and nothing else of its findings is hidden.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

using namespace orvane;

namespace {

std::filesystem::path g_dir;
bool g_comma = false;

// Runs localedef (no shell) to build de_DE.UTF-8 into `dir`; true when it exited with 0.
bool generate_locale(const std::filesystem::path& dir) {
    const std::string out = (dir / "de_DE.UTF-8").string();
    std::vector<std::string> argv = {"localedef", "-i", "de_DE", "-f", "UTF-8", out};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "localedef", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class DecimalComma : public testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = fixture::scratch("locale");
        if (!generate_locale(g_dir)) return;
        setenv("LOCPATH", g_dir.c_str(), 1);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) return;
        try {
            std::locale::global(std::locale("de_DE.UTF-8"));
        } catch (const std::exception&) {
            return;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f", 1.5);
        g_comma = std::string(buf) == "1,5";
    }
    static void TearDownTestSuite() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
    }
    void SetUp() override {
        if (!g_comma) GTEST_SKIP() << "no decimal-comma locale could be generated";
    }
};

}  // namespace

TEST_F(DecimalComma, JsonAndQueryAddresses) {
    EXPECT_EQ(format_g10(2460375.3826447), "2460375.383");
    std::string json;
    json_append_number(json, -0.5);
    EXPECT_EQ(json, "-0.5");

    Session* s = engine_create();
    engine_set_setting(s, "catalog_faint_mag", "18");
    const std::string url = engine_gaia_url(s, "12 30 00", "-00 30 00");
    EXPECT_NE(url.find("-c=187.500000%20-0.500000"), std::string::npos) << url;
    EXPECT_NE(url.find("RPmag=%3C18.1"), std::string::npos) << url;
    EXPECT_NE(url.find("-c.r=30.0"), std::string::npos) << url;

    // A run: the results document and the catalogue the run read (written and read under
    // the comma locale).
    const std::string image = (g_dir / "a.fits").string();
    ASSERT_TRUE(tiny_fits::write(image, 16, 12, std::vector<uint16_t>(16 * 12, 1200),
                                 "2024-03-05T21:10:30.5", 60.0));
    const std::string cat = (g_dir / "cat.tsv").string();
    std::ofstream(cat, std::ios::binary)
        << "RAJ2000\tDEJ2000\tRPmag\n-\t-\t-\n-\t-\t-\n187.5\t-0.5\t12.5\n187.501\t-0.5\t13.25\n"
           "187.502\t-0.5\t14.0\n";
    engine_add_image(s, image.c_str());
    ASSERT_EQ(engine_run(s, cat.c_str(), "187.5", "-0.5", ""), 0) << engine_last_json(s);
    const std::string doc = engine_last_json(s);
    EXPECT_NE(doc.find("\"jd\":2460375.383,"), std::string::npos) << doc;
    EXPECT_EQ(s->catalog.size(), 3u);
    EXPECT_EQ(s->catalog.mag[1], 13.25);
    engine_destroy(s);
}

TEST_F(DecimalComma, SettingsReportsAndFitsCards) {
    const HeaderHints h = read_header_hints("XPIXSZ  = 3.76\nYPIXSZ  = 4.5\n", false);
    EXPECT_EQ(h.pixel_width_mm, "0.00376");
    EXPECT_EQ(h.pixel_height_mm, "0.0045");
    EXPECT_EQ(format_ra(187.5, false), "12 30 00.00");
    EXPECT_EQ(format_dec(-0.5125, true), "-00 30 45.00");
    EXPECT_EQ(fixed(1.5, 2), "1.50");
    EXPECT_EQ(format_fits_real(60.5), "60.5");
    char buf[32];
    snprintf_c(buf, sizeof buf, "%.3f", 2.25);
    EXPECT_STREQ(buf, "2.250");
    EXPECT_EQ(strtod_c("1.75", nullptr), 1.75);
}
