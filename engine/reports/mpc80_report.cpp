/*
 * Turns settings and movers into the 80-column report text. The header comes from trimmed
 * settings; then each mover's measurements become fixed-column lines through observation_line,
 * which shares one LineStyle built once per report. Any field that does not fit its columns is
 * blanked, cut or replaced, and each case adds a sentence to the problems instead of stopping the
 * report.
 */
#include "mpc80_report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "image/obs_time.h"
#include "reports/designations.h"
#include "reports/formats.h"
#include "session/c_numbers.h"
#include "session/settings.h"

namespace orvane {

namespace {

constexpr size_t kLineLength = 80;
constexpr size_t kHeaderText = kLineLength - 4;  // after "OBS " and the like

// Any byte outside 32..126 fails whatever the signedness of char, so UTF-8 text is rejected.
bool printable_ascii(const std::string& s) {
    for (char c : s)
        if (c < 32 || c > 126) return false;
    return true;
}

std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text.substr(0, width) : text + std::string(width - text.size(), ' ');
}

// Columns 78-80: the station code, three printable characters.
std::string code_columns(const std::string& code, std::vector<std::string>& problems) {
    // A short code is padded with blanks and a long one cut, e.g. "G961" -> "G96"; any change is
    // reported, but the columns are still written.
    std::string out = padded(code, 3);
    for (char& c : out)
        if (c < 32 || c > 126) c = '?';
    if (code.size() != 3 || out != code)
        problems.push_back("the MPC code \"" + code + "\" does not fill columns 78-80 — written as \"" +
                           out + "\"");
    return out;
}

// The 80-column letter of the report band: a Sloan band ("Sg", "Sr", ...) by its lower-case
// letter, as the MPC converts ADES bands; any other band by its first character; R when
// none is set.
char band_letter(const std::string& band) {
    // "Sr" -> 'r', "V" -> 'V', "" -> 'R'.
    if (band.empty()) return 'R';
    if (band.size() == 2 && band[0] == 'S' && band[1] >= 'a' && band[1] <= 'z') return band[1];
    return band[0];
}

// What every observation line shares: the station columns and how to write the position
// and the magnitude.
struct LineStyle {
    std::string code_columns;
    bool extra_digit = false;
    bool mags = true;
    char band = 'R';
};

// The 80 columns of measurement m, or "" (with the reason in `problems`) when it has no
// time or sky position to report.
std::string observation_line(const std::vector<Frame>& frames, const LineStyle& style,
                             const std::string& designation, const Measurement& m,
                             const std::string& name, std::vector<std::string>& problems) {
    // The position check runs first so its reason wins. The date is only formatted for
    // measurements that pass, and mpc80_date gives "" instead of 16 characters when the year does
    // not fit.
    std::string why = unreportable_position(frames, m);
    const std::string date = why.empty() ? mpc80_date(m.jd) : std::string();
    if (why.empty() && date.size() != 16) why = "no valid time";
    if (!why.empty()) {
        problems.push_back(name + ": " + why + " — left out");
        return std::string();
    }
    // Only the first byte of the note fits column 14; a control or multi-byte character is
    // blanked.
    char note = m.note.empty() ? ' ' : m.note[0];
    if (note < 32 || note > 126) {
        problems.push_back(name + ": the note \"" + psv_clean(m.note) +
                           "\" is not a printable ASCII character — column 14 left blank");
        note = ' ';
    }
    std::string mag(6, ' ');
    // Six characters hold magnitudes from -9.9 to 99.9 and the band, e.g. 18.34 -> "18.3 R"; 123.4
    // needs seven and is blanked. With magnitudes off, the columns stay blank silently.
    if (style.mags && std::isfinite(m.mag)) {
        char buf[64];
        snprintf_c(buf, sizeof buf, "%4.1f %c", m.mag, style.band);
        if (std::string(buf).size() == 6)
            mag = buf;
        else
            problems.push_back(name + ": the magnitude " + buf + " does not fit columns 66-70 — left blank");
    } else if (style.mags) {
        problems.push_back(name + ": no magnitude — columns 66-71 left blank");
    }
    // Designation 12, blank, note, C, date 16, blank, RA 12, Dec 12, nine blanks, magnitude 6, six
    // blanks, station 3 = 80. RA is first brought into 0..360.
    const std::string line = padded(designation, 12) + " " + note + "C" + date + " " +
                             padded(format_ra(normalized_ra(m.ra), style.extra_digit), 12) +
                             padded(format_dec(m.dec, style.extra_digit), 12) + std::string(9, ' ') + mag +
                             std::string(6, ' ') + style.code_columns;
    if (line.size() != kLineLength) {
        problems.push_back(name + ": the line does not fit 80 columns — left out");
        return std::string();
    }
    return line;
}

}  // namespace

// Packed forms sit where the layout puts them: numbers and numbered comets in columns 1-5, comet
// provisionals in 5-12, other provisionals and text in 6-12. A number too large to pack keeps its
// cleaned text, so the length test sends it to the fallback.
std::string mpc80_designation(const std::string& designation, bool& cut) {
    cut = false;
    const DesignationForms f = designation_forms(designation);
    switch (f.kind) {
        case DesignationKind::Number:
            return f.packed.size() == 5 ? f.packed + std::string(7, ' ') : std::string();
        case DesignationKind::NumberedComet:
            return f.packed + std::string(7, ' ');
        case DesignationKind::CometProvisional:
            return "    " + f.packed;
        case DesignationKind::Provisional:
            return "     " + f.packed;
        case DesignationKind::Text:
            if (!printable_ascii(f.cleaned)) return std::string();
            cut = f.cleaned.size() > 7;
            return "     " + padded(f.packed, 7);
        case DesignationKind::None:
            break;
    }
    return std::string();
}

std::string mpc80_date(double jd) {
    if (!std::isfinite(jd) || std::fabs(jd) > 1e9) return std::string();
    CalendarDate c = jd_to_calendar(jd);
    char day[64];
    // Day and fraction print together, e.g. day 7 and 0.25 -> "07.25000"; a fraction of 0.999995
    // or more rounds to day + 1.
    snprintf_c(day, sizeof day, "%08.5f", c.day + c.fraction);
    if (strtod_c(day, nullptr) >= c.day + 1) {
        // 0.999995 of a day and more: midnight of the next day.
        c = jd_to_calendar(jd + 1e-5);
        snprintf_c(day, sizeof day, "%08.5f", static_cast<double>(c.day));
    }
    if (c.year < 0 || c.year > 9999) return std::string();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d %02d %s", c.year, c.month, day);
    return buf;
}

ReportText mpc80_report(const Session& s, const std::vector<ReportMover>& movers) {
    ReportText r;
    const Settings& st = s.settings;
    // The code is written in full; only the observation lines limit it to three columns. Other
    // header texts are cut to 76 characters to fit after their four-character tag.
    const std::string code = report_setting(st, "mpc_code", 0, "", r.problems);
    r.text += "COD " + code + "\n";
    r.text += "OBS " + report_setting(st, "observer", kHeaderText, "the observer name", r.problems) + "\n";
    r.text += "MEA " + report_setting(st, "measurer", kHeaderText, "the measurer name", r.problems) + "\n";
    r.text += "TEL " + report_setting(st, "telescope", kHeaderText, "the telescope", r.problems) + "\n";
    r.text += "NET Gaia-DR3\n";
    r.text += "ACK Orvane\n";
    // With no movers the report is the header alone, and no station or band problem is raised.
    if (movers.empty()) return r;

    const std::string code_cols = code_columns(code, r.problems);
    bool mags = setting_flag(st, "report_mags", true);
    const std::string band = setting_text(st, "report_band");
    const char letter = band_letter(band);
    // A band with no ASCII letter, e.g. "5", switches magnitudes off for the whole report.
    if (mags && !((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
        r.problems.push_back("the band \"" + psv_clean(band) + "\" gives no band letter — magnitudes left out");
        mags = false;
    }

    const LineStyle style{code_cols, setting_flag(st, "extra_time_digit", false), mags, letter};
    for (size_t k = 0; k < movers.size(); ++k) {
        const ReportMover& mv = movers[k];
        const std::string trksub = temporary_designation(mv, static_cast<long>(k));
        bool cut = false;
        std::string desig = mpc80_designation(mv.designation, cut);
        if (cut)
            r.problems.push_back("the designation \"" + psv_clean(mv.designation) +
                                 "\" is longer than columns 6-12 — cut to \"" + desig.substr(5) + "\"");
        // An empty designation falls back silently. Any other is reported, and five blanks plus
        // the seven-character trkSub fill columns 1-12 like a provisional designation.
        if (desig.empty()) {
            if (designation_forms(mv.designation).kind != DesignationKind::None)
                r.problems.push_back("the designation \"" + psv_clean(mv.designation) +
                                     "\" does not fit columns 1-12 — written as " + trksub);
            desig = "     " + trksub;
        }
        for (const Measurement& m : mv.measurements) {
            const std::string line =
                observation_line(s.frames, style, desig, m, measurement_name(mv, trksub, m), r.problems);
            if (!line.empty()) r.text += line + "\n";
        }
    }
    return r;
}

}  // namespace orvane
