// Saving the three reports of the session: "SAVE ADES · PHOTOMETRIC · MPC 80" on an object card.
#pragma once

#include <string>

namespace orvane_app {

struct ReportSave {
    bool ok = false;
    std::string status;  // the status line that says where, or what failed and why
};

// Writes engine_report kinds 0, 1 and 2, byte for byte, to folder + "ADESReport.psv",
// "PhotReport.txt" and "MPCReport.txt" (`folder` ends with a separator). The three files are
// written beside their targets first and replace them only when all three are complete: a
// folder that is read-only or full leaves every earlier report as it was.
ReportSave save_reports_in(const std::string& folder);

// save_reports_in(output_dir()), then the status; on success the folder is shown in the
// desktop's file manager.
void save_reports();

}  // namespace orvane_app
