// Interface: the three observation reports of the reported movers.
#include <string>
#include <utility>

#include "orvane_engine.h"
#include "reports/ades_report.h"
#include "reports/mpc80_report.h"
#include "reports/phot_report.h"
#include "session/api_guard.h"
#include "session/runner.h"

using namespace orvane;

namespace {

constexpr size_t kMaxLogLine = 255;

// The run log keeps the problems of the last report of each kind, each line starting
// with the report's name.
void log_problems(Session& s, const std::string& prefix, const std::vector<std::string>& problems) {
    std::erase_if(s.log, [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
    for (const auto& p : problems) {
        std::string line = prefix + p;
        if (line.size() > kMaxLogLine) {
            size_t cut = kMaxLogLine;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            line.resize(cut);
        }
        s.log.push_back(std::move(line));
    }
}

}  // namespace

extern "C" {

const char* engine_report(Session* s, int kind) {
    return guarded<const char*>(s, "", [&](Session& ss) -> const char* {
        if (!ss.results_valid) return "";
        const std::vector<ReportMover> movers = gather_report_movers(ss);
        ReportText r = kind == 0   ? ades_psv_report(ss, movers)
                       : kind == 1 ? photometric_report(ss, movers)
                                   : mpc80_report(ss, movers);
        ss.report_text = std::move(r.text);
        log_problems(ss, kind == 0 ? "ADES report: " : kind == 1 ? "photometric report: " : "MPC report: ",
                     r.problems);
        return ss.report_text.c_str();
    });
}

}  // extern "C"
