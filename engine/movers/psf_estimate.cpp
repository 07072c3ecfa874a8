/*
 * Estimates a frame's common PSF width and the ratio of catalogue-detection flux to fitted model
 * flux. Candidates are the plate's used reference stars that are unsaturated, isolated and at SNR
 * 20 or more, up to 60 of them. Each is first fitted alone with free widths, and the median widths
 * become the common shape. Every candidate is then refitted with that shape fixed to collect flux
 * ratios. The result keeps ok false when fewer than five candidates or free-width fits remain, or
 * when no usable ratio comes out.
 */
#include "movers/psf_estimate.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "detect/detect.h"
#include "session/constants.h"

namespace orvane {

namespace {

constexpr size_t kMaxStars = 60;
constexpr size_t kMinStars = 5;
constexpr int kIterations = 80;

// Half-size of a fit window for a width sigma: ceil(3 sigma) + 1, or 3 for an unusable sigma.
int window_for(double sigma) {
    // Example: sigma 1.5 gives ceil(4.5) + 1 = 6; a NaN or huge sigma falls back to 3.
    const double g = std::ceil(3.0 * sigma) + 1.0;
    return std::isfinite(g) && g >= 1.0 && g <= 1000.0 ? static_cast<int>(g) : 3;
}

// The plate's used reference stars that are bright, unsaturated and isolated, in match order.
std::vector<size_t> candidate_stars(const Frame& frame, double saturation, double aperture_radius) {
    const PlateSolution& p = frame.plate;
    const auto& dets = frame.detections;
    std::vector<size_t> out;
    // Both arrays are read at index k, so the loop stops at the shorter one.
    const size_t pairs = std::min(p.matched_detections.size(), p.match_used.size());
    for (size_t k = 0; k < pairs && out.size() < kMaxStars; ++k) {
        if (!p.match_used[k]) continue;
        const int32_t di = p.matched_detections[k];
        if (di < 0 || static_cast<size_t>(di) >= dets.size()) continue;
        const Detection& d = dets[static_cast<size_t>(di)];
        // Negated comparisons also reject NaN peaks, SNRs and fluxes.
        if (!(d.peak < saturation) || !(d.snr >= 20.0) || !(d.flux > 0.0) || !std::isfinite(d.x) ||
            !std::isfinite(d.y) || !std::isfinite(d.fwhm))
            continue;
        // Example: fwhm 4 and aperture radius 5 give a 17 px clearance; any other detection closer
        // than that drops the star.
        const double clear = 3.0 * d.fwhm + aperture_radius;
        bool isolated = true;
        for (size_t o = 0; o < dets.size() && isolated; ++o)
            if (o != static_cast<size_t>(di) && std::hypot(dets[o].x - d.x, dets[o].y - d.y) < clear)
                isolated = false;
        if (isolated) out.push_back(static_cast<size_t>(di));
    }
    return out;
}

// One star fitted alone; false when the fit fails or its flux is not positive.
bool fit_star(const Frame& frame, const Detection& d, PsfShape shape, bool shape_free, int half,
              FitComponent& out) {
    FitComponent c;
    c.x = d.x;
    c.y = d.y;
    c.flux = d.flux;
    c.shape_free = shape_free;
    std::vector<FitComponent> comps{c};
    double background = std::isfinite(d.background) ? d.background : 0.0;
    // Both shape slots get the same shape, and corridor 0 keeps the whole square window.
    if (!fit_model(frame, d.x, d.y, half, shape, shape, comps, background, nullptr, kIterations, 0.0))
        return false;
    if (!(comps[0].flux > 0.0)) return false;
    out = comps[0];
    return true;
}

}  // namespace

FramePsf estimate_frame_psf(const Frame& frame, double saturation, double aperture_radius) {
    FramePsf out;
    const std::vector<size_t> stars = candidate_stars(frame, saturation, aperture_radius);
    if (stars.size() < kMinStars) return out;

    std::vector<double> sx, sy;
    for (size_t di : stars) {
        const Detection& d = frame.detections[di];
        PsfShape shape;
        // Starting sigma comes from the detection's FWHM, floored at 0.5 px.
        shape.sigma_x = shape.sigma_y = std::max(d.fwhm / kFwhmPerSigma, 0.5);
        FitComponent c;
        // Failed fits are skipped, so sx and sy stay parallel and count only successes.
        if (!fit_star(frame, d, shape, true, window_for(shape.sigma_x), c)) continue;
        sx.push_back(c.fit_sigma_x);
        sy.push_back(c.fit_sigma_y);
    }
    if (sx.size() < kMinStars) return out;
    PsfShape common;
    common.sigma_x = median_of(sx);
    common.sigma_y = median_of(sy);

    std::vector<double> ratios;
    // The larger common width sets one window size for every refit.
    const int half = window_for(std::max(common.sigma_x, common.sigma_y));
    for (size_t di : stars) {
        const Detection& d = frame.detections[di];
        FitComponent c;
        // Every candidate is refitted, including those whose free-width fit failed.
        if (fit_star(frame, d, common, false, half, c)) ratios.push_back(d.flux / c.flux);
    }
    if (ratios.empty()) return out;
    // With five or more ratios a clipped centre is used, otherwise the plain median.
    const double ratio =
        ratios.size() >= kMinStars ? sigma_clip(ratios, 3.0, 10).center : median_of(ratios);
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return out;
    out.shape = common;
    out.aperture_ratio = ratio;
    out.ok = true;
    return out;
}

}  // namespace orvane
