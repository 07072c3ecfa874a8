// The linker's two statistical tests: the expected number of chance alignments of a track,
// and whether a stationary source explains its detections as well as a moving one.
#include <algorithm>
#include <cmath>

#include "astrometry/plate.h"
#include "detect/detect.h"
#include "movers/aperture_photometry.h"
#include "movers/link_internal.h"
#include "session/constants.h"

namespace orvane::link {

namespace {

uint64_t memo_key(size_t k, size_t i, int32_t d) {
    return (static_cast<uint64_t>(k & 0xFFFF) << 48) | (static_cast<uint64_t>(i & 0xFFFF) << 32) |
           static_cast<uint32_t>(d);
}

// Detections of frame k that could be confused with detection m of frame i: the frame's
// free count, or with link_mag_e the free detections that could be m seen again by their
// magnitude.
double confusable(LinkRun& run, size_t k, size_t i, int32_t m) {
    const FrameData& fk = run.fd[k];
    if (!run.set.mag_e) return fk.free_count;
    const uint64_t key = memo_key(k, i, m);
    auto it = run.mag_counts.find(key);
    if (it != run.mag_counts.end()) return it->second;
    const double mag = run.fd[i].mag[static_cast<size_t>(m)], err = run.fd[i].mag_err[static_cast<size_t>(m)];
    int32_t n = 0;
    for (int32_t d : fk.free_list) {
        const auto u = static_cast<size_t>(d);
        n += seen_again(mag, err, fk.mag[u], fk.mag_err[u]) ? 1 : 0;
    }
    run.mag_counts.emplace(key, n);
    return n;
}

// Share of a Gaussian (sigma) centred `offset` px from an aperture of radius r that falls
// into it, relative to the same Gaussian centred in it (21 x 21 samples, spacing r / 10).
double aperture_share(double offset, double sigma, double r) {
    double in = 0.0, centred = 0.0;
    const double k = -0.5 / (sigma * sigma);
    for (int j = -10; j <= 10; ++j) {
        for (int i = -10; i <= 10; ++i) {
            const double x = i * r / 10.0, y = j * r / 10.0;
            if (x * x + y * y > r * r) continue;
            in += std::exp(k * ((x - offset) * (x - offset) + y * y));
            centred += std::exp(k * (x * x + y * y));
        }
    }
    return centred > 0.0 ? in / centred : 0.0;
}

// Seeing of a frame in pixels (NaN when unknown).
double seeing_px(const LinkRun& run, size_t k) {
    const double s = run.frame_of(k).seeing / run.fd[k].scale;
    return std::isfinite(s) ? s : kNaN;
}

// E1 before the factors of the other picks: the confusable detections of the anchor's
// frame times those in the annulus where the second anchor (position sigma sigma_b) may lie.
double anchor_term(LinkRun& run, size_t i, size_t j, int32_t a, double sigma_b) {
    const LinkSettings& set = run.set;
    const FrameData& fi = run.fd[i];
    const FrameData& fj = run.fd[j];
    const double dt = fj.t - fi.t;
    const auto ua = static_cast<size_t>(a);

    // Annulus of the second anchor, narrowed by the trail of a trailed first anchor.
    double ro = std::max(set.motion_sigma * std::hypot(fi.sigma[ua], sigma_b), set.min_rate * dt);
    double rmax = set.max_rate, u = 1.0;
    const Frame& frame_i = run.frame_of(i);
    const Detection& da = frame_i.detections[ua];
    if (set.trail_e && da.trail_length > 0.0 && frame_i.exposure > 0.0) {
        const double len = da.trail_length, h = std::max(0.5 * len, 2.0);
        const double per_min = fi.scale * 60.0 / frame_i.exposure;
        rmax = std::min(rmax, (len + h) * per_min);
        ro = std::max(ro, std::max(len - h, 0.0) * per_min * dt);
        u = 2.0 / 9.0;
    }
    const double annulus = std::max((rmax * dt) * (rmax * dt) - ro * ro, 0.0);
    const double g = std::min(confusable(run, j, i, a) / fj.area * u * kPi * annulus,
                              static_cast<double>(fj.free_count));
    const double n = std::max(1.0, confusable(run, i, i, a));
    return g < 1.0 ? n : n * g;
}

}  // namespace

double chance_alignments_floor(LinkRun& run, size_t i, size_t j, int32_t a, size_t pairs) {
    // The annulus is smallest for the widest second anchor, and each other frame's factor
    // is smallest for a pick on the line with the frame's smallest position sigma.
    double e1 = anchor_term(run, i, j, a, run.fd[j].sigma_hi);
    for (size_t k = 0; k < run.fd.size(); ++k) {
        if (k == i || k == j) continue;
        const FrameData& fk = run.fd[k];
        const double w = 3.0 * fk.sigma_lo;
        e1 *= std::min(1.0, confusable(run, k, i, a) / fk.area * kPi * w * w);
    }
    return static_cast<double>(pairs) * e1;
}

double chance_alignments(LinkRun& run, size_t i, size_t j, int32_t a, int32_t b, const Track& t,
                         size_t pairs) {
    const FrameData& fj = run.fd[j];
    double e1 = anchor_term(run, i, j, a, fj.sigma[static_cast<size_t>(b)]);

    for (size_t k = 0; k < run.fd.size(); ++k) {
        if (k == i || k == j || t.picks[k] < 0) continue;
        const FrameData& fk = run.fd[k];
        const auto d = static_cast<size_t>(t.picks[k]);
        const double off = std::hypot(fk.xi[d] - (t.xi0 + t.vxi * fk.t), fk.eta[d] - (t.eta0 + t.veta * fk.t));
        const double w = std::max(off, 3.0 * fk.sigma[d]);
        const double q = confusable(run, k, i, a) / fk.area * kPi * w * w;
        if (q < 1.0) e1 *= q;
    }
    return static_cast<double>(pairs) * e1;
}

bool stationary_source(LinkRun& run, const Track& t) {
    const size_t n = run.fd.size();
    std::vector<double> mags;
    for (size_t k = 0; k < n; ++k)
        if (t.picks[k] >= 0 && std::isfinite(run.fd[k].mag[static_cast<size_t>(t.picks[k])]))
            mags.push_back(run.fd[k].mag[static_cast<size_t>(t.picks[k])]);
    const double median = mags.size() >= 3 ? median_of(mags) : -99.0;

    for (size_t k = 0; k < n; ++k) {
        if (t.picks[k] < 0) continue;
        const auto d = static_cast<size_t>(t.picks[k]);
        const Frame& fi = run.frame_of(k);
        const Detection& det = fi.detections[d];
        if (!(det.flux > 0.0)) continue;
        if (run.set.stat_blend && run.fd[k].mag[d] < median - 0.5) continue;
        const SkyCoord sky = pixel_to_sky(fi.plate, det.x, det.y);
        for (size_t g = 0; g < n; ++g) {
            if (g == k) continue;
            const Frame& fj = run.frame_of(g);
            const PixelCoord at = sky_to_pixel(fj.plate, sky.ra, sky.dec);
            if (!at.ok) continue;
            const double wi = seeing_px(run, k), wj = seeing_px(run, g);
            const double r = std::max(0.67 * std::fmax(std::fmax(wi, wj), 1.0), 1.5);
            const double sj = std::fmax(wj, 1.0) / kFwhmPerSigmaTo4Places, si = std::fmax(wi, 1.0) / kFwhmPerSigmaTo4Places;

            // The mover itself on frame g, from the fitted line.
            const double tg = run.fd[g].t;
            const SkyCoord own = standard_to_sky(t.xi0 + t.vxi * tg, t.eta0 + t.veta * tg, run.ra0, run.dec0);
            const PixelCoord self = sky_to_pixel(fj.plate, own.ra, own.dec);
            if (!self.ok) continue;
            const double share = aperture_share(std::hypot(self.x - at.x, self.y - at.y), sj, r);
            if (share > 0.5) continue;

            // Photometry at the carried position on frame g and at the pick on its own frame.
            const uint64_t key = memo_key(g, k, static_cast<int32_t>(d));
            auto it = run.stationary_memo.find(key);
            if (it == run.stationary_memo.end()) {
                const ApertureFlux pj = aperture_photometry(fj, at.x, at.y, r, run.set.gain);
                const ApertureFlux pi = aperture_photometry(fi, det.x, det.y, r, run.set.gain);
                it = run.stationary_memo.emplace(key, PhotometryPair{pj.flux, pj.error, pi.flux, pj.ok && pi.ok}).first;
            }
            const PhotometryPair& memo = it->second;
            if (!memo.ok || !(memo.flux_i > 0.0)) continue;
            double flux_j = memo.flux_j, err_j = memo.err_j;
            const double flux_i = memo.flux_i;
            if (share > 0.001) {
                const ApertureFlux m = aperture_photometry(fj, self.x, self.y, r, run.set.gain);
                if (!m.ok) continue;
                err_j = std::hypot(err_j, m.error * share);
                flux_j -= std::max(m.flux, 0.0) * share;
            }
            const double expected = std::pow(10.0, 0.4 * (fj.plate.zero_point - fi.plate.zero_point)) * flux_i *
                                    (1.0 - std::exp(-r * r / (2.0 * sj * sj))) /
                                    (1.0 - std::exp(-r * r / (2.0 * si * si)));
            if (3.0 * err_j <= 0.4 * expected && flux_j > 3.0 * err_j && flux_j > 0.4 * expected &&
                flux_j < 2.5 * expected)
                return true;
        }
    }
    return false;
}

}  // namespace orvane::link
