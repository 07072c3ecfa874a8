// The ADES report in pipe-separated form (PSV), as the Minor Planet Center accepts it:
// the header block (observatory, submitter, observers, measurers, telescope, software),
// the column header line and one data line per reported measurement; lines end in CR LF.
#pragma once

#include <string>
#include <vector>

#include "reports/report_text.h"
#include "session/session.h"

namespace orvane {

// The report of `movers` (report index = position in the list) with the session's settings,
// frames and run gain. Measurements without a time or sky position are left out and named
// in the problems; fields that cannot be written validly are left empty.
ReportText ades_psv_report(const Session& session, const std::vector<ReportMover>& movers);

// The telescope design: `telescope_design`, else a word found in `telescope` (Schmidt,
// Refractor, Cassegrain, Reflector), else "Unknown".
std::string telescope_design(const Settings& settings);

// The aperture in metres: `telescope_aperture_m`, else a size in m or cm in `telescope`,
// else `focal_length_mm` over the focal ratio after "f/" in `telescope`, else 0.
double telescope_aperture(const Settings& settings);

}  // namespace orvane
