// Reading MPCORB.DAT and COMET.DAT: fields, packed forms, and bad input of every kind.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fits_fixture.h"
#include "ident_fixture.h"
#include "ident/orbit_files.h"
#include "ident/known_objects.h"
#include "orvane_engine.h"
#include "session/session.h"

using namespace orvane;
using namespace ident_fixture;

namespace {

// A copy of the Ceres line with columns [from, from + text.size()) (0-based) replaced.
std::string with(std::string line, size_t from, const std::string& text) {
    // std::string::replace overwrites text.size() characters at from. Near the end it shortens the
    // overwritten span, so the line grows instead. A from beyond the line's length throws.
    line.replace(from, text.size(), text);
    return line;
}

}  // namespace

TEST(OrbitFiles, ReadsEveryFieldOfAnAsteroid) {
    Orbit o;
    ASSERT_TRUE(parse_mpcorb_line(kCeres, o));
    EXPECT_EQ(o.packed, "00001");
    EXPECT_EQ(o.name, "(1) Ceres");
    EXPECT_DOUBLE_EQ(o.H, 3.4);
    EXPECT_DOUBLE_EQ(o.G, 0.15);
    // The epoch comes from the packed form "K205V"; q is derived as a(1 - e).
    EXPECT_DOUBLE_EQ(o.epoch, 2459000.5);  // K205V = 2020 May 31
    EXPECT_DOUBLE_EQ(o.M0, 162.68631);
    EXPECT_DOUBLE_EQ(o.peri, 73.73161);
    EXPECT_DOUBLE_EQ(o.node, 80.28698);
    EXPECT_DOUBLE_EQ(o.incl, 10.58862);
    EXPECT_DOUBLE_EQ(o.e, 0.0775571);
    EXPECT_DOUBLE_EQ(o.n, 0.21406009);
    EXPECT_DOUBLE_EQ(o.a, 2.7676569);
    EXPECT_DOUBLE_EQ(o.q, 2.7676569 * (1.0 - 0.0775571));
    EXPECT_FALSE(o.comet);
    EXPECT_EQ(orbit_number(o), 1);
}

TEST(OrbitFiles, ReadsEveryFieldOfAComet) {
    Orbit o;
    ASSERT_TRUE(parse_comet_line(kHaleBopp, o));
    EXPECT_EQ(o.packed, "CJ95O010");
    EXPECT_EQ(o.name, "C/1995 O1 (Hale-Bopp)");
    EXPECT_NEAR(o.T, 2450537.1333, 1e-9);  // 1997 March 29.6333
    EXPECT_DOUBLE_EQ(o.q, 0.916241);
    EXPECT_DOUBLE_EQ(o.e, 0.994928);
    EXPECT_DOUBLE_EQ(o.peri, 130.6448);
    EXPECT_DOUBLE_EQ(o.node, 283.3593);
    EXPECT_DOUBLE_EQ(o.incl, 88.9908);
    EXPECT_DOUBLE_EQ(o.M1, -2.0);
    EXPECT_DOUBLE_EQ(o.K1, 4.0);
    EXPECT_DOUBLE_EQ(o.H, -2.0);
    EXPECT_DOUBLE_EQ(o.G, 0.15);
    // For the comet, a is derived as q/(1 - e), here 0.916241/0.005072, about 180.6; H takes M1
    // and G gets 0.15.
    EXPECT_DOUBLE_EQ(o.a, 0.916241 / (1.0 - 0.994928));
    EXPECT_TRUE(o.comet);
    EXPECT_EQ(orbit_number(o), 0);

    ASSERT_TRUE(parse_comet_line(kPanstarrs, o));  // e = 1 exactly: parabolic, no semi-major axis
    EXPECT_DOUBLE_EQ(o.e, 1.0);
    // At e = 1 the division has no value, so a is left at 0.
    EXPECT_DOUBLE_EQ(o.a, 0.0);
    EXPECT_DOUBLE_EQ(o.M1, 10.5);
}

TEST(OrbitFiles, LineRulesOfMpcorb) {
    const std::string ceres = kCeres;
    struct Case {
        std::string line;
        bool accepted;
        const char* name;
        double H, G;
    };
    // A blank or unreadable H becomes 99.0, and a blank G gives 0.15. e must satisfy 0 <= e < 1, a
    // = 0 is refused, and any garbled number or epoch refuses the line. 103 characters is the
    // minimum, and a trailing CR is not counted toward it. Lines cut to 103 or 166 characters have
    // no readable name, so the name is unpacked from column 0, e.g. "K07Tf8A" gives "2007 TA418".
    const Case cases[] = {
        {with(ceres, 8, "     "), true, "(1) Ceres", 99.0, 0.15},            // blank H
        {with(ceres, 14, "     "), true, "(1) Ceres", 3.4, 0.15},            // blank G
        {with(ceres, 8, " 3x4 "), true, "(1) Ceres", 99.0, 0.15},            // unreadable H: default
        {with(ceres, 70, "         "), false, "", 0, 0},                     // blank e
        {with(ceres, 70, "1.0000000"), false, "", 0, 0},                     // e = 1
        {with(ceres, 70, "1.2000000"), false, "", 0, 0},                     // e > 1
        {with(ceres, 70, "-0.100000"), false, "", 0, 0},                     // e < 0
        {with(ceres, 92, "  0.000000 "), false, "", 0, 0},                   // a = 0
        {with(ceres, 26, "162.6x631"), false, "", 0, 0},                     // garbled M0
        {with(ceres, 26, "      nan"), false, "", 0, 0},                     // not a number
        {with(ceres, 20, "K20!V"), false, "", 0, 0},                         // garbled epoch
        {with(ceres, 20, "K20DV"), false, "", 0, 0},                         // month 13
        {ceres.substr(0, 102), false, "", 0, 0},                             // 102 characters
        {with(ceres.substr(0, 103), 0, "K04A12B"), true, "2004 AB12", 3.4, 0.15},
        {with(ceres.substr(0, 166), 0, "K07Tf8A"), true, "2007 TA418", 3.4, 0.15},
        {with(ceres.substr(0, 103), 0, "J98S00A"), true, "1998 SA", 3.4, 0.15},
        {with(ceres.substr(0, 103), 0, "12345  "), true, "12345", 3.4, 0.15},  // no name to unpack
        {ceres + "\r", true, "(1) Ceres", 3.4, 0.15},                        // CR LF file
        {ceres.substr(0, 102) + "\r", false, "", 0, 0},                      // CR is no column
        {ceres + std::string(300, 'x'), true, "(1) Ceres", 3.4, 0.15},       // over-long
    };
    for (const Case& c : cases) {
        Orbit o;
        const bool ok = parse_mpcorb_line(c.line, o);
        EXPECT_EQ(ok, c.accepted) << c.line;
        // Names and magnitudes are compared only for lines that were accepted.
        if (!ok || !c.accepted) continue;
        EXPECT_EQ(o.name, c.name) << c.line;
        EXPECT_DOUBLE_EQ(o.H, c.H) << c.line;
        EXPECT_DOUBLE_EQ(o.G, c.G) << c.line;
    }
}

TEST(OrbitFiles, PackedForms) {
    double jd = 0.0;
    // The first letter gives the century (I 1800s, J 1900s, K 2000s), then two year digits, then
    // month and day, with letters above 9 (A is 10, V is 31). A zero day, month 13 ("D"), short
    // text, a non-digit year, a blank or '!' all fail.
    ASSERT_TRUE(packed_epoch_jd("K245N", jd));
    EXPECT_DOUBLE_EQ(jd, 2460453.5);  // 2024 May 23
    ASSERT_TRUE(packed_epoch_jd("J99AV", jd));
    EXPECT_DOUBLE_EQ(jd, 2451482.5);  // 1999 Oct 31
    ASSERT_TRUE(packed_epoch_jd("I9711", jd));
    EXPECT_DOUBLE_EQ(jd, 2413925.5);  // 1897 Jan 1
    for (const char* bad : {"K2450", "K24DN", "K24", "KA45N", "K24 5N", "K245!", ""}) EXPECT_FALSE(packed_epoch_jd(bad, jd)) << bad;

    Orbit o;
    o.name = "(433) Eros";
    // A number in parentheses in the name wins. Otherwise a packed number whose first character is
    // a letter counts up from 100000 (A) or 360000 (a). Provisional designations and comets give
    // 0.
    EXPECT_EQ(orbit_number(o), 433);
    o.name = "2004 AB12";
    o.packed = "A0001";
    EXPECT_EQ(orbit_number(o), 100001);
    o.packed = "a0001";
    EXPECT_EQ(orbit_number(o), 360001);
    o.packed = "K04A12B";
    EXPECT_EQ(orbit_number(o), 0);
    o.packed = "A0001";
    o.comet = true;
    EXPECT_EQ(orbit_number(o), 0);
}

TEST(OrbitFiles, BadFilesKeepEveryGoodLineAndCountTheRest) {
    const auto dir = fixture::scratch("orbit_files");
    const std::string ceres = kCeres;
    std::string text =
        "MINOR PLANET CENTER ORBIT DATABASE (MPCORB)\n"
        "This file contains published orbital elements for all numbered and unnumbered\n"
        "\n"
        "Des'n     H     G   Epoch     M        Peri.      Node       Incl.       e            n           a\n" +
        std::string(160, '-') + "\n" +
        ceres + "\r\n" +                                      // CR LF
        "\n   \n" +                                           // blank lines are no lines
        ceres.substr(0, 90) + "\n" +                          // truncated
        with(ceres, 0, "00002") + std::string(5000, 'z') + "\n" +  // over-long: read by its columns
        with(ceres, 70, "1.0500000") + "\n" +                 // e >= 1
        with(ceres, 48, "garbled!!") + "\n" +                 // garbled
        with(with(ceres, 0, "00003"), 20, "I0011") + "\n" +   // epoch 1800 Jan 1: far outside, kept
        with(with(ceres, 0, "00004"), 20, "K9911") + "\n" +   // epoch 2099, kept
        with(ceres, 0, "00005");                              // last line without a line end
    // The five kept lines are the CR LF Ceres line, 00002 (read by its columns despite 5000 extra
    // bytes), 00003, 00004 and 00005. The truncated, e >= 1 and garbled lines are skipped. The
    // four lines before the first orbit count as header, and blank lines count as nothing.
    const std::string path = fixture::write(dir / "MPCORB.DAT", text);

    std::vector<Orbit> orbits;
    const OrbitFileCount c = read_orbit_file(path, false, orbits);
    EXPECT_TRUE(c.opened);
    EXPECT_EQ(c.kept, 5);
    EXPECT_EQ(c.skipped, 3);
    EXPECT_EQ(c.header, 4);  // the blank line is none
    ASSERT_EQ(orbits.size(), 5u);
    EXPECT_EQ(orbits[1].packed, "00002");
    EXPECT_EQ(orbits[4].packed, "00005");

    // Files that are not orbit files: nothing read, nothing crashes, the lines are counted.
    std::string fits = fixture::header({fixture::card("SIMPLE", "T"), fixture::card("BITPIX", "16")});
    // Since 37 is odd, (i*37)%256 passes through every byte value, NUL and line ends included.
    for (int i = 0; i < 4000; ++i) fits += static_cast<char>((i * 37) % 256);
    const std::string catalogue =
        "#RESOURCE=yCat_1355\nRAJ2000\tDEJ2000\tpmRA\tpmDE\tGmag\n"
        "deg\tdeg\tmas/yr\tmas/yr\tmag\n-----------\t-----------\n" +
        std::string("175.6561234567\t+02.7867123456\t-2.123\t-3.456\t15.1234\t") + std::string(80, ' ') + "\n";
    struct WrongFile {
        const char* name;
        std::string content;
        bool comets;
    };
    const WrongFile wrong[] = {{"empty.dat", "", false},
                               {"image.dat", fits, false},
                               {"image_comet.dat", fits, true},
                               {"catalog.dat", catalogue, false},
                               {"mpcorb_as_comet.dat", text, true}};
    for (const WrongFile& w : wrong) {
        std::vector<Orbit> none;
        // Every wrong file opens and keeps nothing. Any non-empty content leaves at least one
        // skipped line; MPCORB lines read as comets are all refused.
        const OrbitFileCount wc = read_orbit_file(fixture::write(dir / w.name, w.content), w.comets, none);
        EXPECT_TRUE(wc.opened) << w.name;
        EXPECT_EQ(wc.kept, 0) << w.name;
        EXPECT_TRUE(none.empty()) << w.name;
        EXPECT_EQ(wc.skipped == 0, w.content.empty()) << w.name;
    }

    std::vector<Orbit> none;
    // Only a file that cannot be opened reports opened as false.
    EXPECT_FALSE(read_orbit_file((dir / "missing.dat").string(), false, none).opened);
}

TEST(OrbitFiles, CometLineRules) {
    const std::string hb = kHaleBopp;
    struct Case {
        std::string line;
        bool accepted;
    };
    // A comet line needs 100 characters (99 is refused) and may be hyperbolic. Month 13, a
    // negative q and a garbled year refuse the line. A blank M1 is accepted and becomes 99.0.
    const Case cases[] = {
        {hb, true},
        {hb.substr(0, 100), true},                  // no name: the designation stands for it
        {hb.substr(0, 99), false},                  // too short
        {with(hb, 41, "1.500000"), true},           // hyperbolic
        {with(hb, 19, "13"), false},                // month 13
        {with(hb, 30, "-0.91624"), false},          // no perihelion distance
        {with(hb, 14, "19x7"), false},              // garbled year
        {with(hb, 91, "    "), true},               // blank M1
    };
    for (const Case& c : cases) {
        Orbit o;
        EXPECT_EQ(parse_comet_line(c.line, o), c.accepted) << c.line;
    }
    Orbit o;
    ASSERT_TRUE(parse_comet_line(hb.substr(0, 100), o));
    EXPECT_EQ(o.name, "CJ95O010");
    ASSERT_TRUE(parse_comet_line(with(hb, 91, "    "), o));
    EXPECT_DOUBLE_EQ(o.M1, 99.0);
}

TEST(OrbitFiles, EngineLoadReplacesTheListAndCountsBothFiles) {
    const auto dir = fixture::scratch("orbit_load");
    const std::string mpcorb = fixture::write(dir / "MPCORB.DAT", std::string(kCeres) + "\nrubbish line\n");
    const std::string comets =
        fixture::write(dir / "COMET.DAT", std::string(kHaleBopp) + "\n" + kPanstarrs + "\n");
    Session* s = engine_create();
    ASSERT_NE(s, nullptr);
    // The return value is the kept total of both files, 1 + 2; the rubbish line counts as skipped
    // in the MPCORB tally.
    EXPECT_EQ(engine_load_orbits(s, mpcorb.c_str(), comets.c_str()), 3);
    EXPECT_EQ(s->orbits.mpcorb.kept, 1);
    EXPECT_EQ(s->orbits.mpcorb.skipped, 1);
    EXPECT_EQ(s->orbits.comet.kept, 2);
    EXPECT_EQ(s->orbits.bases.size(), 3u);
    // The count is 2, not 5, so a new load replaces the earlier list instead of adding to it.
    EXPECT_EQ(engine_load_orbits(s, "", comets.c_str()), 2);
    // A missing MPCORB file and a null comet path give 0, and the MPCORB tally reports that the
    // file was not opened.
    EXPECT_EQ(engine_load_orbits(s, (dir / "none.dat").string().c_str(), nullptr), 0);
    EXPECT_FALSE(s->orbits.mpcorb.opened);
    // A null session gives 0 and reads nothing.
    EXPECT_EQ(engine_load_orbits(nullptr, mpcorb.c_str(), comets.c_str()), 0);
    engine_destroy(s);
}
