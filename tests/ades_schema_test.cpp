// The ADES report against the outside world: each PSV report is turned into ADES XML by a
// small converter of this test's own and validated with xmllint against the IAU ADES 2022
// schemas (tests/fixtures/ades); and its layout is compared with a real amateur submission.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "image/obs_time.h"
#include "psv_text.h"
#include "orvane_engine.h"
#include "session/session.h"
#include "session/settings.h"

namespace fs = std::filesystem;
using namespace orvane;
using namespace psv_text;

namespace {

// 2023MQ5.psv: a real PSV submission by station J95 (Great Shefford), from IAU-ADES/ADES-Master
// commit bb78aac5, examples/tests/input/2023MQ5.psv (its software block was removed there).
const char* kRealPsv =
    "# version=2017\n"
    "# observatory\n"
    "! mpcCode J95\n"
    "! name Great Shefford\n"
    "# submitter\n"
    "! name P. Birtwhistle\n"
    "# observers\n"
    "! name P. Birtwhistle\n"
    "# measurers\n"
    "! name P. Birtwhistle\n"
    "# telescope\n"
    "! design Schmidt-Cassegrain\n"
    "! aperture 0.41\n"
    "! fRatio 6.3\n"
    "! detector CCD\n"
    "permID |provID     |trkSub  |artSat      |mode|stn |obsTime                |ra         |dec        "
    "|rmsRA|rmsDec|astCat  |mag  |rmsMag|band|photCat |photAp|logSNR|seeing|exp |rmsFit|nStars|notes|remarks\n"
    "       |2023 MQ5   |        |            | CCD|J95 |2023-07-06T00:17:43.77Z|273.13141  |+40.61177  "
    "|0.11 |0.12  |   Gaia2|20.2 |0.14  |   G|   Gaia2| 7.5  |0.95  |3.8   | 658|0.13  |   183|K    |\n"
    "       |2023 MQ5   |        |            | CCD|J95 |2023-07-06T00:39:17.00Z|273.15447  |+40.59873  "
    "|0.14 |0.14  |   Gaia2|     |      |    |        |      |0.44  |4.3   |1316|0.12  |   178|K    |\n";

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("orvane_ades_" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

std::string xml_escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// PSV to ADES XML: "# group" opens a context element, "! key value" is one element in it,
// the first other line names the columns, and each data line becomes one <optical> with an
// element per non-empty field. Throws when the text has no version line.
std::string psv_to_xml(const std::string& psv) {
    std::string version, context, data, group;
    std::vector<std::string> names;
    auto close_group = [&] {
        if (!group.empty()) context += "</" + group + ">";
        group.clear();
    };
    for (const std::string& l : lines_of(psv)) {
        if (l.rfind("# version=", 0) == 0) {
            version = trimmed(l.substr(10));
        } else if (l.rfind("# ", 0) == 0) {
            close_group();
            group = trimmed(l.substr(2));
            context += "<" + group + ">";
        } else if (l.rfind("! ", 0) == 0) {
            const std::string rest = l.substr(2);
            const size_t sp = rest.find(' ');
            const std::string key = rest.substr(0, sp);
            const std::string value = sp == std::string::npos ? "" : trimmed(rest.substr(sp + 1));
            context += "<" + key + ">" + xml_escaped(value) + "</" + key + ">";
        } else if (names.empty()) {
            close_group();
            for (const auto& c : cells(l)) names.push_back(trimmed(c));
        } else if (!l.empty()) {
            const std::vector<std::string> v = cells(l);
            data += "<optical>";
            for (size_t i = 0; i < v.size() && i < names.size(); ++i) {
                const std::string value = trimmed(v[i]);
                if (!value.empty()) data += "<" + names[i] + ">" + xml_escaped(value) + "</" + names[i] + ">";
            }
            data += "</optical>\n";
        }
    }
    if (version.empty()) throw std::runtime_error("no version line");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ades version=\"" + version +
           "\"><obsBlock><obsContext>" + context + "</obsContext><obsData>\n" + data +
           "</obsData></obsBlock></ades>\n";
}

// xmllint's verdict on the XML form of a PSV text: "" when valid, else its messages.
std::string schema_problems(const std::string& psv, const char* schema, const fs::path& dir) {
    static int serial = 0;
    const fs::path xml = dir / ("report_" + std::to_string(++serial) + ".xml");
    {
        std::ofstream f(xml, std::ios::binary);
        f << psv_to_xml(psv);
    }
    const fs::path xsd = fs::path(ORVANE_SOURCE_DIR) / "tests" / "fixtures" / "ades" / schema;
    const std::string cmd = "xmllint --noout --schema '" + xsd.string() + "' '" + xml.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "xmllint could not be started";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return out.empty() ? "xmllint failed (is libxml2-utils installed?)" : out;
}

Measurement meas(double jd, double ra, double dec, double mag) {
    Measurement m;
    m.frame = 0;
    m.x = m.y = 50;
    m.jd = jd;
    m.ra = ra;
    m.dec = dec;
    m.mag = mag;
    m.snr = 25;
    m.peak_snr = 30;
    m.fwhm = 2.6;
    return m;
}

// A solved frame and one manual mover per kind of object, with the awkward values a
// report must carry: missing magnitudes, declinations just south of 0, times that carry
// into the next second and the next day, a right ascension that wraps, notes and remarks.
Session varied_session() {
    Session s;
    fill_default_settings(s.settings);
    s.settings["observer"] = "J. Doe";
    s.settings["measurer"] = "R. Roe";
    s.settings["telescope"] = "0.35 m f/7 reflector";
    Frame f;
    f.width = f.height = 100;
    f.jd = calendar_to_jd(2024, 3, 5, 76230.5);
    f.exposure = 60;
    f.seeing = 2.8;
    f.solved = true;
    PlateSolution& p = f.plate;
    p.xi_terms = {0, 0.63, 0};
    p.eta_terms = {0, 0, 0.63};
    p.fit_rms_xi = p.fit_rms_eta = 0.09;
    p.error_xi = p.error_eta = 0.1;
    p.nref = 41;
    p.zero_point = 22.7;
    p.zero_point_sigma = p.zero_point_sigma2 = 0.04;
    s.frames = {f};

    const double day = calendar_to_jd(2024, 3, 5, 0);
    const std::pair<const char*, std::vector<Measurement>> movers[] = {
        {"433", {meas(day + 0.3, 10, -0.0000001, 15.2), meas(day + 0.31, 10.001, -0.0, kNaN)}},
        {"123456", {meas(calendar_to_jd(2024, 3, 5, 86399.9996), 359.9999999, -0.4 / 3600, 17.0)}},
        {"700000", {meas(calendar_to_jd(2024, 3, 5, 3599.9996), 0.0, -89.9999, 18.0)}},
        {"(433) Eros", {meas(day + 0.4, 200, 45, 12.3)}},
        {"2024 AB12", {meas(day + 0.5, 300, -12.5, kNaN), meas(day + 0.51, 300.01, -12.49, 19.94)}},
        {"1998 ss", {meas(day + 0.5, 301, 1, 20.1)}},
        {"C/2024 A1", {meas(day + 0.6, 45, 30, 16.0)}},
        {"C/2020 F3 (NEOWISE)", {meas(day + 0.6, 46, 31, 6.0)}},
        {"1P/Halley", {meas(day + 0.6, 47, 32, 24.9)}},
        {"", {meas(day + 0.7, 90, 10, 21.0)}},
        {"Comet X", {meas(day + 0.8, 91, 11, 21.5)}},
    };
    for (const auto& [designation, ms] : movers) {
        Mover mv;
        mv.designation = designation;
        mv.measurements = ms;
        s.manual_movers.push_back(mv);
    }
    Measurement& odd = s.manual_movers[3].measurements[0];
    odd.note = "K";
    odd.remarks = "seen on a stacked frame & <checked>";
    s.manual_movers[4].measurements[1].note = "*";
    s.manual_movers[4].measurements[1].remarks = "a|b";
    s.manual_movers[6].measurements[0].snr = 12345;
    s.manual_movers[7].measurements[0].snr = kNaN;
    s.manual_movers[8].measurements[0].frame = 5;  // no frame: its fields stay empty
    s.results_valid = true;
    return s;
}

}  // namespace

TEST(AdesSchema, ReportsOfEveryKindValidate) {
    Scratch scratch;
    const std::vector<std::function<void(Settings&)>> variants = {
        [](Settings&) {},
        [](Settings& s) { s["report_band"] = "V"; },
        [](Settings& s) { s["report_band"] = "B"; },
        [](Settings& s) { s["report_band"] = "G"; },
        [](Settings& s) { s["report_band"] = "C"; },
        [](Settings& s) {
            s["ades_six_digit_positions"] = "1";
            s["ades_two_digit_mags"] = "1";
        },
        [](Settings& s) {
            s["observer"] = "Jos\xc3\xa9 \xc3\x87" + std::string(140, 'e');
            s["measurer"] = "";
            s["telescope_design"] = "Schmidt-Cassegrain with a long description";
            s["telescope_detector"] = "CMOS\tcamera";
        },
        [](Settings& s) {
            s["observer"] = s["measurer"] = "";
            s["mpc_code"] = "J95";
            s["telescope"] = "";
            s["telescope_aperture_m"] = "1.2";
        },
    };
    for (size_t i = 0; i < variants.size(); ++i) {
        Session s = varied_session();
        variants[i](s.settings);
        const std::string psv = engine_report(&s, 0);
        ASSERT_FALSE(psv.empty());
        EXPECT_EQ(psv.find("|Gr|"), std::string::npos);
        EXPECT_NE(psv.find("  Gr|"), std::string::npos);
        EXPECT_EQ(schema_problems(psv, "submit.xsd", scratch.dir), "") << "variant " << i << "\n" << psv;
        EXPECT_EQ(schema_problems(psv, "general.xsd", scratch.dir), "") << "variant " << i;
    }
}

// The validation is not a formality: what the report would be without its guards is
// rejected, and so is the aperture 0.0 written when no aperture is known (which the report
// states as a problem).
TEST(AdesSchema, FaultsAreRejected) {
    Scratch scratch;
    Session s = varied_session();
    const std::string good = engine_report(&s, 0);
    ASSERT_EQ(schema_problems(good, "submit.xsd", scratch.dir), "");
    const std::pair<std::string, std::string> faults[] = {
        {"\n433    |           |", "\nC3456  |           |"},      // a packed number as permID
        {"\n       |           |P", "\n       |Comet X    |P"},  // free text as provID
        {"! aperture 0.35", "! aperture 0.0"},
        {"|15.2 |", "|  nan|"},
        {"|     |      |    |", "|     |      |  Gr|"},  // a band without its magnitude
    };
    for (const auto& [from, to] : faults) {
        std::string bad = good;
        const size_t at = bad.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        bad.replace(at, from.size(), to);
        EXPECT_NE(schema_problems(bad, "submit.xsd", scratch.dir), "") << to;
    }
    s.settings["telescope"] = "";
    engine_report(&s, 0);
    bool stated = false;
    for (const auto& l : s.log) stated = stated || l.find("the report says 0.0") != std::string::npos;
    EXPECT_TRUE(stated);
}

// The converter reads a real submission, which validates once its 2017 version line is
// brought to 2022; and our report has the same layout: the same header blocks in the same
// order, the columns in the same order with the same alignment, and a "|" count per line
// equal to the column line's.
TEST(AdesSchema, LooksLikeARealSubmission) {
    Scratch scratch;
    std::string real = kRealPsv;
    real.replace(real.find("2017"), 4, "2022");
    EXPECT_EQ(schema_problems(real, "submit.xsd", scratch.dir), "");

    Session s = varied_session();
    const std::vector<std::string> ours = lines_of(engine_report(&s, 0));
    const std::vector<std::string> theirs = lines_of(kRealPsv);

    auto header_words = [](const std::vector<std::string>& lines) {
        std::vector<std::string> w;
        for (const auto& l : lines)
            if (!l.empty() && (l[0] == '#' || l[0] == '!')) w.push_back(l.substr(0, l.find(' ', 2)));
        return w;
    };
    const std::vector<std::string> want = {"# version=2017", "# observatory", "! mpcCode", "# submitter",
                                           "! name", "# observers", "! name", "# measurers", "! name",
                                           "# telescope", "! design", "! aperture", "! detector"};
    for (const auto* lines : {&ours, &theirs}) {
        std::vector<std::string> words = header_words(*lines);
        size_t at = 0;
        for (const auto& w : words)
            if (at < want.size() && (w == want[at] || (at == 0 && w.rfind("# version=", 0) == 0))) ++at;
        EXPECT_EQ(at, want.size());
    }

    auto column_line = [](const std::vector<std::string>& lines) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("permID", 0) == 0) return i;
        return lines.size();
    };
    const size_t oc = column_line(ours), tc = column_line(theirs);
    ASSERT_LT(oc, ours.size());
    ASSERT_LT(tc, theirs.size());
    for (const auto* lines : {&ours, &theirs}) {
        const size_t c = lines == &ours ? oc : tc;
        const size_t pipes = cells((*lines)[c]).size();
        for (size_t i = c + 1; i < lines->size(); ++i) EXPECT_EQ(cells((*lines)[i]).size(), pipes);
    }
    // Alignment of each column both files fill: right-aligned values start with a space.
    std::vector<std::string> on = cells(ours[oc]), tn = cells(theirs[tc]);
    for (auto& n : on) n = trimmed(n);
    for (auto& n : tn) n = trimmed(n);
    const std::vector<std::string> ov = cells(ours[oc + 1]), tv = cells(theirs[tc + 1]);
    size_t compared = 0, last = 0;
    for (size_t j = 0; j < tn.size(); ++j) {
        size_t i = 0;
        while (i < on.size() && on[i] != tn[j]) ++i;
        if (i == on.size()) continue;  // artSat: we write no artificial satellites
        EXPECT_GE(i, last) << tn[j];
        last = i;
        const std::string& a = ov[i];
        const std::string& b = tv[j];
        if (trimmed(a).empty() || trimmed(b).empty() || tn[j] == "remarks") continue;
        const bool b_right = b.front() == ' ' && b.back() != ' ';
        const bool b_left = b.front() != ' ';
        if (!b_right && !b_left) continue;  // photAp of the real file is centred
        EXPECT_EQ(a.front() == ' ', b_right) << tn[j] << ": '" << a << "' / '" << b << "'";
        ++compared;
    }
    EXPECT_GE(compared, 15u);
}
