// Plates saved as FITS with their world coordinate system: the card formats, the data, the
// failures that must leave no partial file, and, on simulated runs of order 1, 2 and 3,
// fitsverify's verdict and astropy's sky positions against engine_pixel_to_sky.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fits_fixture.h"
#include "image/fits_writer.h"
#include "image/image_reader.h"
#include "orvane_engine.h"
#include "session/constants.h"
#include "session/session.h"
#include "sim.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// The header's cards up to END, trailing blanks removed.
std::vector<std::string> cards_of(const std::string& file) {
    std::vector<std::string> out;
    // Splits the file into 80-byte cards and stops after END; without END it runs to the last
    // complete card. An all-blank card becomes an empty string, because npos + 1 wraps to 0.
    for (size_t off = 0; off + 80 <= file.size(); off += 80) {
        std::string c = file.substr(off, 80);
        c.erase(c.find_last_not_of(' ') + 1);
        out.push_back(c);
        if (c == "END") break;
    }
    return out;
}

std::vector<std::string> keywords_of(const std::vector<std::string>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) {
        // The keyword field is the first 8 columns, so HISTORY Orvane yields HISTORY and the short
        // END card yields END.
        std::string k = c.substr(0, std::min<size_t>(8, c.size()));
        k.erase(k.find_last_not_of(' ') + 1);
        out.push_back(k);
    }
    return out;
}

Frame small_frame(int w, int h) {
    Frame f;
    f.width = w;
    f.height = h;
    f.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    // Pixel i holds i * 977 modulo 65536, so values vary across the frame and wrap around; pixel
    // 68, for example, is 66436 - 65536 = 900.
    for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<uint16_t>(i * 977 % 65536);
    // The header test expects the DATE-OBS and EXPTIME cards these values give, and an ORIGFILE
    // holding only the last component of path.
    f.jd = 2451545.0;
    f.exposure = 30.0;
    f.path = "/data/night/m42_001.fit";
    return f;
}

// A plate of the given order about (150, 20): 1.5"/px, rotated, with small higher terms.
void solve(Frame& f, int order) {
    // Order 1 has three terms per axis, order 2 appends three more and order 3 four more, giving 6
    // and 10 terms. For order 3 the header test expects A and B cards for every power pair whose
    // total is 2 or 3.
    f.solved = true;
    f.plate.ra0 = 150.0;
    f.plate.dec0 = 20.0;
    f.plate.order = order;
    f.plate.xi_terms = {-75.0, -1.5, 0.02};
    f.plate.eta_terms = {-60.0, 0.03, 1.5};
    if (order >= 2) {
        f.plate.xi_terms.insert(f.plate.xi_terms.end(), {1e-5, -2e-5, 3e-5});
        f.plate.eta_terms.insert(f.plate.eta_terms.end(), {-1e-5, 2e-5, 1e-5});
    }
    if (order >= 3) {
        f.plate.xi_terms.insert(f.plate.xi_terms.end(), {1e-8, -2e-8, 3e-8, 4e-9});
        f.plate.eta_terms.insert(f.plate.eta_terms.end(), {-3e-9, 1e-8, 2e-8, -1e-8});
    }
}

// Runs command through the shell and returns everything it wrote to standard output; when popen
// fails, the result is empty.
std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// fitsverify's full report of a file; "" when the tool is not installed.
std::string fitsverify(const fs::path& file) {
    // Standard error is merged into the report, so the tool's own messages reach the failure
    // output.
    return run_command("fitsverify '" + file.string() + "' 2>&1");
}

TEST(FitsWriter, RealValuesAndCards) {
    // Integral values keep a trailing .0, exponents are upper case with at least two digits, and
    // the longer values come back digit for digit.
    const std::pair<double, const char*> reals[] = {
        {30.0, "30.0"},   {2000.0, "2000.0"}, {-2.0, "-2.0"}, {0.5, "0.5"}, {1e-5, "1E-05"},
        {-0.000269243274811747, "-0.000269243274811747"}, {1.5e20, "1.5E+20"},
        {182.50000201105, "182.50000201105"}};
    for (auto [v, text] : reals) EXPECT_EQ(format_fits_real(v), text);

    // Value cards right-justify the value to end in column 30 and put any comment after a slash.
    // Text cards pad the quoted text to at least 8 characters.
    const std::pair<std::string, std::string> cards[] = {
        {fits_value_card("EXPTIME", "30.0", "s"), "EXPTIME =                 30.0 / s"},
        {fits_value_card("SIMPLE", "T"), "SIMPLE  =                    T"},
        {fits_text_card("CUNIT1", "deg"), "CUNIT1  = 'deg     '"},
        {fits_text_card("CTYPE1", "RA---TAN-SIP"), "CTYPE1  = 'RA---TAN-SIP'"},
        {fits_text_card("DATE-OBS", "2000-01-01T12:00:00.000", "UT mid-exposure"),
         "DATE-OBS= '2000-01-01T12:00:00.000' / UT mid-exposure"},
        // An inner quote is doubled; bytes outside printable ASCII cannot stand in a header.
        {fits_text_card("ORIGFILE", "it's\xC3\xA9.fit"), "ORIGFILE= 'it''s??.fit'"},
    };
    for (const auto& [card, want] : cards) {
        // Every card is exactly 80 bytes: the expected text followed by blanks only.
        EXPECT_EQ(card.size(), 80u);
        EXPECT_EQ(card.substr(0, want.size()), want);
        EXPECT_EQ(card.find_first_not_of(' ', want.size()), std::string::npos) << card;
    }
    // A text that would not close within the card is cut, never a quote in half.
    const std::string quotes = fits_text_card("ORIGFILE", std::string(60, '\''));
    EXPECT_EQ(quotes, "ORIGFILE= '" + std::string(68, '\'') + "'");
}

TEST(FitsWriter, HeadersOfUnsolvedLinearAndCubicPlates) {
    Frame f = small_frame(100, 100);
    // These are the ten cards every plate carries, in order. BZERO 32768 with BSCALE 1 stores
    // unsigned 16-bit pixels as signed values.
    const std::vector<std::string> basic = {
        "SIMPLE  =                    T", "BITPIX  =                   16",
        "NAXIS   =                    2", "NAXIS1  =                  100",
        "NAXIS2  =                  100", "BZERO   =                32768",
        "BSCALE  =                    1", "DATE-OBS= '2000-01-01T12:00:00.000' / UT mid-exposure",
        "EXPTIME =                 30.0 / s", "ORIGFILE= 'm42_001.fit'"};
    std::vector<std::string> unsolved = basic;
    unsolved.push_back("HISTORY Orvane");
    unsolved.push_back("END");
    // Unsolved, the header has 12 cards and fits in one 2880-byte block of 36 cards.
    const std::string h0 = fits_header(f);
    EXPECT_EQ(h0.size(), 2880u);
    EXPECT_EQ(cards_of(h0), unsolved);

    solve(f, 1);
    // A linear plate adds these 16 cards after the basic ones and before HISTORY, so CTYPE1 lands
    // at index 10, and EQUINOX and RADESYS at 22 and 23.
    std::vector<std::string> linear = {"CTYPE1", "CTYPE2", "CRVAL1", "CRVAL2", "CRPIX1", "CRPIX2",
                                       "CD1_1",  "CD1_2",  "CD2_1",  "CD2_2",  "CUNIT1", "CUNIT2",
                                       "EQUINOX", "RADESYS", "OBJCTRA", "OBJCTDEC"};
    std::vector<std::string> want = keywords_of(basic);
    want.insert(want.end(), linear.begin(), linear.end());
    want.insert(want.end(), {"HISTORY", "END"});
    const auto c1 = cards_of(fits_header(f));
    EXPECT_EQ(keywords_of(c1), want);
    EXPECT_EQ(c1[10], "CTYPE1  = 'RA---TAN'");
    EXPECT_EQ(c1[22], "EQUINOX =               2000.0");
    EXPECT_EQ(c1[23], "RADESYS = 'ICRS    '");

    solve(f, 3);
    const auto c3 = keywords_of(cards_of(fits_header(f)));
    const std::vector<std::string> sip = {"A_ORDER", "B_ORDER", "A_0_2", "A_0_3", "A_1_1", "A_1_2",
                                          "A_2_0",   "A_2_1",   "A_3_0", "B_0_2", "B_0_3", "B_1_1",
                                          "B_1_2",   "B_2_0",   "B_2_1", "B_3_0"};
    // Index 24 is OBJCTRA, so the 16 SIP cards go between RADESYS and OBJCTRA, ordered by name,
    // with A_0_2 before A_1_1, not by degree.
    want.insert(want.begin() + 24, sip.begin(), sip.end());
    EXPECT_EQ(c3, want);
    // The distortion terms switch the projection type to its -SIP form.
    EXPECT_EQ(cards_of(fits_header(f))[10], "CTYPE1  = 'RA---TAN-SIP'");
}

TEST(FitsWriter, DataBlocksAndRoundTrip) {
    const auto dir = fixture::scratch("fits_writer_data");
    Frame f = small_frame(100, 100);
    // The extremes 0 and 65535 are stored as -32768 and 32767, which are 80 00 and 7F FF in
    // big-endian order.
    f.pixels[0] = 0;
    f.pixels[1] = 65535;
    f.jd = 2460375.3826447;  // 2024-03-05T21:11:00.502
    solve(f, 2);
    const fs::path path = dir / "plate.fits";
    ASSERT_TRUE(save_fits(f, path.string()));
    const std::string file = fixture::read(path);
    ASSERT_EQ(file.size(), 2880u + 20160u);  // 20 000 data bytes padded to 7 blocks
    EXPECT_EQ(file.substr(2880, 4), std::string("\x80\x00\x7F\xFF", 4));
    // The 160 bytes between the end of the data and the end of the last block are all zero.
    EXPECT_EQ(file.find_first_not_of('\0', 2880 + 20000), std::string::npos);
    EXPECT_NE(file.find("DATE-OBS= '2024-03-05T21:11:00.502'"), std::string::npos);

    // Reading the bytes back must undo BZERO exactly. jd may differ by under a millisecond, since
    // DATE-OBS carries seconds to three decimals.
    const Image back = read_fits(std::vector<uint8_t>(file.begin(), file.end()), false);
    EXPECT_EQ(back.pixels, f.pixels);
    EXPECT_NEAR(back.jd, f.jd, 0.001 / 86400.0);
    EXPECT_EQ(back.exposure, 30.0);
}

// Saves into places that cannot take the file: each fails, leaves no file behind and keeps
// an earlier file of the same name.
TEST(FitsWriter, FailedSavesLeaveNoPartialFile) {
    const auto dir = fixture::scratch("fits_writer_fail");
    // The session is built directly, with one solved 200 x 200 frame and results marked valid, so
    // only the argument under test makes each save fail.
    Session s;
    s.frames.push_back(small_frame(200, 200));
    solve(s.frames[0], 3);
    s.results_valid = true;

    // A null session, a null path, an index past the single frame, a negative index and stale
    // results each return 0 before any file exists, as the emptiness check then confirms.
    EXPECT_EQ(engine_save_fits(nullptr, 0, (dir / "a.fits").c_str()), 0);
    EXPECT_EQ(engine_save_fits(&s, 0, nullptr), 0);
    EXPECT_EQ(engine_save_fits(&s, 1, (dir / "a.fits").c_str()), 0);
    EXPECT_EQ(engine_save_fits(&s, -1, (dir / "a.fits").c_str()), 0);
    s.results_valid = false;
    EXPECT_EQ(engine_save_fits(&s, 0, (dir / "a.fits").c_str()), 0);
    s.results_valid = true;
    EXPECT_TRUE(fs::is_empty(dir));

    fs::create_directories(dir / "folder");
    // A missing parent folder, a path that is a folder and an empty path also fail, and the folder
    // is left in place.
    EXPECT_EQ(engine_save_fits(&s, 0, (dir / "missing" / "a.fits").c_str()), 0);
    EXPECT_EQ(engine_save_fits(&s, 0, (dir / "folder").c_str()), 0);
    EXPECT_EQ(engine_save_fits(&s, 0, ""), 0);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));

    // A folder without write permission (the superuser writes there regardless).
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // With read and execute only, entries can be listed but not created; the owner's full rights
    // are restored afterwards.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {
        EXPECT_EQ(engine_save_fits(&s, 0, (locked / "a.fits").c_str()), 0);
        EXPECT_TRUE(fs::is_empty(locked));
    }
    fs::permissions(locked, fs::perms::owner_all);

    // A disk that fills up midway: the file-size limit makes the writes fail after 10 kB
    // of the 80 kB of pixels.
    const fs::path kept = dir / "kept.fits";
    fixture::write(kept, "an earlier save");
    // The save runs in a forked child so the file-size limit does not bind the test process. The
    // child exits 0 only when engine_save_fits returns 0, that is, when it reports the failure.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // process, so the save itself sees the failure.
        std::signal(SIGXFSZ, SIG_IGN);
        // Under a 10000-byte limit the 5760-byte header fits and the pixel writes fail partway.
        const rlimit limit{10000, 10000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(engine_save_fits(&s, 0, kept.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success";
    // The failed save leaves the earlier content of kept.fits untouched.
    EXPECT_EQ(fixture::read(kept), "an earlier save");

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // No other entry remains, so neither the failed saves nor the cut-off write left anything
    // behind.
    EXPECT_EQ(left, (std::vector<std::string>{"folder", "kept.fits", "locked"}));

    // Without the limit the same save replaces the earlier file.
    EXPECT_EQ(engine_save_fits(&s, 0, kept.c_str()), 1);
    // The order 3 header has 44 cards, which take two 2880-byte blocks, and the 80000 pixel bytes
    // pad to 28 blocks, or 80640 bytes.
    EXPECT_EQ(fs::file_size(kept), 2 * 2880u + 80640u);
}

// Simulated runs through the interface, saved and read back by fitsverify and astropy.
class SimulatedPlates : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(SimulatedPlates, AstropyAgreesWithThePlateToAMilliarcsecond) {
    const auto [scenario, order] = GetParam();
    // Each parameter gets its own scratch folder, named after its scenario and order.
    const auto dir = fixture::scratch(std::string("fits_writer_") + scenario + std::to_string(order));
    sim::Scenario sc = sim::load_scenario(sim::scenario_path(scenario));
    // One frame without moving objects is enough for a plate solution.
    sc.frames = 1;
    sc.movers.clear();
    const sim::DataSet ds = sim::simulate(sc);
    sim::write_dataset(ds, dir.string());

    Session* s = engine_create();
    ASSERT_TRUE(s);
    engine_load_config(s, (dir / (sc.name + ".cfg")).c_str());
    // The setting forces the plate order under test, and the run is then checked to have kept it.
    engine_set_setting(s, "plate_order", std::to_string(order).c_str());
    engine_add_image(s, (dir / ds.frames[0].file_name).c_str());
    char ra[32], dec[32];
    // The field centre is passed as text with eight decimals of a degree.
    std::snprintf(ra, sizeof ra, "%.8f", sc.ra);
    std::snprintf(dec, sizeof dec, "%.8f", sc.dec);
    ASSERT_GE(engine_run(s, (dir / "catalog.tsv").c_str(), ra, dec, ""), 0) << engine_last_json(s);
    ASSERT_TRUE(s->frames[0].solved);
    ASSERT_EQ(s->frames[0].plate.order, order);

    const fs::path fits = dir / "plate_wcs.fits";
    ASSERT_EQ(engine_save_fits(s, 0, fits.c_str()), 1);
    const std::string report = fitsverify(fits);
    // A report without the clean verdict fails, and so does an empty one.
    EXPECT_NE(report.find("Verification found 0 warning(s) and 0 error(s)"), std::string::npos)
        << (report.empty() ? "fitsverify is not installed (scripts/setup.sh installs it)" : report);

    // A grid of pixels over the whole image, its corners and the outer edges of its
    // corner pixels included; FITS counts pixels from 1.
    int w = 0, h = 0;
    ASSERT_EQ(engine_frame_size(s, 0, &w, &h), 1);
    std::vector<std::pair<double, double>> grid;
    // Twenty-five points at quarter steps along each axis from 0 to w-1 and 0 to h-1, plus the
    // outer corners at -0.5 and w-0.5, reach the outer edges of the corner pixels.
    for (double fx : {0.0, 0.25, 0.5, 0.75, 1.0})
        for (double fy : {0.0, 0.25, 0.5, 0.75, 1.0}) grid.push_back({fx * (w - 1), fy * (h - 1)});
    grid.push_back({-0.5, -0.5});
    grid.push_back({w - 0.5, h - 0.5});
    {
        std::ofstream px(dir / "pixels.txt");
        // 17 significant digits let each double pass through the text file unchanged.
        px.precision(17);
        // Adding 1 converts the engine's 0-based pixel centres to FITS 1-based pixels.
        for (auto [x, y] : grid) px << x + 1.0 << ' ' << y + 1.0 << '\n';
    }
    const std::string out = run_command("/usr/bin/python3 '" ORVANE_SOURCE_DIR "/tests/wcs_sky.py' '" +
                                        fits.string() + "' < '" + (dir / "pixels.txt").string() +
                                        "' 2>&1");
    // The output is parsed as one RA and Dec pair per grid point, in grid order.
    std::istringstream in(out);
    double worst = 0.0;
    for (auto [x, y] : grid) {
        double a_ra = kNaN, a_dec = kNaN, e_ra = kNaN, e_dec = kNaN;
        ASSERT_TRUE(in >> a_ra >> a_dec) << "astropy: " << out;
        ASSERT_EQ(engine_pixel_to_sky(s, 0, x, y, &e_ra, &e_dec), 1);
        // remainder folds the RA difference into -180..180 so points near RA 0 show no 360-degree
        // jump, and cos(dec) turns it into an angle on the sky. A difference of 1e-7 degrees, for
        // example, is 0.36 mas.
        const double dra = std::remainder(a_ra - e_ra, 360.0) * std::cos(e_dec * kDegToRad);
        const double mas = std::hypot(dra, a_dec - e_dec) * 3600e3;
        EXPECT_LT(mas, 1.0) << "pixel " << x << ", " << y;
        worst = std::max(worst, mas);
    }
    // The worst difference is printed on every run, whether it passes or not.
    std::printf("%s, order %d: worst astropy - engine difference %.3g mas\n", scenario, order, worst);
    engine_destroy(s);
}

// Order 1 runs on the ordinary scenario and orders 2 and 3 on the distorted one, giving test names
// such as distorted_order3.
INSTANTIATE_TEST_SUITE_P(Orders, SimulatedPlates,
                         ::testing::Values(std::pair{"ordinary", 1}, std::pair{"distorted", 2},
                                           std::pair{"distorted", 3}),
                         [](const auto& info) {
                             return std::string(info.param.first) + "_order" +
                                    std::to_string(info.param.second);
                         });

}  // namespace
