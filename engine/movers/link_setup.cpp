// Linker set-up: the eligible frames, the separation of faint detections from a brighter
// neighbour, the working arrays on the common tangent plane and the stationary flags.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "astrometry/plate.h"
#include "detect/detect.h"
#include "movers/link_internal.h"
#include "movers/psf_estimate.h"
#include "session/constants.h"
#include "session/settings.h"

namespace orvane::link {

LinkSettings read_link_settings(const Settings& s) {
    LinkSettings out;
    out.motion_sigma = std::max(1.0, setting_number(s, "motion_sigma", 5.0));
    out.stat_blend = setting_flag(s, "link_stat_blend", true);
    out.min_rate = setting_number(s, "min_rate", 0.0);
    out.max_rate = setting_number(s, "max_rate", 100.0);
    out.false_alarm = setting_number(s, "false_alarm", 0.05);
    out.extended = setting_flag(s, "link_extended", true);
    out.mag_e = setting_flag(s, "link_mag_e", false);
    out.trail_e = setting_flag(s, "link_trail_e", true);
    out.trail_debug = setting_flag(s, "trail_debug", false);
    out.probe = read_track_probe(s, "link_probe");
    const DetectionParams params = make_detection_params(s);
    out.gain = params.gain;
    out.saturation = params.saturation;
    out.aperture_radius = params.aperture_radius;
    return out;
}

bool SkyHash::cell_of(double xi, double eta, int64_t& cx, int64_t& cy) const {
    const double fx = std::floor(xi / cell_), fy = std::floor(eta / cell_);
    if (!(std::fabs(fx) < 2e9) || !(std::fabs(fy) < 2e9)) return false;
    cx = static_cast<int64_t>(fx);
    cy = static_cast<int64_t>(fy);
    return true;
}

void SkyHash::add(double xi, double eta, int32_t id) {
    int64_t cx, cy;
    if (cell_of(xi, eta, cx, cy)) pending_.emplace_back(key(cx, cy), id);
}

void SkyHash::build() {
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t cells = 0;
    for (size_t k = 0; k < pending_.size(); ++k) cells += (k == 0 || pending_[k].first != pending_[k - 1].first) ? 1 : 0;
    size_t size = 16;
    while (size < 2 * cells) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    ids_.resize(pending_.size());
    for (size_t k = 0; k < pending_.size();) {
        size_t e = k;
        while (e < pending_.size() && pending_[e].first == pending_[k].first) {
            ids_[e] = pending_[e].second;
            ++e;
        }
        uint64_t i = mix(pending_[k].first) & mask_;
        while (slots_[i].end != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{pending_[k].first, static_cast<uint32_t>(k), static_cast<uint32_t>(e)};
        k = e;
    }
    pending_.clear();
    pending_.shrink_to_fit();
}

namespace {

// Standard coordinates about (ra0, dec0); false for a position without a gnomonic image.
bool tangent_plane(double ra, double dec, double ra0, double dec0, double& xi, double& eta) {
    if (!on_near_side(ra, dec, ra0, dec0)) return false;
    const StandardCoord s = sky_to_standard(ra, dec, ra0, dec0);
    xi = s.xi;
    eta = s.eta;
    return std::isfinite(xi) && std::isfinite(eta);
}

int32_t status_of(const Frame& f, size_t d) {
    return d < f.detection_status.size() ? f.detection_status[d] : 0;
}

// Moves each faint detection that has a brighter neighbour (flux above 1.5 x its own, within
// 2.5 FWHM) to the position of a two-source fit with the frame's PSF. Searches and seeds use
// the positions as they were before this pass.
void deblend(Frame& f, const FramePsf& psf) {
    const double sx = psf.shape.sigma_x, sy = psf.shape.sigma_y;
    const double reach = (sx + sy) * 0.5 * kFwhmPerSigma * 2.5;
    if (!(reach > 0.0) || !std::isfinite(reach)) return;
    const std::vector<Detection> before = f.detections;
    SkyHash grid(reach);
    for (size_t d = 0; d < before.size(); ++d) grid.add(before[d].x, before[d].y, static_cast<int32_t>(d));
    grid.build();
    for (size_t d = 0; d < before.size(); ++d) {
        const int32_t st = status_of(f, d);
        const Detection& det = before[d];
        if (st == 2 || st == 3 || !(det.flux > 0.0) || !std::isfinite(det.x) || !std::isfinite(det.y))
            continue;
        int32_t neighbour = -1;
        double radius = reach;
        grid.visit(det.x, det.y, [&](int32_t o) {
            if (static_cast<size_t>(o) == d) return;
            const Detection& n = before[static_cast<size_t>(o)];
            const double dist = std::hypot(n.x - det.x, n.y - det.y);
            if (!(n.flux > 1.5 * det.flux)) return;
            if (dist < radius || (dist == radius && neighbour >= 0 && o < neighbour)) {
                radius = dist;
                neighbour = o;
            }
        });
        if (neighbour < 0) continue;
        const Detection& n = before[static_cast<size_t>(neighbour)];
        std::vector<FitComponent> comps(2);
        comps[0].x = det.x;
        comps[0].y = det.y;
        comps[0].flux = det.flux;
        comps[1].x = n.x;
        comps[1].y = n.y;
        comps[1].flux = n.flux;
        double background = std::isfinite(det.background) ? det.background
                            : std::isfinite(n.background) ? n.background
                                                          : 0.0;
        const int half = static_cast<int>(std::ceil(1.5 * (sx + sy) + radius));
        if (!fit_model(f, det.x, det.y, half, psf.shape, psf.shape, comps, background, nullptr, 80, 0.0))
            continue;
        if (comps[0].flux > 0.0 && std::hypot(comps[0].x - det.x, comps[0].y - det.y) <= 1.5 &&
            std::hypot(comps[1].x - n.x, comps[1].y - n.y) <= 1.0) {
            f.detections[d].x = comps[0].x;
            f.detections[d].y = comps[0].y;
        }
    }
}

// Working arrays of one frame; returns the number of detections left out for bad values.
int fill_arrays(LinkRun& run, FrameData& fd) {
    Frame& f = run.frames[fd.frame];
    const PlateSolution& p = f.plate;
    const size_t n = f.detections.size();
    f.detection_status.resize(n, 0);
    fd.scale = 0.5 * (pixel_scale_x(p) + pixel_scale_y(p));
    fd.area = std::max(1.0, static_cast<double>(f.width) * f.height * pixel_scale_x(p) * pixel_scale_y(p));
    if (!std::isfinite(fd.area)) fd.area = 1.0;
    fd.xi.assign(n, kNaN);
    fd.eta.assign(n, kNaN);
    fd.mag.assign(n, kNaN);
    fd.mag_err.assign(n, kMagPerInverseSnrTo4Places);
    fd.sigma.assign(n, kNaN);
    fd.fixed.assign(n, 0);
    fd.used.assign(n, 0);
    const double rms_xi = std::isfinite(p.fit_rms_xi) ? p.fit_rms_xi : 0.0;
    const double rms_eta = std::isfinite(p.fit_rms_eta) ? p.fit_rms_eta : 0.0;
    const double plate_part = std::hypot(rms_xi, rms_eta) / std::sqrt(2.0);
    int bad = 0;
    for (size_t d = 0; d < n; ++d) {
        const Detection& det = f.detections[d];
        const SkyCoord sky = pixel_to_sky(p, det.x, det.y);
        const double seeing_part = std::fmax(f.seeing, det.fwhm * fd.scale) / kFwhmPerSigmaTo4Places;
        double s = seeing_part;
        if (det.snr >= 1.0) s /= det.snr;
        fd.sigma[d] = std::hypot(s, plate_part);
        if (det.flux > 0.0) fd.mag[d] = p.zero_point - 2.5 * std::log10(det.flux);
        else if (det.flux <= 0.0) fd.mag[d] = 99.0;
        if (det.snr >= 1.0) fd.mag_err[d] = kMagPerInverseSnrTo4Places / det.snr;
        const bool ok = std::isfinite(det.x) && std::isfinite(det.y) && std::isfinite(det.flux) &&
                        std::isfinite(fd.sigma[d]) &&
                        tangent_plane(sky.ra, sky.dec, run.ra0, run.dec0, fd.xi[d], fd.eta[d]);
        if (!ok) {
            fd.fixed[d] = 1;  // takes part in nothing
            fd.xi[d] = fd.eta[d] = kNaN;
            ++bad;
        }
    }
    return bad;
}

// A detector defect is followed this far (px) from frame to frame: a hot pixel's centroid
// wanders with the noise of its neighbours.
constexpr double kDefectRadius = 1.0;
// A frame tells a defect from the sky only when the pointing carried the sky this far (px)
// from the detection's pixel.
constexpr double kPointingMoved = 3.0;

// Whether a detection is sharper than anything seen through the frame's optics: its peak
// holds a larger share of its flux than 4 x the peak share of the frame's PSF (a Gaussian
// of the frame's seeing), and at most 0.5 (a single pixel holds all of it).
bool sharper_than_psf(const Frame& f, const Detection& det, double scale) {
    if (!(det.flux > 0.0) || !(det.background_sigma > 0.0) || !(det.peak_snr > 0.0)) return false;
    const double share = det.peak_snr * det.background_sigma / det.flux;
    const double s = f.seeing / scale / kFwhmPerSigma;
    double limit = 0.5;
    if (s > 0.0 && std::isfinite(s)) limit = std::min(limit, 4.0 / (2.0 * kPi * s * s));
    return share > limit;
}

// The finite detections of every eligible frame hashed by their tangent-plane positions
// (or, with `pixels`, by their pixel positions) in cells of size `cell`.
std::vector<SkyHash> frame_grids(const LinkRun& run, double cell, bool pixels) {
    std::vector<SkyHash> grids;
    for (size_t k = 0; k < run.fd.size(); ++k) {
        const FrameData& fd = run.fd[k];
        const Frame& f = run.frame_of(k);
        grids.emplace_back(cell);
        for (size_t d = 0; d < fd.xi.size(); ++d) {
            if (!std::isfinite(fd.xi[d])) continue;
            if (pixels)
                grids.back().add(f.detections[d].x, f.detections[d].y, static_cast<int32_t>(d));
            else
                grids.back().add(fd.xi[d], fd.eta[d], static_cast<int32_t>(d));
        }
        grids.back().build();
    }
    return grids;
}

// Whether detection d of frame k is a detector defect: sharper than the frame's PSF, and on
// at least half of the frames where the pointing moved the sky away from its pixel, a
// detection of matching magnitude stays on that pixel. A hot pixel moves on the sky with
// the pointing, so the reappearance test on the sky cannot see it.
bool detector_defect(const LinkRun& run, const std::vector<SkyHash>& pixel_grids, size_t k, size_t d) {
    const FrameData& fd = run.fd[k];
    const Frame& f = run.frame_of(k);
    const Detection& det = f.detections[d];
    if (!sharper_than_psf(f, det, fd.scale)) return false;
    const SkyCoord sky = standard_to_sky(fd.xi[d], fd.eta[d], run.ra0, run.dec0);
    int frames = 0, seen = 0;
    for (size_t g = 0; g < run.fd.size(); ++g) {
        if (g == k) continue;
        const FrameData& o = run.fd[g];
        const Frame& of = run.frame_of(g);
        const PixelCoord at = sky_to_pixel(of.plate, sky.ra, sky.dec);
        if (!at.ok || !(std::hypot(at.x - det.x, at.y - det.y) >= kPointingMoved)) continue;
        ++frames;
        bool match = false;
        pixel_grids[g].visit(det.x, det.y, [&](int32_t q) {
            const Detection& other = of.detections[static_cast<size_t>(q)];
            if (!match && std::hypot(other.x - det.x, other.y - det.y) < kDefectRadius &&
                seen_again(fd.mag[d], fd.mag_err[d], o.mag[q], o.mag_err[q]))
                match = true;
        });
        seen += match ? 1 : 0;
    }
    return frames > 0 && frames <= 2 * seen;
}

// Counterparts of a detection for the motion test are sought this many match radii away: a
// source that moved one radius between frames a quarter of the span apart moves up to four
// over the span.
constexpr double kCandidateReach = 4.0;

// Whether detection d of frame k reappears at its place: on at least half of the frames a
// quarter of the span or more away, a detection of matching magnitude lies within
// motion_sigma x their combined sigma. A slow mover can do that too; so the detection and
// its nearest counterparts on all other frames (within kCandidateReach radii) are fitted with a
// straight line, and a motion significant by the track test (fit_motion) keeps the
// detection free; a stationary source with an unrelated counterpart scatters about any line
// too much for that. `grids` hold the positions in cells of at least kCandidateReach times the
// largest radius.
bool reappears(const LinkRun& run, const std::vector<SkyHash>& grids, size_t k, size_t d) {
    const FrameData& fd = run.fd[k];
    const double ms = run.set.motion_sigma;
    const double span = run.fd.back().t - run.fd.front().t;
    const double x = fd.xi[d], y = fd.eta[d], m = fd.mag[d], e = fd.mag_err[d];
    std::vector<MotionPoint> points{{fd.t, x, y, fd.sigma[d]}};
    int frames = 0, seen = 0;
    for (size_t g = 0; g < run.fd.size(); ++g) {
        const FrameData& o = run.fd[g];
        if (g == k) continue;
        const bool counted = std::fabs(o.t - fd.t) >= 0.25 * span;
        int32_t match = -1, near = -1;
        double match_dist = 0.0, near_dist = 0.0;
        grids[g].visit(x, y, [&](int32_t q) {
            const double rq = std::hypot(fd.sigma[d], std::min(o.sigma[q], fd.sigma[d])) * ms;
            const double dist = std::hypot(o.xi[q] - x, o.eta[q] - y);
            if (!(dist < kCandidateReach * rq) || !seen_again(m, e, o.mag[q], o.mag_err[q])) return;
            if (dist < rq && (match < 0 || dist < match_dist)) {
                match = q;
                match_dist = dist;
            }
            if (near < 0 || dist < near_dist) {
                near = q;
                near_dist = dist;
            }
        });
        frames += counted ? 1 : 0;
        seen += counted && match >= 0 ? 1 : 0;
        const int32_t c = match >= 0 ? match : near;
        if (c >= 0) points.push_back({o.t, o.xi[c], o.eta[c], o.sigma[c]});
    }
    if (!(frames > 0 && frames <= 2 * seen)) return false;
    return !fit_motion(points, ms).significant();
}

// Stationary flags: plate and trail stars, catalogue stars of matching brightness,
// detector defects, and detections that reappear at the same place on frames well apart
// in time without a significant motion.
void fixed_flags(LinkRun& run) {
    double largest_sigma = 0.0;
    for (const FrameData& fd : run.fd)
        for (size_t d = 0; d < fd.sigma.size(); ++d)
            if (!fd.fixed[d]) largest_sigma = std::max(largest_sigma, fd.sigma[d]);
    const double ms = run.set.motion_sigma;
    const double cell = std::max(0.001, ms * std::sqrt(2.0) * largest_sigma);

    const RefCatalog& cat = run.stars;
    std::vector<double> sxi(cat.size(), kNaN), seta(cat.size(), kNaN);
    SkyHash stars(cell);
    for (size_t s = 0; s < cat.size(); ++s)
        if (std::isfinite(cat.mag[s]) &&
            tangent_plane(cat.ra[s], cat.dec[s], run.ra0, run.dec0, sxi[s], seta[s]))
            stars.add(sxi[s], seta[s], static_cast<int32_t>(s));
    stars.build();
    const std::vector<SkyHash> grids = frame_grids(run, kCandidateReach * cell, false);
    const std::vector<SkyHash> pixel_grids = frame_grids(run, kDefectRadius, true);
    const bool colour = cat.has_color();

    for (size_t k = 0; k < run.fd.size(); ++k) {
        FrameData& fd = run.fd[k];
        Frame& f = run.frames[fd.frame];
        const double colour_term = std::isfinite(f.plate.color_term) ? f.plate.color_term : 0.0;
        for (size_t d = 0; d < fd.xi.size(); ++d) {
            if (fd.fixed[d]) continue;
            const int32_t st = status_of(f, d);
            if (st == 2 || st == 3) {
                fd.fixed[d] = 1;
                continue;
            }
            const double x = fd.xi[d], y = fd.eta[d], m = fd.mag[d], e = fd.mag_err[d];
            bool fixed = false;
            const double r = fd.sigma[d] * ms;
            stars.visit(x, y, [&](int32_t s) {
                if (fixed || !(std::hypot(sxi[s] - x, seta[s] - y) < r)) return;
                double cm = cat.mag[s];
                if (colour && std::isfinite(cat.color[s])) cm -= (cat.color[s] - kReferenceColor) * colour_term;
                if (magnitudes_agree(m, cm, 3.0 * e + 1.0)) fixed = true;
            });
            fixed = fixed || detector_defect(run, pixel_grids, k, d) || reappears(run, grids, k, d);
            if (fixed) {
                fd.fixed[d] = 1;
                if (f.detection_status[d] == 0) f.detection_status[d] = 1;
            }
        }
    }

    for (FrameData& fd : run.fd) {
        fd.grid = SkyHash(run.tolerance);
        fd.free_list.clear();
        for (size_t d = 0; d < fd.fixed.size(); ++d) {
            if (fd.fixed[d]) continue;
            fd.free_list.push_back(static_cast<int32_t>(d));
            fd.grid.add(fd.xi[d], fd.eta[d], static_cast<int32_t>(d));
        }
        fd.grid.build();
        fd.sigma_lo = fd.sigma_hi = 0.0;
        for (size_t k = 0; k < fd.free_list.size(); ++k) {
            const double sg = fd.sigma[static_cast<size_t>(fd.free_list[k])];
            fd.sigma_lo = k == 0 ? sg : std::min(fd.sigma_lo, sg);
            fd.sigma_hi = std::max(fd.sigma_hi, sg);
        }
        fd.free_count = static_cast<int32_t>(fd.free_list.size());
    }
}

}  // namespace

bool prepare(LinkRun& run) {
    std::vector<size_t> eligible;
    size_t left_out = 0;
    for (size_t i = 0; i < run.frames.size(); ++i) {
        const Frame& f = run.frames[i];
        if (!f.solved || f.stacked) continue;
        if (!std::isfinite(f.jd)) {
            log_line(run.log, "linking: image %zu left out: no valid observation time", i + 1);
            ++left_out;
            continue;
        }
        if (!(pixel_scale_x(f.plate) > 0.0) || !(pixel_scale_y(f.plate) > 0.0) ||
            !std::isfinite(f.plate.ra0) || !std::isfinite(f.plate.dec0)) {
            log_line(run.log, "linking: image %zu left out: unusable plate solution", i + 1);
            ++left_out;
            continue;
        }
        eligible.push_back(i);
    }
    std::stable_sort(eligible.begin(), eligible.end(),
                     [&](size_t a, size_t b) { return run.frames[a].jd < run.frames[b].jd; });
    if (eligible.size() < 3) {
        // Unsolved images have their own lines from the plate stage.
        if (left_out > 0)
            log_line(run.log, "linking: %zu usable solved image(s); motion needs at least 3", eligible.size());
        return false;
    }
    const Frame& first = run.frames[eligible.front()];
    run.ra0 = first.plate.ra0;
    run.dec0 = first.plate.dec0;
    run.jd0 = first.jd;
    for (size_t k = 0; k + 1 < eligible.size(); ++k)
        if (run.frames[eligible[k]].jd == run.frames[eligible[k + 1]].jd)
            log_line(run.log, "linking: images %zu and %zu have the same time", eligible[k] + 1,
                       eligible[k + 1] + 1);

    run.fd.resize(eligible.size());
    run.largest_plate_rms = 0.0;
    for (size_t k = 0; k < eligible.size(); ++k) {
        FrameData& fd = run.fd[k];
        fd.frame = eligible[k];
        Frame& f = run.frames[fd.frame];
        fd.t = (f.jd - run.jd0) * 1440.0;
        f.detection_status.resize(f.detections.size(), 0);
        const FramePsf psf = estimate_frame_psf(f, run.set.saturation, run.set.aperture_radius);
        if (psf.ok) deblend(f, psf);
        const int bad = fill_arrays(run, fd);
        if (bad > 0)
            log_line(run.log, "linking: image %zu: %d detection(s) with non-finite values left out",
                       fd.frame + 1, bad);
        const double rms = std::hypot(f.plate.fit_rms_xi, f.plate.fit_rms_eta);
        if (std::isfinite(rms)) run.largest_plate_rms = std::max(run.largest_plate_rms, rms);
    }
    run.tolerance = std::max(3.0 * run.largest_plate_rms, 1.5);
    fixed_flags(run);
    return true;
}

}  // namespace orvane::link
