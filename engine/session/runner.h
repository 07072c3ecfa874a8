// The session runner: the reduction run with its error documents, and the movers
// prepared for the reports.
#pragma once

#include <string>
#include <vector>

#include "astrometry/reduce.h"
#include "session/session.h"

namespace orvane {

// The reduction stage as the runner calls it: reduce_run, or a stand-in that the runner's
// tests hand in to see how a run ends when the stage throws.
using ReduceStage = RunResult (*)(std::vector<Image> images, const RefCatalog& stars,
                                  double field_ra, double field_dec, const Session& session,
                                  bool search_movers);

// The whole run behind engine_run: returns the number of automatic movers, or -1 with
// the error document in the session's JSON buffer (left empty when the reduction throws
// something that is not a standard exception).
int run_session(Session& session, const char* catalog_path, const char* field_ra,
                const char* field_dec, const char* designation, ReduceStage reduce = reduce_run);

// The error documents of a failed run.
std::string no_images_json();
std::string image_unreadable_json(const std::string& path);
std::string catalog_empty_json();
std::string internal_error_json(const std::string& message);
std::string cancelled_json();

// Automatic then manual movers, each with its excluded measurements dropped and its
// note overrides applied; movers left without measurements are dropped. The position
// in the list is the report index.
std::vector<ReportMover> gather_report_movers(const Session& session);

// The report index of every mover in combined order, -1 for a mover that is not
// reported (every measurement excluded).
std::vector<long> report_indices(const Session& session);

}  // namespace orvane
