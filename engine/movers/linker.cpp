/*
 * Drives one linking run: a shared LinkRun passes through preparation, an optional frame probe and
 * track linking, in that order.
 */
#include "movers/linker.h"

#include "movers/link_internal.h"

namespace orvane {

std::vector<Mover> link_movers(std::vector<Frame>& frames, const RefCatalog& stars, const Settings& settings,
                               std::vector<std::string>& log) {
    link::LinkRun run(frames, stars, settings, log);
    // A failed preparation gives an empty list, which callers accept as a valid result.
    if (!link::prepare(run)) return {};
    if (run.set.probe.set) link::probe_frames(run);
    std::vector<Mover> movers = link::link_tracks(run);
    if (run.set.trail_debug)
        log_line(log, "linking trails: %ld hypotheses in the E test, %ld in the stationary test",
                         run.e_tests, run.stationary_tests);
    return movers;
}

}  // namespace orvane
