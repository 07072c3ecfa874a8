// Pieces shared by the three observation reports: the builders' result with the problems
// they met, setting texts made safe for a report line, number fields, and the check that
// a measurement can be reported at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"

namespace orvane {

// A report and the problems met while building it, one sentence each (for example a
// measurement left out for want of a sky position). The report is well formed either way.
struct ReportText {
    std::string text;
    std::vector<std::string> problems;
};

// The setting's text for a report line: control bytes and '|' as spaces, surrounding spaces
// trimmed, and cut to at most `max_chars` characters (UTF-8 sequences stay whole; 0 = no
// limit). A cut is added to `problems`, naming `what`.
std::string report_setting(const Settings& settings, const std::string& key, size_t max_chars,
                           const char* what, std::vector<std::string>& problems);

// `text` cut to at most `max_chars` characters without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, size_t max_chars);

// "%.*f" of a value.
std::string fixed(double value, int decimals);

// "%.*f" of a positive quantity that must be written greater than zero in at most
// `max_len` characters; "" when it is not finite, reads as zero or does not fit.
std::string positive_fixed(double value, int decimals, size_t max_len);

// A number right-aligned in `width` characters with up to `decimals` decimals, fewer when
// it would not fit; `width` spaces when it is not finite or does not fit at all.
std::string fit_number(double value, int width, int decimals);

// Right ascension brought into [0, 360) degrees.
double normalized_ra(double ra);

// Three or four letters and digits: the shape of an MPC station code.
bool station_code_shape(const std::string& code);

// The frame of a measurement, or nullptr when its index is outside the frames.
const Frame* frame_of(const std::vector<Frame>& frames, const Measurement& m);

// "" when the measurement has a time and a sky position to report; otherwise the reason.
std::string unreportable_position(const std::vector<Frame>& frames, const Measurement& m);

// "" when the measurement has a time to report; otherwise the reason.
std::string unreportable_time(const Measurement& m);

// How problem lines name a measurement: "object NAME, image N" with the designation (or
// the temporary designation when it has none) and the 1-based frame number.
std::string measurement_name(const ReportMover& mover, const std::string& trksub,
                             const Measurement& m);

}  // namespace orvane
