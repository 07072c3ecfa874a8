// The photometric report: a plain table of the magnitude of every reported measurement
// (Julian Date, magnitude, band, SNR, zero point, catalogue, designation) between a header
// of seven lines and the line "----- end -----"; lines end in CR LF.
#pragma once

#include <vector>

#include "reports/report_text.h"
#include "session/session.h"

namespace orvane {

// The report of `movers`. A measurement without a valid time is left out; a number that is
// unknown or too wide for its column is written as blanks of the column's width.
ReportText photometric_report(const Session& session, const std::vector<ReportMover>& movers);

}  // namespace orvane
