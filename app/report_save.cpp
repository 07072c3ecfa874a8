/*
 * Writes the session's three engine reports through ReplacingFile in two passes: first each
 * content is written and finished beside its target, then each file is committed in turn. The
 * first failure in either pass stops the work and returns a status that names the file, folder and
 * reason. save_reports runs this on output_dir(), sets the status, traces the outcome and, when
 * built with networking, opens the folder.
 */
#include "report_save.h"

#include <array>
#include <cstdio>
#include <memory>

#include "app_state.h"
#include "i18n.h"
#include "orvane_engine.h"
#include "session/replacing_file.h"

#if defined(ORVANE_HAVE_NET)
#include "net/http.h"
#endif

namespace orvane_app {

namespace {

struct ReportFile {
    int kind;
    const char* name;
};
// kind is the number passed to engine_report; the array order is also the commit order.
constexpr std::array<ReportFile, 3> kReports = {
    {{0, "ADESReport.psv"}, {1, "PhotReport.txt"}, {2, "MPCReport.txt"}}};

// `unchanged`: no report of the folder was replaced.
std::string failure_text(const std::string& name, const std::string& folder,
                         const std::string& reason, bool unchanged) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  unchanged ? tr("Reports not saved: %s in %s: %s. Earlier reports are unchanged.")
                            : tr("Report not saved: %s in %s: %s."),
                  name.c_str(), folder.c_str(), reason.c_str());
    return buf;
}

}  // namespace

ReportSave save_reports_in(const std::string& folder) {
    ReportSave result;
    std::array<std::unique_ptr<orvane::ReplacingFile>, kReports.size()> files;
    for (size_t i = 0; i < kReports.size(); ++i) {
        const char* text = engine_report(g_app.session, kReports[i].kind);
        files[i] = std::make_unique<orvane::ReplacingFile>(folder + kReports[i].name);
        orvane::ReplacingFile& f = *files[i];
        // A null report from the engine is written as an empty file.
        if (!f.write(text ? text : "") || !f.finish()) {
            result.status = failure_text(kReports[i].name, folder, f.error(), true);
            return result;  // the temporary files go with `files`
        }
    }
    for (size_t i = 0; i < kReports.size(); ++i) {
        if (!files[i]->commit()) {
            // Only a failure on the first commit leaves every earlier report untouched. Once one
            // file has been replaced, the single-report message is used.
            result.status = failure_text(kReports[i].name, folder, files[i]->error(), i == 0);
            return result;
        }
    }
    result.ok = true;
    result.status = tr("Reports saved to ") + folder;
    return result;
}

void save_reports() {
    const std::string folder = output_dir();
    const ReportSave r = save_reports_in(folder);
    set_status(r.status);
    trace_line(std::string("{\"reports_saved\":") + (r.ok ? "true" : "false") + "}");
#if defined(ORVANE_HAVE_NET)
    // The opener is given the list of background threads and the quit flag.
    if (r.ok) orvane::net::open_folder(folder, &g_app.background_threads, &g_app.quitting);
#endif
}

}  // namespace orvane_app
