/*
 * Holds the helpers the report writers share: trimming and cutting setting text, number formats
 * that fit their fields, RA wrapping, frame lookup, and the checks whose reasons become the
 * problems that name each measurement.
 */
#include "report_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "formats.h"
#include "session/c_numbers.h"
#include "session/settings.h"

namespace orvane {

std::string cut_utf8(std::string_view text, size_t max_chars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        // Only lead bytes count as characters, so a multi-byte letter stays whole. E.g. "Müller"
        // with a limit of 3 is cut before the second l: "Mül".
        if (!continuation && chars++ == max_chars) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string report_setting(const Settings& settings, const std::string& key, size_t max_chars,
                           const char* what, std::vector<std::string>& problems) {
    const std::string clean = psv_clean(setting_text(settings, key));
    const size_t b = clean.find_first_not_of(' ');
    // A blank setting gives "" without a problem. A limit of 0 means no cut, so `what` is then
    // unused.
    if (b == std::string::npos) return std::string();
    const std::string trimmed = clean.substr(b, clean.find_last_not_of(' ') - b + 1);
    if (max_chars == 0) return trimmed;
    std::string out = cut_utf8(trimmed, max_chars);
    if (out.size() < trimmed.size())
        problems.push_back(std::string(what) + " is longer than " + std::to_string(max_chars) +
                           " characters — cut to \"" + out + "\"");
    return out;
}

std::string fixed(double value, int decimals) {
    char buf[400];
    snprintf_c(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string positive_fixed(double value, int decimals, size_t max_len) {
    if (!std::isfinite(value) || !(value > 0)) return std::string();
    const std::string s = fixed(value, decimals);
    // Also rejects a value that prints as zero, e.g. 0.004 with two decimals -> "0.00".
    if (s.size() > max_len || !(strtod_c(s.c_str(), nullptr) > 0)) return std::string();
    return s;
}

std::string fit_number(double value, int width, int decimals) {
    if (std::isfinite(value)) {
        // Decimals are dropped until the field fits, e.g. width 6: 123.4567 -> "123.46". A value
        // too wide even with none gives blanks.
        for (int d = decimals; d >= 0; --d) {
            char buf[400];
            snprintf_c(buf, sizeof buf, "%*.*f", width, d, value);
            if (static_cast<int>(std::string(buf).size()) <= width) return buf;
        }
    }
    return std::string(static_cast<size_t>(width), ' ');
}

double normalized_ra(double ra) {
    double r = std::fmod(ra, 360.0);
    if (r < 0) r += 360.0;
    // fmod of a tiny negative angle plus 360 rounds to exactly 360, which this maps to 0.
    return r >= 360.0 ? 0.0 : r;
}

bool station_code_shape(const std::string& code) {
    if (code.size() < 3 || code.size() > 4) return false;
    for (char c : code)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

const Frame* frame_of(const std::vector<Frame>& frames, const Measurement& m) {
    if (m.frame < 0 || static_cast<size_t>(m.frame) >= frames.size()) return nullptr;
    return &frames[static_cast<size_t>(m.frame)];
}

std::string unreportable_time(const Measurement& m) {
    // Years 0..9999 keep the dates of every report in their four digits.
    if (!std::isfinite(m.jd) || m.jd < 1721057.5 || m.jd >= 5373484.5) return "no valid time";
    return std::string();
}

std::string unreportable_position(const std::vector<Frame>& frames, const Measurement& m) {
    std::string why = unreportable_time(m);
    if (!why.empty()) return why;
    // Any finite RA passes because the writers normalize it.
    if (std::isfinite(m.ra) && std::isfinite(m.dec) && std::fabs(m.dec) <= 90.0) return std::string();
    const Frame* f = frame_of(frames, m);
    if (f && !f->solved) return "no sky position (the plate is not solved)";
    return "no sky position";
}

std::string measurement_name(const ReportMover& mover, const std::string& trksub,
                             const Measurement& m) {
    std::string name = psv_clean(mover.designation);
    // A blank designation uses trkSub. Images count from 1, e.g. frame 2 -> "image 3".
    if (name.find_first_not_of(' ') == std::string::npos) name = trksub;
    return "object " + name + ", image " + std::to_string(static_cast<long>(m.frame) + 1);
}

}  // namespace orvane
