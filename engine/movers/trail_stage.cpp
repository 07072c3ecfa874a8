// The late trail search: after all plates are solved, each frame is searched from the holder
// its detection filled, with the positions of sources known to be stationary masked.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "astrometry/plate.h"
#include "astrometry/point_grid.h"
#include "movers/trail_search.h"
#include "session/cancel.h"
#include "session/constants.h"
#include "session/run_log.h"

namespace orvane {

namespace {

// Positions on the common tangent plane (arcsec); NaN where there is none.
struct Projected {
    // xi and eta stay aligned by index with the positions added, one entry per call, so
    // dets[i].xi[k] belongs to frames[i].detections[k].
    std::vector<double> xi, eta;
    void add(double ra, double dec, double ra0, double dec0) {
        // Only points on the near side of the tangent point are projected; the others get NaN
        // entries so the indices stay aligned.
        if (on_near_side(ra, dec, ra0, dec0)) {
            const StandardCoord s = sky_to_standard(ra, dec, ra0, dec0);
            xi.push_back(s.xi);
            eta.push_back(s.eta);
        } else {
            xi.push_back(kNaN);
            eta.push_back(kNaN);
        }
    }
};

// Masks of the frame's detections that have a reference star or a detection of another
// solved frame within max(seeing, 3") of them. A plate star is not masked when its own PSF
// fit shows a single star (the search's point-source test explains it); a plate star that
// is a blend of faint stars is masked like any other stationary source, as nothing else
// keeps it from passing for a short trail.
std::vector<TrailMask> stationary_mask(const std::vector<Frame>& frames, size_t i,
                                       const std::vector<Projected>& dets,
                                       const std::vector<std::unique_ptr<detail::PointGrid>>& grids,
                                       const detail::PointGrid& star_grid, double fwhm,
                                       double max_fit_rms) {
    std::vector<TrailMask> mask;
    const Frame& f = frames[i];
    // The mean pixel scale, in arcsec per pixel, turns the arcsec match radius into a mask radius
    // in pixels; an unusable scale gives no mask.
    const double scale = 0.5 * (pixel_scale_x(f.plate) + pixel_scale_y(f.plate));
    if (!(scale > 0.0) || !std::isfinite(scale)) return mask;
    // Match radius in arcsec, at least 3: seeing of 2.5" on a 1.5"/px plate gives w = 3 and a mask
    // radius of 2 px.
    const double w = std::isfinite(f.seeing) ? std::max(f.seeing, 3.0) : 3.0;
    for (size_t k = 0; k < f.detections.size(); ++k) {
        const Detection& det = f.detections[k];
        // A single star here has a PSF fit, a FWHM under 1.15 times the frame's matched-filter
        // FWHM, and a fit RMS under max_fit_rms.
        const bool single_star = det.fitted && det.fwhm < 1.15 * fwhm && det.fit_rms < max_fit_rms;
        // Status 2 marks a plate star; one that fits as a single star is left unmasked.
        if (k < f.detection_status.size() && f.detection_status[k] == 2 && single_star) continue;
        const double x = dets[i].xi[k], y = dets[i].eta[k];
        double d = kNaN;
        // The reference stars are tried first, then the grid of each other solved frame, stopping
        // at the first source within w.
        bool fixed = star_grid.nearest(x, y, &d) >= 0 && d <= w;
        for (size_t j = 0; j < frames.size() && !fixed; ++j)
            fixed = j != i && grids[j] && grids[j]->nearest(x, y, &d) >= 0 && d <= w;
        if (fixed) mask.push_back({det.x, det.y, w / scale});
    }
    return mask;
}

}  // namespace

void log_trails_left_out(std::vector<std::string>& log, size_t image_number, const TrailTiming& timing) {
    if (timing.saturated > 0)
        log_line(log, "trails image %zu: %d candidate(s) with saturated pixels left out", image_number,
                 timing.saturated);
    if (timing.unseen_ends > 0)
        log_line(log,
                 "trails image %zu: %d trail(s) left out: an end lies beyond the fit's window or the "
                 "image, so the trail cannot be measured",
                 image_number, timing.unseen_ends);
}

void run_trail_stage(std::vector<Frame>& frames, const RefCatalog& stars, const Settings& settings,
                     std::vector<DeferredTrailInput>& holders, bool trail_debug,
                     std::vector<std::string>& log) {
    const auto first = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.solved; });
    if (first == frames.end()) return;
    // All positions go onto the tangent plane of the first solved frame, so stars and detections
    // of different frames can be compared in arcsec.
    const double ra0 = first->plate.ra0, dec0 = first->plate.dec0;
    // The grid cell is the largest seeing of the solved frames and at least 3", so no solved
    // frame's match radius w exceeds it.
    double cell = 3.0;
    for (const Frame& f : frames)
        if (f.solved && std::isfinite(f.seeing)) cell = std::max(cell, f.seeing);

    Projected star_pos;
    for (size_t s = 0; s < stars.size(); ++s) star_pos.add(stars.ra[s], stars.dec[s], ra0, dec0);
    std::vector<Projected> dets(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].solved) continue;
        for (const Detection& d : frames[i].detections) {
            const SkyCoord c = pixel_to_sky(frames[i].plate, d.x, d.y);
            dets[i].add(c.ra, c.dec, ra0, dec0);
        }
    }
    const detail::PointGrid star_grid(star_pos.xi, star_pos.eta, cell);
    const double max_fit_rms = make_detection_params(settings).max_fit_rms;
    std::vector<std::unique_ptr<detail::PointGrid>> grids(frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].solved) grids[i] = std::make_unique<detail::PointGrid>(dets[i].xi, dets[i].eta, cell);

    // Frames beyond the number of holders are not searched.
    for (size_t i = 0; i < frames.size() && i < holders.size(); ++i) {
        check_cancel();
        Frame& f = frames[i];
        if (!f.solved || !holders[i].filled) continue;
        TrailTiming timing;
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<TrailMask> mask = stationary_mask(frames, i, dets, grids, star_grid,
                                                           kFwhmPerSigma * holders[i].sigma, max_fit_rms);
        timing.masked = static_cast<int32_t>(mask.size());
        std::vector<char> absorbed;
        const std::vector<Detection> trails = deferred_trail_search(f, settings, holders[i], mask, absorbed, timing);
        timing.deferred_s = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::steady_clock::now() - t0)
                                                    .count()) /
                            1e9;
        // Statuses are padded with 0 to one per detection before marking; the absorbed flags index
        // the detections as they were before any trail is appended.
        f.detection_status.resize(f.detections.size(), 0);
        // Absorbed detections get status 3, except plate stars (status 2), which keep theirs.
        for (size_t k = 0; k < absorbed.size() && k < f.detection_status.size(); ++k)
            if (absorbed[k] && f.detection_status[k] != 2) f.detection_status[k] = 3;
        // Trails go to the end with status 0, after the marking, so the absorbed indices are not
        // shifted.
        for (const Detection& t : trails) {
            f.detections.push_back(t);
            f.detection_status.push_back(0);
        }
        // Image numbers in the log are one-based.
        log_trails_left_out(log, i + 1, timing);
        if (trail_debug)
            log_line(log,
                     "trails image %zu: deferred search %.3f s (%zu masked); kernels %.3f s (%d), "
                     "mask/components %.3f s (%d comp., %d cand.), fits %.3f s (%d, %d in prescreen), "
                     "replacement %.3f s; %d trail(s)",
                     i + 1, timing.deferred_s, mask.size(), timing.kernels_s, timing.kernels,
                     timing.components_s, timing.components, timing.candidates, timing.fits_s,
                     timing.fits, timing.prescreen_rejected, timing.replacement_s, timing.trails);
        // The holder is replaced by a default one, dropping its planes, whether or not the search
        // found trails.
        holders[i] = DeferredTrailInput{};
    }
}

}  // namespace orvane
