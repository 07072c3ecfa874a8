#include "movers/trail_position.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "astrometry/plate.h"
#include "detect/detect.h"
#include "movers/model_fitter.h"
#include "movers/psf_estimate.h"
#include "movers/trail_internal.h"
#include "session/constants.h"
#include "session/run_log.h"
#include "session/settings.h"

namespace orvane {

namespace {

constexpr int kIterations = 80;
// A fitted trail length further from the expected one than this many widths of the length
// prior is not the mover's trail.
constexpr double kLengthTolerance = 3.0;

struct PassSettings {
    double trail_fit = -1.0;
    bool deblend = true;
    bool psf_phot = true;
    bool cov = true;
    bool cov_poisson = true;
    bool debug = false;
    double saturation = 60000.0;
    double aperture_radius = 4.0;
    double gain = 1.0;
};

// The trail the mover's motion draws during the exposure at a pixel of the frame.
struct ExpectedTrail {
    double length = 0.0;  // px
    double ux = 1.0, uy = 0.0;
};

ExpectedTrail expected_trail(const Frame& f, const Mover& mover, double x, double y) {
    ExpectedTrail e;
    const Jacobian j = local_jacobian(f.plate, x, y);
    const double pa = mover.position_angle * kDegToRad;
    const double vxi = mover.rate * std::sin(pa), veta = mover.rate * std::cos(pa);  // arcsec/min
    const double det = j.dxi_dx * j.deta_dy - j.dxi_dy * j.deta_dx;
    const double vx = (j.deta_dy * vxi - j.dxi_dy * veta) / det;  // px/min
    const double vy = (-j.deta_dx * vxi + j.dxi_dx * veta) / det;
    const double speed = std::hypot(vx, vy);
    const double length = speed * f.exposure / 60.0;
    if (!(speed > 0.0) || !std::isfinite(length) || !(f.exposure > 0.0)) return e;
    e.length = length;
    e.ux = vx / speed;
    e.uy = vy / speed;
    return e;
}

// Sky level and noise of the pixels of the square of half-size `half` around (x, y).
ClipResult window_sky(const Image& img, double x, double y, int half) {
    std::vector<double> v;
    const int64_t cx = std::lround(x), cy = std::lround(y);
    for (int64_t j = std::max<int64_t>(0, cy - half); j <= std::min<int64_t>(img.height - 1, cy + half); ++j)
        for (int64_t i = std::max<int64_t>(0, cx - half); i <= std::min<int64_t>(img.width - 1, cx + half); ++i)
            v.push_back(img.pixels[static_cast<size_t>(j) * static_cast<size_t>(img.width) + static_cast<size_t>(i)]);
    return sigma_clip(v, 3.0, 10);
}

// A catalogue star on the frame: pixel position and the flux its magnitude gives.
struct StarOnFrame {
    double x, y, flux;
};

// The catalogue stars that fall on the frame.
std::vector<StarOnFrame> stars_on(const Frame& f, const RefCatalog& stars) {
    std::vector<StarOnFrame> out;
    for (size_t i = 0; i < stars.size(); ++i) {
        const PixelCoord p = sky_to_pixel(f.plate, stars.ra[i], stars.dec[i]);
        if (!p.ok || !(p.x >= -0.5 && p.y >= -0.5 && p.x <= f.width - 0.5 && p.y <= f.height - 0.5)) continue;
        const double mag = i < stars.mag.size() ? stars.mag[i] : kNaN;
        const double flux = std::pow(10.0, -0.4 * (mag - f.plate.zero_point));
        out.push_back({p.x, p.y, std::isfinite(flux) && flux > 1.0 ? flux : 1.0});
    }
    return out;
}

// Refits one measurement; false when it keeps its values.
bool refit(const Frame& f, const FramePsf& psf, const std::vector<StarOnFrame>& stars, const Mover& mover,
           int32_t det_index, const PassSettings& set, Measurement& m, std::vector<std::string>& log,
           TrailRefit& out) {
    if (!std::isfinite(m.x) || !std::isfinite(m.y)) return false;
    const double smax = std::max(psf.shape.sigma_x, psf.shape.sigma_y);
    const double fwhm = kFwhmPerSigmaTo4Places * smax;
    const ExpectedTrail e = expected_trail(f, mover, m.x, m.y);
    const bool trail = set.trail_fit == 1.0 || (set.trail_fit < 0.0 && e.length >= 1.5 * fwhm);
    out.trail = trail;
    out.expected_length = e.length;
    const double factor = trail ? 0.6 : 0.5;
    const double half_d = std::ceil(factor * e.length + 3.0 * smax) + 1.0;
    if (!(half_d >= 1.0) || half_d > 1000.0) return false;
    const int half = static_cast<int>(half_d);

    const Detection* own = det_index >= 0 && static_cast<size_t>(det_index) < f.detections.size()
                               ? &f.detections[static_cast<size_t>(det_index)]
                               : nullptr;
    double noise = own ? own->background_sigma : kNaN;
    double background = own ? own->background : kNaN;
    if (!(noise > 0.0) || !std::isfinite(noise) || !std::isfinite(background)) {
        // Without a detection of its own, the measurement's sky comes from its window.
        const ClipResult sky = window_sky(f, m.x, m.y, half + 8);
        if (!std::isfinite(background)) background = sky.center;
        if (!(noise > 0.0) || !std::isfinite(noise)) noise = sky.sigma > 0.0 ? sky.sigma : 1.0;
    }
    if (!std::isfinite(background)) return false;

    PsfShape shape = psf.shape;
    FitComponent c;  // the measurement; the neighbours follow it in `comps`
    c.x = m.x;
    c.y = m.y;
    c.flux = std::max(1.0, std::isfinite(m.flux) ? m.flux : 1.0) / psf.aperture_ratio;
    c.pixel_noise = noise;
    c.gain = set.cov_poisson && set.gain > 0.0 ? set.gain : 0.0;
    if (trail) {
        shape.length = e.length;
        shape.ux = e.ux;
        shape.uy = e.uy;
        c.trail = true;
        c.ref_length = std::sqrt(0.25 + std::pow(0.15 * e.length, 2));
    }
    std::vector<FitComponent> comps{c};
    if (set.deblend) {
        // Neighbours: the other detections inside the window, but not those that are the
        // mover itself (its detection, pieces of its trail, anything on its expected path).
        const double lx = std::lround(m.x), ly = std::lround(m.y);
        for (size_t k = 0; k < f.detections.size(); ++k) {
            const Detection& d = f.detections[k];
            if (static_cast<int32_t>(k) == det_index || !std::isfinite(d.x) || !std::isfinite(d.y)) continue;
            if (k < f.detection_status.size() && f.detection_status[k] == 3) continue;
            if (std::fabs(d.x - lx) > half || std::fabs(d.y - ly) > half) continue;
            if (trail::segment_distance(d.x, d.y, m.x, m.y, e.ux, e.uy, trail ? e.length : 0.0) <= fwhm)
                continue;
            FitComponent n;
            n.x = d.x;
            n.y = d.y;
            n.flux = std::max(1.0, std::isfinite(d.flux) ? d.flux : 1.0) / psf.aperture_ratio;
            n.shape = 1;
            comps.push_back(n);
        }
        // A catalogue star that the mover passes so closely that the detection saw one source
        // (no detection of its own): fitted at its catalogue place, or the mover's centre would
        // be the centre of the blend.
        const double own_radius = std::max(1.0, 0.5 * fwhm);
        for (const StarOnFrame& st : stars) {
            if (std::fabs(st.x - lx) > half || std::fabs(st.y - ly) > half) continue;
            if (trail::segment_distance(st.x, st.y, m.x, m.y, e.ux, e.uy, trail ? e.length : 0.0) > 2.0 * fwhm)
                continue;
            bool detected = false;
            for (size_t k = 0; k < f.detections.size() && !detected; ++k)
                detected = static_cast<int32_t>(k) != det_index &&
                           std::hypot(f.detections[k].x - st.x, f.detections[k].y - st.y) <= own_radius;
            if (detected) continue;
            FitComponent n;
            n.x = st.x;
            n.y = st.y;
            n.flux = st.flux / psf.aperture_ratio;
            n.shape = 1;
            n.position_free = false;
            comps.push_back(n);
        }
    }
    const int neighbours = static_cast<int>(comps.size()) - 1;
    out.neighbours = neighbours;
    double reduced_chi2 = kNaN;
    if (!fit_model(f, m.x, m.y, half, shape, psf.shape, comps, background, nullptr, kIterations, 0.0, nullptr,
                   &reduced_chi2))
        return false;
    const FitComponent& r = comps[0];
    out.fit_x = r.x;
    out.fit_y = r.y;
    out.err_x = r.err_x;
    out.err_y = r.err_y;
    out.cov_xy = r.cov_xy;
    out.reduced_chi2 = reduced_chi2;
    out.misfit = r.misfit;
    out.fit_length = r.fit_length;
    const double radius = trail ? std::max({1.0, 0.5 * fwhm, 0.25 * e.length}) : std::max(1.0, 0.5 * fwhm);
    if (!(r.flux > 0.0) || !(std::hypot(r.x - m.x, r.y - m.y) <= radius)) return false;
    // A trail far shorter or longer than the mover's motion draws is not the mover's trail:
    // the fit has settled on a star, a piece of the trail or a blend.
    if (trail && !(std::fabs(r.fit_length - e.length) <= kLengthTolerance * c.ref_length)) return false;

    out.accepted = true;
    const double dx = r.x - m.x, dy = r.y - m.y;
    if (set.trail_fit > 0.0 || trail) {
        out.moved = true;
        m.x = r.x;
        m.y = r.y;
        const SkyCoord sky = pixel_to_sky(f.plate, m.x, m.y);
        m.ra = sky.ra;
        m.dec = sky.dec;
    }
    if (set.cov && r.err_x > 0.0 && r.err_y > 0.0 && std::isfinite(r.err_x) && std::isfinite(r.err_y) &&
        std::isfinite(r.cov_xy)) {
        // The errors hold only when the model describes the pixels; a fit that leaves more
        // scatter than the noise (a halo, a blend, a PSF that does not match, a trail only
        // partly fitted), at the source or anywhere in its window, is that much less
        // certain. Without the noise model the errors already carry the window's scatter.
        double misfit = 1.0;
        if (std::isfinite(r.misfit)) misfit = std::max(misfit, r.misfit);
        if (c.gain > 0.0 && std::isfinite(reduced_chi2)) misfit = std::max(misfit, reduced_chi2);
        m.cov_xx = misfit * r.err_x * r.err_x;
        m.cov_xy = misfit * r.cov_xy;
        m.cov_yy = misfit * r.err_y * r.err_y;
        if (!out.moved) {
            // The position kept is not the fitted one: its error about the truth is the fit's
            // error plus its offset from the fitted centre.
            m.cov_xx += dx * dx;
            m.cov_xy += dx * dy;
            m.cov_yy += dy * dy;
        }
        out.covariance = true;
    }
    if (trail) {
        m.trail_length = r.fit_length;
        m.trail_cos = r.fit_cos;
        m.trail_sin = r.fit_sin;
    } else {
        m.trail_length = e.length;
        m.trail_cos = e.ux;
        m.trail_sin = e.uy;
    }
    if (set.psf_phot) {
        m.flux = psf.aperture_ratio * r.flux;
        m.mag = f.plate.zero_point - 2.5 * std::log10(m.flux);
    }
    if (set.debug)
        log_line(log, "trail image %d: L %.2f px%s, σ %.2f/%.2f px, %d neighbour(s), Δ %+.2f %+.2f px, mag %.2f",
                 m.frame + 1, m.trail_length, trail ? " (trail position)" : "", psf.shape.sigma_x,
                 psf.shape.sigma_y, neighbours, dx, dy, m.mag);
    return true;
}

}  // namespace

void trail_position_pass(const std::vector<Frame>& frames, std::vector<Mover>& movers, const RefCatalog& stars,
                         const Settings& settings, double gain, std::vector<std::string>& log,
                         std::vector<TrailRefit>* refits) {
    PassSettings set;
    set.trail_fit = setting_number(settings, "trail_fit", -1.0);
    set.psf_phot = setting_flag(settings, "psf_phot", true);
    if (set.trail_fit == 0.0 && !set.psf_phot) return;
    set.deblend = setting_flag(settings, "trail_deblend", true);
    set.cov = setting_flag(settings, "trail_cov", true);
    set.cov_poisson = setting_flag(settings, "trail_cov_poisson", true);
    set.debug = setting_flag(settings, "trail_debug", false);
    const DetectionParams params = make_detection_params(settings);
    set.saturation = params.saturation;
    set.aperture_radius = params.aperture_radius;
    set.gain = gain;

    std::vector<std::optional<FramePsf>> psf(frames.size());
    std::vector<std::optional<std::vector<StarOnFrame>>> star_px(frames.size());
    for (size_t mi = 0; mi < movers.size(); ++mi) {
        Mover& mover = movers[mi];
        for (size_t k = 0; k < mover.measurements.size(); ++k) {
            Measurement& m = mover.measurements[k];
            if (m.frame < 0 || static_cast<size_t>(m.frame) >= frames.size()) continue;
            const auto fi = static_cast<size_t>(m.frame);
            const Frame& f = frames[fi];
            if (!f.solved || f.stacked) continue;
            if (!psf[fi]) psf[fi] = estimate_frame_psf(f, set.saturation, set.aperture_radius);
            if (!psf[fi]->ok) continue;
            const int32_t det = fi < mover.detections.size() ? mover.detections[fi] : -1;
            TrailRefit out;
            out.mover = mi;
            out.measurement = k;
            if (!star_px[fi]) star_px[fi] = set.deblend ? stars_on(f, stars) : std::vector<StarOnFrame>{};
            refit(f, *psf[fi], *star_px[fi], mover, det, set, m, log, out);
            if (refits) refits->push_back(out);
        }
    }
}

}  // namespace orvane
