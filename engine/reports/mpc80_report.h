// The Minor Planet Center's 80-column report: six header lines (COD, OBS, MEA, TEL, NET,
// ACK) and one observation line of exactly 80 characters per reported measurement; lines
// end in LF.
#pragma once

#include <string>
#include <vector>

#include "reports/report_text.h"
#include "session/session.h"

namespace orvane {

// The report of `movers` (report index = position in the list). Measurements without a
// time or sky position are left out; a field that cannot be written in its columns is
// blanked (or the temporary designation stands in for the designation), and every such
// case is named in the problems.
ReportText mpc80_report(const Session& session, const std::vector<ReportMover>& movers);

// Columns 1-12 of an observation line for a designation, "" when it cannot be written there
// (a number too large to pack, or text outside printable ASCII). `cut` is set when a free
// text designation is longer than the seven columns it gets.
std::string mpc80_designation(const std::string& designation, bool& cut);

// "YYYY MM DD.ddddd": the date of a JD with the day fraction to five decimals, the fraction
// carried into the next day when it rounds up to 1; "" when the year has no four digits.
std::string mpc80_date(double jd);

}  // namespace orvane
