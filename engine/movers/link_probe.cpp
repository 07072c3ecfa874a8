// The linker's probe: a track given by the user (link_probe) is followed through the frames
// and every hypothesis anchored on its detections is reported, with the reason it failed.
#include <cmath>
#include <cstdio>
#include <string>

#include "astrometry/plate.h"
#include "movers/link_internal.h"
#include "session/c_numbers.h"

namespace orvane::link {

namespace {

// Gives the 1-based session image number used in the probe's log lines.
int number(const LinkRun& run, size_t k) { return static_cast<int>(run.fd[k].frame) + 1; }

}  // namespace

void probe_frames(LinkRun& run) {
    const LinkSettings& s = run.set;
    // Sizing probe_pick to the eligible frames is what lets probed() trust its indices.
    run.probe_pick.assign(run.fd.size(), -1);
    for (size_t k = 0; k < run.fd.size(); ++k) {
        const FrameData& fd = run.fd[k];
        const Frame& f = run.frame_of(k);
        // The probe's predicted sky position at the frame's time, projected onto the common
        // tangent plane.
        const SkyCoord at = s.probe.at(f.jd);
        const StandardCoord p = sky_to_standard(at.ra, at.dec, run.ra0, run.dec0);
        double best = 10.0;
        // This takes the nearest detection within 10 arcsec, fixed ones included. The strict
        // comparison keeps the lower index on a tie.
        for (size_t d = 0; d < fd.xi.size(); ++d) {
            const double dist = std::hypot(fd.xi[d] - p.xi, fd.eta[d] - p.eta);
            if (dist < best) {
                best = dist;
                run.probe_pick[k] = static_cast<int32_t>(d);
            }
        }
        // Free detections per square arcsec, printed so a failed hypothesis can be judged against
        // crowding.
        const double density = fd.free_count / fd.area;
        const int32_t pick = run.probe_pick[k];
        if (pick < 0) {
            log_line(run.log, "link probe: frame %d: no detection within 10\"; free %.0f", number(run, k),
                       static_cast<double>(fd.free_count));
            continue;
        }
        const auto d = static_cast<size_t>(pick);
        const Detection& det = f.detections[d];
        log_line(run.log,
                   "link probe: frame %d: det %d a %.2f\" (fixed %d, typ %d), mag %.2f, SNR %.1f, FWHM %.2f "
                   "px, trail %.1f px; free %.0f, ρ %.2e/″²",
                   number(run, k), pick, best, fd.fixed[d] ? 1 : 0, f.detection_status[d], fd.mag[d], det.snr,
                   det.fwhm, det.trail_length, static_cast<double>(fd.free_count), density);
    }
}

bool probed(const LinkRun& run, size_t i, size_t j, int32_t a, int32_t b) {
    // Both anchors must be exactly the probe's picks on their frames; the size check fails when
    // probe_frames has not run.
    return run.probe_pick.size() == run.fd.size() && run.probe_pick[i] == a && run.probe_pick[j] == b &&
           a >= 0 && b >= 0;
}

void probe_rejected(LinkRun& run, size_t i, size_t j, const char* reason, double v1, double v2) {
    log_line(run.log, "link probe: anchors %d–%d: rejected by %s (%.3g, %.3g)", number(run, i), number(run, j),
               reason, v1, v2);
}

void probe_accepted(LinkRun& run, size_t i, size_t j, const Track& t, double e) {
    log_line(run.log, "link probe: anchors %d–%d: accepted (nf %d, rms %.2f\", E %.2g)", number(run, i),
               number(run, j), t.nf, t.rms, e);
}

void probe_verification(LinkRun& run, const std::vector<int32_t>& picks, const std::vector<double>& pred_xi,
                        const std::vector<double>& pred_eta) {
    std::string line = "link probe: verification:";
    char buf[96];
    for (size_t k = 0; k < run.fd.size(); ++k) {
        const int32_t probe = run.probe_pick[k];
        double dist = kNaN;
        // Distance stays NaN when the frame has no probe pick or no predicted position.
        if (probe >= 0 && std::isfinite(pred_xi[k]))
            dist = std::hypot(run.fd[k].xi[static_cast<size_t>(probe)] - pred_xi[k],
                              run.fd[k].eta[static_cast<size_t>(probe)] - pred_eta[k]);
        // Each eligible frame appends one bracketed entry, so the whole verification is a single
        // log line.
        snprintf_c(buf, sizeof buf, " [q%d pick %d probe %d Δ %.2f\"]", number(run, k), picks[k],
                   probe, dist);
        line += buf;
    }
    log_line(run.log, "%s", line.c_str());
}

}  // namespace orvane::link
