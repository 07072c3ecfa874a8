/*
 * Builds the ADES pipe-separated observation report: a header block of observatory, submitter,
 * observer, measurer, telescope and software lines taken from the settings, a column-name line,
 * then one padded data line per reportable measurement of each report mover. ades_psv_report
 * drives the work; header_block fills a Header with the station code and format flags that every
 * data_line then reads, and data_line takes the frame's photometry and fit fields from
 * frame_fields. Nothing here fails: any value that is missing, out of range, cut or left out
 * becomes a sentence in the report's problem list. telescope_design and telescope_aperture prefer
 * explicit settings and otherwise read the free "telescope" text.
 */
#include "ades_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "astrometry/plate.h"
#include "image/obs_time.h"
#include "reports/designations.h"
#include "reports/formats.h"
#include "reports/uncertainty.h"
#include "session/c_numbers.h"
#include "session/constants.h"
#include "session/settings.h"

namespace orvane {

namespace {

// width pads the field; right aligns it to the right, but only in data lines, because joined keeps
// the column-name line left-aligned.
struct Column {
    const char* name;
    size_t width;  // 0: no padding
    bool right;
};

// The enum indexes kColumns and every field array; kFieldCount must stay last because it sizes
// both, and the enum order is the column order of every line.
enum Field {
    kPermId, kProvId, kTrkSub, kMode, kStn, kObsTime, kRa, kDec, kRmsRa, kRmsDec, kAstCat,
    kMag, kRmsMag, kBand, kFltr, kPhotCat, kPhotAp, kLogSnr, kSeeing, kExp, kRmsFit, kNStars,
    kNotes, kRemarks, kFieldCount
};

// Entries must follow the Field enum order one for one; remarks has width 0 so the last column is
// never padded.
constexpr std::array<Column, kFieldCount> kColumns = {{
    {"permID", 7, false},  {"provID", 11, false}, {"trkSub", 8, false},  {"mode", 4, true},
    {"stn", 4, false},     {"obsTime", 24, false}, {"ra", 11, false},     {"dec", 11, false},
    {"rmsRA", 6, false},   {"rmsDec", 6, false},  {"astCat", 8, true},   {"mag", 5, false},
    {"rmsMag", 6, false},  {"band", 4, true},     {"fltr", 4, false},    {"photCat", 8, true},
    {"photAp", 6, false},  {"logSNR", 6, false},  {"seeing", 6, false},  {"exp", 4, true},
    {"rmsFit", 6, false},  {"nStars", 6, true},   {"notes", 5, false},   {"remarks", 0, false},
}};

// Longest texts the ADES schema allows for names and telescope words.
constexpr size_t kNameChars = 100;
constexpr size_t kWordChars = 25;
constexpr size_t kRemarkChars = 300;

// The magnitudes the ADES schema accepts.
constexpr double kMinMag = -5.0;
constexpr double kMaxMag = 35.0;

constexpr const char* kEol = "\r\n";

// Text already at or beyond the width comes back whole, so long values widen their column instead
// of being cut; for example "CCD" at width 4, right-aligned, gives " CCD".
std::string padded(const std::string& text, size_t width, bool right) {
    if (text.size() >= width) return text;
    const std::string pad(width - text.size(), ' ');
    return right ? pad + text : text + pad;
}

// Fields are separated by '|' with no bar at either end; header true forces left alignment for the
// names line.
std::string joined(const std::array<std::string, kFieldCount>& fields, bool header) {
    std::string line;
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (i) line += '|';
        line += padded(fields[i], kColumns[i].width, kColumns[i].right && !header);
    }
    return line;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal number (digits, point, exponent) starting at t[i]; the characters read, 0 for none.
size_t read_decimal(const std::string& t, size_t i, double& v) {
    // from_chars accepts no leading '+' or whitespace, so such text counts as no number and gives
    // 0.
    const auto r = std::from_chars(t.data() + i, t.data() + t.size(), v, std::chars_format::general);
    if (r.ec != std::errc()) return 0;
    return static_cast<size_t>(r.ptr - (t.data() + i));
}

// A size written in metres or centimetres in a telescope description, 0 when none.
double aperture_in_text(const std::string& t) {
    // The caller passes lower-cased text. A number directly after a letter or digit is skipped, so
    // "c11" yields nothing. "0.35m" gives 0.35 because the 'm' is not followed by a lowercase
    // letter, "0.4-m" gives 0.4 after skipping the dash, and "20 cm" gives 0.2, while "20mm" gives
    // nothing.
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (!((c >= '0' && c <= '9') || c == '.')) continue;
        if (i > 0 && is_alnum(t[i - 1])) continue;
        double v = 0;
        const size_t len = read_decimal(t, i, v);
        if (len == 0) continue;
        size_t j = i + len;
        while (j < t.size() && (t[j] == ' ' || t[j] == '-')) ++j;
        double a = 0;
        if (j < t.size() && t[j] == 'm' &&
            !(j + 1 < t.size() && t[j + 1] >= 'a' && t[j + 1] <= 'z'))
            a = v;
        else if (t.compare(j, 2, "cm") == 0)
            a = v / 100.0;
        if (a > 0 && std::isfinite(a)) return a;
        // Moves past the number just read, so a point or digit inside it is not taken as the start
        // of another number.
        i += len - 1;
    }
    return 0.0;
}

// The ADES notes: up to six letters and digits (the note codes of the MPC).
std::string ades_notes(const std::string& note) {
    std::string out;
    for (char c : note)
        if (is_alnum(c) && out.size() < 6) out += c;
    return out;
}

// Filled once by header_block and read by every data_line. aperture_radius is the setting's value
// in pixels and becomes photAp once multiplied by the pixel scale.
struct Header {
    std::string code;
    bool six_digits = false;
    bool two_digit_mags = false;
    double aperture_radius = 0.0;
};

// The name fallbacks run in order: the measurer falls back to the observer, then the submitter to
// the measurer. "Unknown" replaces an empty name only after that has been recorded as a problem.
// The observers block is written only when an observer is set.
std::string header_block(const Session& s, Header& h, std::vector<std::string>& problems) {
    const Settings& st = s.settings;
    h.code = report_setting(st, "mpc_code", 0, "", problems);
    if (h.code.empty())
        problems.push_back("no MPC code in the settings (mpc_code) — the station fields are empty");
    else if (!station_code_shape(h.code))
        problems.push_back("the MPC code \"" + h.code + "\" is not a station code (three or four letters or digits)");

    const std::string observer = report_setting(st, "observer", kNameChars, "the observer name", problems);
    std::string measurer = report_setting(st, "measurer", kNameChars, "the measurer name", problems);
    std::string submitter = report_setting(st, "submitter", kNameChars, "the submitter name", problems);
    if (measurer.empty()) measurer = observer;
    if (submitter.empty()) submitter = measurer;
    if (submitter.empty())
        problems.push_back("no observer, measurer or submitter name in the settings — the report names \"Unknown\"");
    if (measurer.empty()) measurer = "Unknown";
    if (submitter.empty()) submitter = "Unknown";

    const double aperture = telescope_aperture(st);
    if (!(aperture > 0))
        problems.push_back("the telescope aperture is not known (telescope_aperture_m) — the report says 0.0");
    const std::string full_design = telescope_design(st);
    const std::string design = cut_utf8(full_design, kWordChars);
    if (design != full_design)
        problems.push_back("the telescope design is longer than " + std::to_string(kWordChars) +
                           " characters — cut to \"" + design + "\"");
    std::string detector = report_setting(st, "telescope_detector", kWordChars, "the detector", problems);
    if (detector.empty()) detector = "CCD";

    std::string out;
    auto line = [&](const std::string& l) { out += l + kEol; };
    line("# version=2022");
    line("# observatory");
    line("! mpcCode " + h.code);
    line("# submitter");
    line("! name " + submitter);
    if (!observer.empty()) {
        line("# observers");
        line("! name " + observer);
    }
    line("# measurers");
    line("! name " + measurer);
    line("# telescope");
    line("! design " + design);
    // Apertures below 0.95 m get two decimals: 0.35 prints as "0.35", 1.2 as "1.2", and an unknown
    // 0 as "0.0".
    line("! aperture " + fixed(aperture, aperture > 0 && aperture < 0.95 ? 2 : 1));
    line("! detector " + detector);
    line("# software");
    line("! astrometry Orvane");
    line("! photometry Orvane");

    std::array<std::string, kFieldCount> names;
    for (size_t i = 0; i < kFieldCount; ++i) names[i] = kColumns[i].name;
    // The names line uses the same column widths, so data columns line up under it.
    line(joined(names, true));

    h.six_digits = setting_flag(st, "ades_six_digit_positions", false);
    h.two_digit_mags = setting_flag(st, "ades_two_digit_mags", false);
    h.aperture_radius = setting_number(st, "aperture_radius");
    return out;
}

// The fields of one data line that come from the frame and the measurement's photometry.
void frame_fields(const Frame& f, const Header& h, double snr,
                  std::array<std::string, kFieldCount>& out) {
    const PlateSolution& p = f.plate;
    // Adds the zero-point sigma and the SNR term in quadrature; the SNR is floored at 0.001 so
    // zero or negative values cannot divide by zero.
    out[kRmsMag] = positive_fixed(std::hypot(p.zero_point_sigma, kMagPerInverseSnrTo4Places / std::max(snr, 0.001)), 2, 6);
    out[kPhotAp] = positive_fixed(h.aperture_radius * 0.5 * (pixel_scale_x(p) + pixel_scale_y(p)), 1, 6);
    out[kSeeing] = positive_fixed(f.seeing, 1, 6);
    out[kExp] = positive_fixed(f.exposure, 0, 6);
    out[kRmsFit] = positive_fixed(std::hypot(p.fit_rms_xi, p.fit_rms_eta), 2, 6);
    // nStars stays empty when the plate has no reference stars.
    if (p.nref > 0) out[kNStars] = std::to_string(p.nref);
}

// One data line of measurement m of mover mv (which has a time and a sky position).
std::string data_line(const Session& s, const Header& h, const ReportMover& mv,
                      const DesignationForms& forms, const std::string& trksub, const Measurement& m,
                      const std::string& name, std::vector<std::string>& problems) {
    std::array<std::string, kFieldCount> f;
    f[kPermId] = forms.perm_id;
    // The provisional designation is written only when there is no permanent one.
    f[kProvId] = forms.perm_id.empty() ? forms.prov_id : std::string();
    f[kTrkSub] = trksub;
    f[kMode] = "CCD";
    f[kStn] = h.code;
    f[kObsTime] = iso_time_ms(m.jd) + "Z";

    const Frame* frame = frame_of(s.frames, m);
    PositionUncertainty u;
    if (frame) u = position_uncertainty(s.frames, mv, m, s);
    // Uses six decimals when the setting asks for them or either uncertainty is below 0.1, and
    // five otherwise. Without a frame, u keeps its default values.
    const int decimals = h.six_digits || std::min(u.sig_ra, u.sig_dec) < 0.1 ? 6 : 5;
    f[kRa] = fixed(normalized_ra(m.ra), decimals);
    // Rounding can turn a value such as 359.9999996 into "360.000000", so that text wraps to zero.
    if (strtod_c(f[kRa].c_str(), nullptr) >= 360.0) f[kRa] = fixed(0.0, decimals);
    char dec[64];
    // Adding +0.0 turns -0 into +0, and %+ always writes the sign.
    snprintf_c(dec, sizeof dec, "%+.*f", decimals, m.dec + 0.0);  // -0 as +0
    f[kDec] = dec;
    f[kRmsRa] = positive_fixed(u.sig_ra, 3, 7);
    f[kRmsDec] = positive_fixed(u.sig_dec, 3, 7);
    f[kAstCat] = "Gaia3";

    // The peak SNR stands in when the aperture SNR is not positive.
    const double snr = m.snr > 0 ? m.snr : m.peak_snr;
    // Without a frame, the photometric error, aperture, seeing, exposure, fit and star-count
    // fields stay empty.
    if (frame) frame_fields(*frame, h, snr, f);
    if (std::isfinite(m.mag) && m.mag >= kMinMag && m.mag <= kMaxMag) {
        f[kMag] = fixed(m.mag, h.two_digit_mags ? 2 : 1);
        f[kBand] = "Gr";
        f[kPhotCat] = "Gaia3";
    } else {
        // A band, a catalogue or an error without a magnitude would not be valid ADES.
        f[kRmsMag].clear();
        f[kPhotAp].clear();
        problems.push_back(name + (std::isfinite(m.mag) ? ": the magnitude " + fixed(m.mag, 1) + " is out of range"
                                                        : std::string(": no magnitude")) +
                           " — the photometry fields are empty");
    }
    // The SNR is floored at 1, so logSNR is never negative.
    if (std::isfinite(snr)) f[kLogSnr] = fixed(std::log10(std::max(snr, 1.0)), 2);
    f[kNotes] = ades_notes(m.note);
    // The mismatch means ades_notes dropped or cut characters.
    if (f[kNotes] != m.note)
        problems.push_back(name + ": the note \"" + psv_clean(m.note) +
                           "\" holds characters other than letters and digits — written as \"" + f[kNotes] + "\"");
    const std::string remarks = psv_clean(m.remarks);
    // Remarks made only of spaces leave the column empty.
    if (remarks.find_first_not_of(' ') != std::string::npos) {
        f[kRemarks] = cut_utf8(remarks, kRemarkChars);
        if (f[kRemarks] != remarks)
            problems.push_back(name + ": the remarks are longer than " + std::to_string(kRemarkChars) +
                               " characters — cut");
    }
    return joined(f, false);
}

}  // namespace

// The first keyword matched wins, so "schmidt-cassegrain" gives Schmidt and "newtonian" gives
// Reflector. Text with no known word gives "Unknown".
std::string telescope_design(const Settings& settings) {
    std::vector<std::string> unused;
    const std::string set = report_setting(settings, "telescope_design", 0, "", unused);
    if (!set.empty()) return set;
    const std::string t = lower_ascii(setting_text(settings, "telescope"));
    if (t.find("schmidt") != std::string::npos) return "Schmidt";
    if (t.find("refractor") != std::string::npos) return "Refractor";
    if (t.find("ritchey") != std::string::npos || t.find("cassegrain") != std::string::npos) return "Cassegrain";
    if (t.find("reflector") != std::string::npos) return "Reflector";
    if (t.find("newton") != std::string::npos) return "Reflector";
    return "Unknown";
}

// Sources are tried in order: the telescope_aperture_m setting, then a size written in the
// telescope text, then the focal length divided by the f-ratio. For example, focal_length_mm 2000
// with "f/10" gives 0.2 m. It returns 0 when none of these works.
double telescope_aperture(const Settings& settings) {
    const double set = setting_number(settings, "telescope_aperture_m");
    if (set > 0) return set;
    const std::string t = lower_ascii(setting_text(settings, "telescope"));
    const double a = aperture_in_text(t);
    if (a > 0) return a;
    const size_t f = t.find("f/");
    if (f == std::string::npos) return 0.0;
    double ratio = 0;
    const double focal = setting_number(settings, "focal_length_mm");
    if (read_decimal(t, f + 2, ratio) == 0 || !(ratio > 0) || !(focal > 0)) return 0.0;
    const double from_ratio = focal / ratio / 1000.0;
    return std::isfinite(from_ratio) ? from_ratio : 0.0;
}

// Each mover's temporary designation is derived from its position k in the list. A measurement
// that unreportable_position rejects gets no data line, only a problem naming the reason.
ReportText ades_psv_report(const Session& s, const std::vector<ReportMover>& movers) {
    ReportText r;
    Header h;
    r.text = header_block(s, h, r.problems);
    for (size_t k = 0; k < movers.size(); ++k) {
        const ReportMover& mv = movers[k];
        const DesignationForms forms = designation_forms(mv.designation);
        const std::string trksub = temporary_designation(mv, static_cast<long>(k));
        if (forms.kind == DesignationKind::Text)
            r.problems.push_back("the designation \"" + forms.cleaned +
                                 "\" is not an MPC designation — reported as " + trksub + " only");
        for (const Measurement& m : mv.measurements) {
            const std::string name = measurement_name(mv, trksub, m);
            const std::string why = unreportable_position(s.frames, m);
            if (why.empty())
                r.text += data_line(s, h, mv, forms, trksub, m, name, r.problems) + kEol;
            else
                r.problems.push_back(name + ": " + why + " — left out");
        }
    }
    return r;
}

}  // namespace orvane
