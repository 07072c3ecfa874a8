// The three observation reports through engine_report: exact texts for hand-computed
// cases, the column layout of real 80-column files, designations as the MPC packs them,
// and bad input that must leave every report well formed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "image/obs_time.h"
#include "orvane_engine.h"
#include "psv_text.h"
#include "reports/ades_report.h"
#include "reports/designations.h"
#include "reports/mpc80_report.h"
#include "session/session.h"
#include "session/settings.h"

using namespace orvane;
using namespace psv_text;

namespace {

// 2024-03-05 21:10:30.5 UT.
const double kJd = calendar_to_jd(2024, 3, 5, 76230.5);

// One solved frame of 1"/px whose simple uncertainty branch gives hypot(0.2, c) in RA and
// hypot(0.3, c) in Dec, and one manual mover "433" measured on it with c = 0.1".
Session base_session() {
    // Builds a session that yields exactly one reportable observation: a single solved 100 by 100
    // frame and one manual mover measured once on it. Every test below copies it and changes one
    // thing, so the expected texts differ from the full-report text only where that change
    // reaches.
    Session s;
    fill_default_settings(s.settings);
    Frame f;
    f.path = "frame_01.fits";
    f.width = f.height = 100;
    f.jd = kJd;
    f.exposure = 60;
    f.seeing = 2.8;
    f.solved = true;
    PlateSolution& p = f.plate;
    p.ra0 = 150;
    p.dec0 = -5;
    p.xi_terms = {0, 1, 0};
    p.eta_terms = {0, 0, 1};
    p.fit_rms_xi = p.rms_ra = 0.1;
    p.fit_rms_eta = p.rms_dec = 0.12;
    // With c = 0.1" from the measurement, these give the rmsRA of hypot(0.2, 0.1) = 0.224 and the
    // rmsDec of hypot(0.3, 0.1) = 0.316 that the full ADES line expects.
    p.error_xi = 0.2;
    p.error_eta = 0.3;
    // Reappears as the nStars column (57) of the ADES line.
    p.nref = 57;
    // Reappears in the photometric report as the ZeroPt column 24.100.
    p.zero_point = 24.1;
    p.zero_point_sigma = p.zero_point_sigma2 = 0.03;
    s.frames = {f};

    Measurement m;
    m.frame = 0;
    m.x = m.y = 50;
    m.ra = 150.0;
    m.dec = -5.25;
    // Two decimals here so that the default one-decimal output (18.5) and the ades_two_digit_mags
    // output (18.46) can be told apart.
    m.mag = 18.46;
    // SNR 10 matches the logSNR column 1.00 (log10 of 10); peak_snr is set differently so a report
    // using it instead would show.
    m.snr = 10;
    m.peak_snr = 14;
    m.fwhm = 2.355;
    // Same time as the frame, so obsTime and the trkSub PKK3A00 worked out in the full-report test
    // hold for every copy of this session.
    m.jd = kJd;
    Mover mv;
    mv.designation = "433";
    mv.measurements = {m};
    s.manual_movers = {mv};
    // Without this flag every report kind comes back empty (see GatedByTheResults).
    s.results_valid = true;
    return s;
}

// Splits on a separator of any length. A trailing separator adds no empty last piece, because the
// loop ends once p reaches the end; empty text gives no pieces. For example "a\r\nb\r\n" gives
// {"a", "b"}, which keeps the line counts below free of a blank tail.
std::vector<std::string> split(const std::string& text, const std::string& eol) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find(eol, p);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(p, e - p));
        // Jumping by the separator's length keeps "\r\n" from leaving a stray "\n" at the start of
        // the next piece.
        p = e + eol.size();
    }
    return out;
}

// The engine hands back a C string; holding it in a std::string lets each test compare and split
// it freely.
std::string report(Session& s, int kind) { return engine_report(&s, kind); }

// The data lines of the ADES report (after the column header line) as trimmed cells.
std::vector<std::vector<std::string>> ades_rows(Session& s) {
    std::vector<std::vector<std::string>> rows;
    bool data = false;
    // The ADES report ends its lines in CRLF, unlike the 80-column report.
    for (const auto& l : split(report(s, 0), "\r\n")) {
        if (data) {
            rows.push_back({});
            for (const auto& c : cells(l)) rows.back().push_back(trimmed(c));
        }
        // The flag is set after the push, so the header line itself is never taken as data and
        // every following line is.
        if (l.rfind("permID", 0) == 0) data = true;
    }
    return rows;
}

// The observation lines of the 80-column report (after the six header lines).
std::vector<std::string> mpc_lines(Session& s) {
    // The 80-column report ends lines in "\n" alone; its first six lines are the COD, OBS, MEA,
    // TEL, NET and ACK headers.
    std::vector<std::string> l = split(report(s, 2), "\n");
    // A report of six lines or fewer has no observations, and an empty list is returned instead of
    // an invalid range.
    return l.size() > 6 ? std::vector<std::string>(l.begin() + 6, l.end()) : std::vector<std::string>{};
}

// Columns of an 80-column observation line, 1-based and inclusive as the MPC documents them.
struct Obs80 {
    std::string designation, note, mode, date, ra, dec, mag, band, code;
    bool operator==(const Obs80&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Obs80& v) {
    return o << '[' << v.designation << '|' << v.note << '|' << v.mode << '|' << v.date << '|' << v.ra
             << '|' << v.dec << '|' << v.mag << '|' << v.band << '|' << v.code << ']';
}
Obs80 parse80(const std::string& l) {
    // Turns the 1-based inclusive columns into substr arguments: col(16, 32) is substr(15, 17). A
    // line too short to reach column b gives an empty field, so a short line fails the comparison
    // instead of throwing.
    auto col = [&](size_t a, size_t b) { return l.size() >= b ? l.substr(a - 1, b - a + 1) : std::string(); };
    // Columns 13, 57-65 and 72-77 are not compared.
    return {col(1, 12), col(14, 14), col(15, 15), col(16, 32), col(33, 44),
            col(45, 56), col(66, 70), col(71, 71), col(78, 80)};
}

// Matches any log line containing the text, so a test may name just the distinctive part of a
// message.
bool log_has(const Session& s, const std::string& text) {
    for (const auto& l : s.log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(AdesReport, WholeReportOfOneMeasurement) {
    Session s = base_session();
    s.settings["observer"] = "J. Doe";
    s.settings["telescope"] = "0.35 m f/7 reflector";
    const std::string expected =
        "# version=2022\r\n"
        "# observatory\r\n"
        "! mpcCode XXX\r\n"
        "# submitter\r\n"
        "! name J. Doe\r\n"
        "# observers\r\n"
        "! name J. Doe\r\n"
        "# measurers\r\n"
        "! name J. Doe\r\n"
        "# telescope\r\n"
        "! design Reflector\r\n"
        "! aperture 0.35\r\n"
        "! detector CCD\r\n"
        "# software\r\n"
        "! astrometry Orvane\r\n"
        "! photometry Orvane\r\n"
        "permID |provID     |trkSub  |mode|stn |obsTime                 |ra         |dec        "
        "|rmsRA |rmsDec|astCat  |mag  |rmsMag|band|fltr|photCat |photAp|logSNR|seeing|exp |rmsFit"
        "|nStars|notes|remarks\r\n"
        // trkSub: floor((kJd - 2451544.5) * 1440) = 12716470 minutes, mod 36^4 = 959158 = KK3A.
        "433    |           |PKK3A00 | CCD|XXX |2024-03-05T21:10:30.500Z|150.00000  |-5.25000   "
        "|0.224 |0.316 |   Gaia3|18.5 |0.11  |  Gr|    |   Gaia3|4.0   |1.00  |2.8   |  60|0.16  "
        "|    57|     |\r\n";
    EXPECT_EQ(report(s, 0), expected);
    // Kind 7 is no named report, yet it produces exactly the same text as kind 2.
    EXPECT_EQ(report(s, 7), report(s, 2));  // every other kind is the 80-column report
    // This copy sets no observer, which is why its header lacks the observers block.
    Session none = base_session();
    none.manual_movers.clear();
    const std::vector<std::string> lines = split(report(none, 0), "\r\n");
    // The full header above has 16 lines plus the column line; dropping "# observers" and its name
    // line leaves 15.
    ASSERT_EQ(lines.size(), 15u);  // header block and column line, no observers block
    EXPECT_EQ(lines.back().substr(0, 7), "permID ");
}

TEST(AdesReport, HeaderFromTheSettings) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> settings;
        const char* line;  // expected header line
        bool present;
    };
    // Aperture is read from the telescope text in metres, centimetres or millimetres (0.4m, 40 cm
    // and 200mm give 0.40 and 0.20); a bare number such as "RC 16" gives the unknown 0.0.
    // telescope_aperture_m and telescope_design override what the text says, and an empty detector
    // falls back to CCD.
    const Case cases[] = {
        {{{"telescope", "0.4m f/8"}}, "! aperture 0.40", true},
        {{{"telescope", "40 cm"}}, "! aperture 0.40", true},
        {{{"telescope", "200mm f/5"}, {"focal_length_mm", "1000"}}, "! aperture 0.20", true},
        {{{"telescope", "RC 16"}}, "! aperture 0.0", true},
        {{{"telescope", "1.2 m"}}, "! aperture 1.2", true},
        {{{"telescope", "RC 16"}, {"telescope_aperture_m", "0.41"}}, "! aperture 0.41", true},
        {{{"telescope", "Newton 200"}}, "! design Reflector", true},
        {{{"telescope", "Celestron Schmidt-Cassegrain"}}, "! design Schmidt", true},
        {{{"telescope", "0.25-m f/8.1 Ritchey-Chretien"}}, "! design Cassegrain", true},
        {{{"telescope", "80mm refractor"}}, "! design Refractor", true},
        {{{"telescope", "home made"}}, "! design Unknown", true},
        {{{"telescope_design", "Astrograph"}, {"telescope", "refractor"}}, "! design Astrograph", true},
        {{{"telescope_detector", ""}}, "! detector CCD", true},
        {{{"telescope_detector", "CMOS"}}, "! detector CMOS", true},
        {{{"measurer", "A. B."}}, "# observers", false},
        {{{"submitter", "S. T."}, {"measurer", "A. B."}}, "! name S. T.", true},
        {{{"mpc_code", "J95"}}, "! mpcCode J95", true},
    };
    for (const auto& c : cases) {
        Session s = base_session();
        for (const auto& [k, v] : c.settings) s.settings[k] = v;
        const std::string text = report(s, 0);
        // The line is searched together with its CRLF, so only a whole header line matches; a
        // false present flag checks that the line is absent.
        EXPECT_EQ(text.find(std::string(c.line) + "\r\n") != std::string::npos, c.present)
            << c.line << " with " << c.settings[0].second;
    }
    // Submitter and measurer both fall back to the measurer when the others are empty.
    Session s = base_session();
    s.settings["measurer"] = "A. B.";
    const std::vector<std::string> l = split(report(s, 0), "\r\n");
    // l[3] is "# submitter", so l[4] is the submitter name taken from the measurer; with no
    // observer set, "# measurers" follows directly at l[5].
    EXPECT_EQ(l[4], "! name A. B.");
    EXPECT_EQ(l[5], "# measurers");
    EXPECT_EQ(l[6], "! name A. B.");
}

TEST(AdesReport, PositionDecimalsFollowTheUncertainty) {
    Session s = base_session();
    // Five decimals by default; the setting forces six on every line.
    EXPECT_EQ(ades_rows(s)[0][6], "150.00000");
    s.settings["ades_six_digit_positions"] = "1";
    EXPECT_EQ(ades_rows(s)[0][6], "150.000000");
    EXPECT_EQ(ades_rows(s)[0][7], "-5.250000");
    // sigma RA = hypot(0.07, 0.05) = 0.086" < 0.1": six decimals on that line only.
    s = base_session();
    s.frames[0].plate.error_xi = 0.07;
    s.manual_movers[0].measurements[0].snr = 20;
    // The copied measurement keeps the frame and position but has SNR 2, so its uncertainty stays
    // above 0.1" and its line keeps five decimals: the precision is chosen per line, not per
    // report.
    Measurement late = s.manual_movers[0].measurements[0];
    late.jd += 0.01;
    late.snr = 2;
    s.manual_movers[0].measurements.push_back(late);
    const auto rows = ades_rows(s);
    EXPECT_EQ(rows[0][8], "0.086");
    EXPECT_EQ(rows[0][7], "-5.250000");
    EXPECT_EQ(rows[1][7], "-5.25000");
    s.settings["ades_two_digit_mags"] = "1";
    // The default one-decimal magnitude would read 18.5.
    EXPECT_EQ(ades_rows(s)[0][11], "18.46");
}

TEST(AdesReport, TimesAndPositionsWithTheirCarries) {
    struct Case {
        double jd, ra, dec;
        const char *time, *ra_text, *dec_text;
    };
    // Times round to the millisecond: 86399.9996 s becomes 86400.000 and carries into the next
    // day, through a leap day here, while 86399.9994 s stays at .999. RA is wrapped into [0, 360)
    // after rounding, so 359.9999999 prints 0.00000 and 720.25 prints 0.25000. A Dec of -0.0000001
    // keeps its minus sign, whereas -0.0 prints as +0.00000.
    const Case cases[] = {
        // 23:59:59.9996 rounds to the next day at midnight.
        {calendar_to_jd(2024, 2, 29, 86399.9996), 10, 1, "2024-03-01T00:00:00.000Z", "10.00000", "+1.00000"},
        {calendar_to_jd(2024, 12, 31, 86399.9994), 10, 1, "2024-12-31T23:59:59.999Z", "10.00000", "+1.00000"},
        {calendar_to_jd(2025, 1, 1, 59.9996), 10, 1, "2025-01-01T00:01:00.000Z", "10.00000", "+1.00000"},
        {kJd, 359.9999999, -0.0000001, "2024-03-05T21:10:30.500Z", "0.00000", "-0.00000"},
        {kJd, -0.5, -0.0, "2024-03-05T21:10:30.500Z", "359.50000", "+0.00000"},
        {kJd, 720.25, -0.4 / 3600, "2024-03-05T21:10:30.500Z", "0.25000", "-0.00011"},
    };
    for (const auto& c : cases) {
        Session s = base_session();
        Measurement& m = s.manual_movers[0].measurements[0];
        m.jd = c.jd;
        m.ra = c.ra;
        m.dec = c.dec;
        const auto rows = ades_rows(s);
        // Each case must still give exactly one row, so no carry or wrap may drop the line.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][5], c.time);
        EXPECT_EQ(rows[0][6], c.ra_text);
        EXPECT_EQ(rows[0][7], c.dec_text);
    }
}

TEST(AdesReport, IdentifiersOfEachKindOfDesignation) {
    struct Case {
        const char *designation, *perm, *prov;
    };
    // Numbers and "(number) name" go to permID, a packed provisional designation is unpacked into
    // provID, a numbered comet keeps its 1P form, and a comet name in parentheses is dropped. Text
    // that is no designation leaves both empty while the trkSub still identifies the line.
    const Case cases[] = {
        {"433", "433", ""},
        {"(433) Eros", "433", ""},
        {"123456", "123456", ""},
        {"3140113", "3140113", ""},
        {"2024 AB12", "", "2024 AB12"},
        {"K24A12B", "", "2024 AB12"},
        {"1P/Halley", "1P", ""},
        {"C/2020 F3 (NEOWISE)", "", "C/2020 F3"},
        {"", "", ""},
        {"Comet X", "", ""},
    };
    for (const auto& c : cases) {
        Session s = base_session();
        s.manual_movers[0].designation = c.designation;
        const auto rows = ades_rows(s);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], c.perm) << c.designation;
        EXPECT_EQ(rows[0][1], c.prov) << c.designation;
        EXPECT_EQ(rows[0][2], "PKK3A00") << c.designation;
    }
    Session s = base_session();
    s.manual_movers[0].designation = "Comet X";
    report(s, 0);
    // The unrecognised designation is not refused silently; the run log names it.
    EXPECT_TRUE(log_has(s, "ADES report: the designation \"Comet X\" is not an MPC designation"));
}

// Designations against the packed columns of the MPC's own conversion tests (test.mpc and
// its expected ADES identifiers in ADES-Master examples/attic/old_tests/mpc/tests, and
// K20Q04A_test.obs of examples/tests/input).
TEST(Designations, PackedAsTheMpcPacksThem) {
    struct Case {
        const char *designation, *columns, *perm, *prov;
    };
    const Case cases[] = {
        {"1", "00001       ", "1", ""},
        {"8359", "08359       ", "8359", ""},
        {"105896", "A5896       ", "105896", ""},
        {"620000", "~0000       ", "620000", ""},
        {"620061", "~000z       ", "620061", ""},
        {"3140113", "~AZaz       ", "3140113", ""},
        {"15396335", "~zzzz       ", "15396335", ""},
        {"9P", "0009P       ", "9P", ""},
        {"18D", "0018D       ", "18D", ""},
        {"P/2009 Y2", "    PK09Y020", "", "P/2009 Y2"},
        {"X/1979 O2", "    XJ79O020", "", "X/1979 O2"},
        {"C/1996 X4", "    CJ96X040", "", "C/1996 X4"},
        {"D/1993 F2-W", "    DJ93F02w", "", "D/1993 F2-W"},
        {"2020 QA4", "     K20Q04A", "", "2020 QA4"},
    };
    for (const auto& c : cases) {
        // Starting at true shows that the function clears the flag itself when nothing is cut.
        bool cut = true;
        EXPECT_EQ(mpc80_designation(c.designation, cut), c.columns) << c.designation;
        EXPECT_FALSE(cut);
        const DesignationForms f = designation_forms(c.designation);
        EXPECT_EQ(f.perm_id, c.perm) << c.designation;
        EXPECT_EQ(f.prov_id, c.prov) << c.designation;
    }
    bool cut = false;
    // 15396336 is one past the last packed number, ~zzzz, so nothing can be written.
    EXPECT_EQ(mpc80_designation("15396336", cut), "");  // beyond the packed forms
    // A name that is no designation is right-aligned in the 12 columns; "Comet West" keeps only
    // its first seven characters and raises the cut flag. Non-ASCII text gives no columns at all.
    EXPECT_EQ(mpc80_designation("Comet X", cut), "     Comet X");
    EXPECT_FALSE(cut);
    EXPECT_EQ(mpc80_designation("Comet West", cut), "     Comet W");
    EXPECT_TRUE(cut);
    EXPECT_EQ(mpc80_designation("Cometa \xc3\xa9", cut), "");
}

TEST(Mpc80Report, ObservationLineColumnByColumn) {
    Session s = base_session();
    // 21:10:30 UT exactly; RA 150, Dec -5.25, magnitude 18.46, code XXX, default settings.
    s.manual_movers[0].measurements[0].jd = calendar_to_jd(2024, 3, 5, 76230.0);
    const std::string text = report(s, 2);
    EXPECT_EQ(text,
              "COD XXX\nOBS \nMEA \nTEL \nNET Gaia-DR3\nACK Orvane\n"
              "00433         C2024 03 05.88229 10 00 00.00 -05 15 00.0          18.5 R      XXX\n");

    const std::vector<std::string> lines = mpc_lines(s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse80(lines[0]), (Obs80{"00433       ", " ", "C", "2024 03 05.88229 ", "10 00 00.00 ",
                                       "-05 15 00.0 ", "18.5 ", "R", "XXX"}));

    // The same columns read the real files: 85_test.obs (J38) and K20Q04A_test.obs (F51, the
    // extra digit) of ADES-Master examples/tests/input.
    EXPECT_EQ(parse80("00085         C2023 03 05.99841 09 14 47.01 +01 24 38.9          12.4 GV     J38"),
              (Obs80{"00085       ", " ", "C", "2023 03 05.99841 ", "09 14 47.01 ", "+01 24 38.9 ", "12.4 ",
                     "G", "J38"}));
    // This line carries one more digit in time, RA and Dec than the default layout, so the same
    // column ranges take different splits of the text.
    EXPECT_EQ(parse80("     K20Q04A  C2020 08 18.34598621 33 57.382+12 13 14.45         22.24wU~44BVF51"),
              (Obs80{"     K20Q04A", " ", "C", "2020 08 18.345986", "21 33 57.382", "+12 13 14.45",
                     "22.24", "w", "F51"}));

    // The extra digit gives RA three decimals and Dec two, within the same columns.
    s.settings["extra_time_digit"] = "1";
    s.settings["report_band"] = "V";
    s.manual_movers[0].measurements[0].note = "K";
    const Obs80 ours = parse80(mpc_lines(s)[0]);
    EXPECT_EQ(ours.note, "K");
    EXPECT_EQ(ours.ra, "10 00 00.000");
    EXPECT_EQ(ours.dec, "-05 15 00.00");
    EXPECT_EQ(ours.band, "V");
    // report_band changes only the 80-column letter.
    EXPECT_EQ(ades_rows(s)[0][13], "Gr");  // the ADES band stays the catalogue's
    s.settings["report_mags"] = "0";
    // With magnitudes off, the five magnitude columns and the band column are all blank: six
    // spaces.
    EXPECT_EQ(parse80(mpc_lines(s)[0]).mag + parse80(mpc_lines(s)[0]).band, "      ");
}

// ADES bands to 80-column band letters as the MPC converts them: band_conversions.xml gives
// VR and Sg, band_conversions.obs (ADES-Master examples/tests/expected) answers V and g.
TEST(Mpc80Report, BandLetterOfEachBand) {
    // Two-letter ADES bands map to one letter, and an empty band setting falls back to R.
    const std::pair<const char*, char> cases[] = {
        {"VR", 'V'}, {"Sg", 'g'}, {"R", 'R'}, {"V", 'V'}, {"B", 'B'}, {"G", 'G'}, {"C", 'C'}, {"", 'R'},
    };
    for (const auto& [band, letter] : cases) {
        Session s = base_session();
        s.settings["report_band"] = band;
        EXPECT_EQ(parse80(mpc_lines(s)[0]).band, std::string(1, letter)) << band;
    }
}

TEST(Mpc80Report, DateCarriesIntoTheNextDay) {
    // The day fraction is rounded to five decimals: 86399.9 s and 86399.6 s give 0.999999 and
    // 0.999995, both of which round to 1.00000 and carry into the next day, month or year. 86399.0
    // s gives 0.999988, which stays .99999.
    const std::pair<double, const char*> cases[] = {
        {calendar_to_jd(2024, 3, 31, 86399.9), "2024 04 01.00000"},
        {calendar_to_jd(2024, 12, 31, 86399.6), "2025 01 01.00000"},
        {calendar_to_jd(2024, 12, 31, 86399.0), "2024 12 31.99999"},
        {calendar_to_jd(2024, 3, 5, 0.0), "2024 03 05.00000"},
    };
    for (const auto& [jd, text] : cases) EXPECT_EQ(mpc80_date(jd), text);
    // A time that is not a number gives no date text rather than a malformed one.
    EXPECT_EQ(mpc80_date(kNaN), "");
}

TEST(PhotometricReport, HeaderLinesAndTableLine) {
    Session s = base_session();
    s.settings["observer"] = "J. Doe";
    s.settings["telescope_aperture_m"] = "0.35";
    s.settings["telescope_design"] = "Reflector";
    Measurement& m = s.manual_movers[0].measurements[0];
    m.jd = 2460375.3826447;
    m.mag = 18.456;
    m.snr = 12.3;
    // The pipe in the designation comes out as a space in the table line, so it cannot break the
    // column layout.
    s.manual_movers[0].designation = "2024 AB|12";
    const std::string rule(63, '-');
    // An aperture of 0.35 m is written 0.3m, the JD is cut to five decimals (2460375.38264), the
    // magnitude gets three decimals and the SNR two.
    EXPECT_EQ(report(s, 1),
              "OBSERVER:    J. Doe\r\nOBS CODE:    XXX\r\nTELESCOPE:   0.3m Reflector\r\n"
              "EXPOSURE JD: Mid-exposure, not corrected for light time\r\n" + rule + "\r\n"
              "      JD         mag     Flt   SNR    ZeroPt      Cat   Design.\r\n" + rule + "\r\n"
              "2460375.38264   18.456 Gr C   12.30   24.100    Gaia3   2024 AB 12\r\n"
              "----- end -----\r\n");
    s.manual_movers.clear();
    // With no movers, four header lines, two rules, the column line and the end marker remain: 8
    // lines. The 80-column report keeps only its six header lines.
    EXPECT_EQ(split(report(s, 1), "\r\n").size(), 8u);
    EXPECT_EQ(split(report(s, 2), "\n").size(), 6u);
}

// Whatever the input, every ADES data line keeps its 24 fields, every 80-column line its 80
// columns, and the problem is stated in the run log.
TEST(Reports, BadInputKeepsEveryLineInItsColumns) {
    struct Case {
        const char* name;
        std::function<void(Session&)> edit;
        // Expected counts of ADES data lines and 80-column observation lines after the edit.
        size_t ades_lines, mpc_lines;
        const char* stated;  // expected in the log, "" for none
        std::function<void(Session&)> check;
    };
    // Returns a reference so each edit changes the session's only measurement in place.
    auto meas = [](Session& s) -> Measurement& { return s.manual_movers[0].measurements[0]; };
    const std::string long_name(150, 'n');
    const Case cases[] = {
        {"excluded measurement", [](Session& s) { s.exclusions[{0, 0}] = true; }, 0, 0, "", {}},
        {"mover without measurements", [](Session& s) { s.manual_movers[0].measurements.clear(); }, 0, 0, "", {}},
        {"no magnitude", [&](Session& s) { meas(s).mag = kNaN; }, 1, 1, "no magnitude",
         [](Session& s) {
             // Columns 11, 12, 13, 15 and 16 are mag, rmsMag, band, photCat and photAp; all five
             // are left blank together.
             const auto r = ades_rows(s)[0];
             EXPECT_EQ(r[11] + r[12] + r[13] + r[15] + r[16], "");
             EXPECT_EQ(parse80(mpc_lines(s)[0]).mag, "     ");
             // The photometric line is still written: ten blanks where the magnitude would be,
             // between the JD of kJd and the band.
             EXPECT_NE(report(s, 1).find("2460375.38230" + std::string(10, ' ') + "Gr C"), std::string::npos);
         }},
        {"magnitude too large", [&](Session& s) { meas(s).mag = 123.4; }, 1, 1, "does not fit columns 66-70",
         [](Session& s) { EXPECT_NE(report(s, 1).find(" 123.40 Gr"), std::string::npos); }},
        {"unsolved frame", [&](Session& s) {
             // The plate is unsolved and the position is also NaN, so the measurement has no sky
             // position and is left out of all reports.
             s.frames[0].solved = false;
             meas(s).ra = meas(s).dec = kNaN;
         }, 0, 0, "no sky position (the plate is not solved)", {}},
        {"no time", [&](Session& s) { meas(s).jd = kNaN; }, 0, 0, "no valid time", {}},
        {"declination beyond the pole", [&](Session& s) { meas(s).dec = 91; }, 0, 0, "no sky position", {}},
        {"frame outside the frames", [&](Session& s) { meas(s).frame = 9; }, 1, 1, "",
         [](Session& s) { EXPECT_EQ(ades_rows(s)[0][8] + ades_rows(s)[0][21], ""); }},
        {"designation too long", [](Session& s) { s.manual_movers[0].designation = "Comet West"; }, 1, 1,
         "cut to \"Comet W\"", {}},
        {"designation outside ASCII", [](Session& s) { s.manual_movers[0].designation = "Cometa \xc3\xa9"; }, 1, 1,
         "does not fit columns 1-12 — written as PKK3A00",
         [](Session& s) { EXPECT_EQ(parse80(mpc_lines(s)[0]).designation, "     PKK3A00"); }},
        {"number too large to pack", [](Session& s) { s.manual_movers[0].designation = "16000000"; }, 1, 1,
         "written as PKK3A00", [](Session& s) { EXPECT_EQ(ades_rows(s)[0][0], "16000000"); }},
        {"empty MPC code", [](Session& s) { s.settings["mpc_code"] = ""; }, 1, 1, "no MPC code",
         [](Session& s) { EXPECT_EQ(parse80(mpc_lines(s)[0]).code, "   "); }},
        {"four-character MPC code", [](Session& s) { s.settings["mpc_code"] = "J95X"; }, 1, 1,
         "does not fill columns 78-80", [](Session& s) { EXPECT_EQ(parse80(mpc_lines(s)[0]).code, "J95"); }},
        {"MPC code outside ASCII", [](Session& s) { s.settings["mpc_code"] = "J\xc3\xa9"; }, 1, 1,
         "is not a station code", [](Session& s) { EXPECT_EQ(parse80(mpc_lines(s)[0]).code, "J??"); }},
        {"over-long observer", [&](Session& s) { s.settings["observer"] = long_name; }, 1, 1,
         "the observer name is longer than 100 characters",
         [&](Session& s) {
             // The ADES name keeps 100 characters; the OBS line keeps 76, which with "OBS " fills
             // 80.
             EXPECT_NE(report(s, 0).find("! name " + long_name.substr(0, 100) + "\r\n"), std::string::npos);
             EXPECT_EQ(split(report(s, 2), "\n")[1], "OBS " + long_name.substr(0, 76));
         }},
        {"line breaks in a name", [](Session& s) { s.settings["measurer"] = "A. B.\r\n# telescope"; }, 1, 1, "",
         [](Session& s) {
             // The CR and the LF each become a space, so the "# telescope" text stays inside the
             // name line and cannot start a header line of its own.
             EXPECT_NE(report(s, 0).find("! name A. B.  # telescope\r\n"), std::string::npos);
             EXPECT_EQ(split(report(s, 2), "\n")[2], "MEA A. B.  # telescope");
         }},
        {"no names", [](Session&) {}, 1, 1, "the report names \"Unknown\"", {}},
        {"unknown aperture", [](Session&) {}, 1, 1, "the report says 0.0", {}},
        {"note outside ASCII", [&](Session& s) { meas(s).note = "\xc3\xa9"; }, 1, 1, "column 14 left blank",
         [](Session& s) { EXPECT_EQ(ades_rows(s)[0][22], ""); }},
        {"note of a sign", [&](Session& s) { meas(s).note = "*"; }, 1, 1, "holds characters other than letters",
         [](Session& s) { EXPECT_EQ(parse80(mpc_lines(s)[0]).note, "*"); }},
        {"remarks with a pipe", [&](Session& s) { meas(s).remarks = "a|b"; }, 1, 1, "",
         [](Session& s) { EXPECT_EQ(ades_rows(s)[0][23], "a b"); }},
        {"band that is no letter", [](Session& s) { s.settings["report_band"] = "\xc3\xa9"; }, 1, 1,
         "magnitudes left out", [](Session& s) { EXPECT_EQ(parse80(mpc_lines(s)[0]).band, " "); }},
        {"SNR of thousands", [&](Session& s) { meas(s).snr = 2345.678; }, 1, 1, "",
         [](Session& s) { EXPECT_NE(report(s, 1).find(" Gr C  2345.7   "), std::string::npos); }},
    };
    // Every case produces all three reports, so a single bad field is checked against all three
    // layouts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = base_session();
        c.edit(s);
        const std::string ades = report(s, 0), mpc = report(s, 2), phot = report(s, 1);
        size_t data = 0;
        bool past_header = false;
        for (const auto& l : split(ades, "\r\n")) {
            // After splitting on CRLF, a lone CR or LF left inside a line would mean a field
            // leaked a line break.
            EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos);
            if (past_header) {
                ++data;
                // 24 cells, one per column name of the header line, whatever the edit.
                EXPECT_EQ(cells(l).size(), 24u) << l;
            }
            if (l.rfind("permID", 0) == 0) past_header = true;
        }
        EXPECT_EQ(data, c.ades_lines);
        const std::vector<std::string> obs = mpc_lines(s);
        EXPECT_EQ(obs.size(), c.mpc_lines);
        for (const auto& l : obs) EXPECT_EQ(l.size(), 80u) << l;
        // 17 characters: the 15 of the end marker plus CRLF; the photometric report must always
        // close.
        EXPECT_EQ(phot.substr(phot.size() - 17), "----- end -----\r\n");
        // A stated text of "" skips the log check.
        if (*c.stated) {
            bool found = false;
            for (const auto& l : s.log) found = found || l.find(c.stated) != std::string::npos;
            EXPECT_TRUE(found) << c.stated;
        }
        // An empty check function is skipped.
        if (c.check) c.check(s);
    }
}

TEST(Reports, GatedByTheResults) {
    Session s = base_session();
    s.results_valid = false;
    // Each kind is empty while results are invalid, and a null session gives an empty report too.
    for (int kind : {0, 1, 2}) EXPECT_STREQ(engine_report(&s, kind), "");
    EXPECT_STREQ(engine_report(nullptr, 0), "");
    // Exclusions and note overrides reach the reports through the report movers.
    s = base_session();
    Mover second = s.manual_movers[0];
    second.designation = "2024 AB";
    s.manual_movers.push_back(second);
    // Excluding the first mover's only measurement leaves that mover with nothing to report, so
    // the second mover becomes the only reported one.
    s.exclusions[{0, 0}] = true;
    // The override key {1, 0} names the second mover's first measurement; its note K must reach
    // both the ADES notes column and column 14 of the 80-column line.
    s.note_overrides[{1, 0}] = "K";
    const auto rows = ades_rows(s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "2024 AB");
    EXPECT_EQ(rows[0][2], "PKK3A00");  // report index 0: the first mover is not reported
    EXPECT_EQ(rows[0][22], "K");
    EXPECT_EQ(parse80(mpc_lines(s)[0]).note, "K");
}
