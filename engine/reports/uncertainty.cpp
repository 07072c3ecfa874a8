#include "uncertainty.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "astrometry/plate.h"
#include "session/constants.h"
#include "session/settings.h"

namespace orvane {

namespace {

// A detection this close to a measurement is the same source, pixels.
constexpr double kSameSourcePx = 0.5;

struct Cov {
    bool ok = false;
    double xx = 0, xy = 0, yy = 0;
};

// Covariance (px^2) of a trail detection from its length, the seeing and the noise.
Cov trail_covariance(const Frame& f, const Detection& d, double run_gain) {
    Cov c;
    const double sx = pixel_scale_x(f.plate), sy = pixel_scale_y(f.plate);
    const double sp = f.seeing / ((sx + sy) / 2.0) / kFwhmPerSigmaTo4Places;
    const double g = run_gain > 0 ? run_gain : 1.0;
    const double flux = std::max(d.flux, 1e-9) * g;
    const double len = d.trail_length;
    const double bg = d.background_sigma;
    const double fac =
        (4.0 * kPi * sp * sp * (len / (2.0 * std::sqrt(kPi) * sp) + 1.0) * 2.0 * bg * bg * g * g /
             flux +
         1.0) /
        flux;
    const double a = (len * len / 12.0 + sp * sp) * fac;
    const double cc = sp * sp * fac;
    const double ct = std::cos(d.trail_angle), st = std::sin(d.trail_angle);
    c.xx = a * ct * ct + cc * st * st;
    c.xy = (a - cc) * st * ct;
    c.yy = a * st * st + cc * ct * ct;
    c.ok = std::isfinite(c.xx) && std::isfinite(c.xy) && std::isfinite(c.yy);
    return c;
}

// The mover's detection on the measurement's frame. A measurement without one (made by
// hand, where the mover keeps no detection indices) takes the frame's detection of the
// same source, within half a pixel, so that its centroid error follows the source's flux
// and noise rather than the plate's scatter. -1 when there is none.
int detection_of(const Frame& f, const Mover& mover, const Measurement& m) {
    if (static_cast<size_t>(m.frame) < mover.detections.size()) {
        const int32_t d = mover.detections[static_cast<size_t>(m.frame)];
        if (d >= 0 && static_cast<size_t>(d) < f.detections.size()) return d;
    }
    int best = -1;
    double best_d = kSameSourcePx;
    for (size_t i = 0; i < f.detections.size(); ++i) {
        const double d = std::hypot(f.detections[i].x - m.x, f.detections[i].y - m.y);
        if (d <= best_d) {
            best_d = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

}  // namespace

PositionUncertainty position_uncertainty(const std::vector<Frame>& frames, const Mover& mover,
                                         const Measurement& m, const Session& session) {
    if (m.frame < 0 || static_cast<size_t>(m.frame) >= frames.size())
        throw std::out_of_range("measurement frame outside the frames");
    const Frame& f = frames[static_cast<size_t>(m.frame)];
    const PlateSolution& p = f.plate;

    const int det = detection_of(f, mover, m);
    const bool det_ok = det >= 0;

    const double snr = m.snr > 0 ? m.snr : m.peak_snr;

    Cov cov;
    // The trail covariance is on unless `trail_cov` holds a number that is 0.
    if (setting_flag(session.settings, "trail_cov", true)) {
        if (std::isfinite(m.cov_xx)) {
            if (std::isfinite(m.cov_xy) && std::isfinite(m.cov_yy)) {
                cov.ok = true;
                cov.xx = m.cov_xx;
                cov.xy = m.cov_xy;
                cov.yy = m.cov_yy;
            }
        } else if (det_ok && f.detections[static_cast<size_t>(det)].trail_length > 0 &&
                   f.seeing > 0) {
            cov = trail_covariance(f, f.detections[static_cast<size_t>(det)], session.run_gain);
        }
    }

    const bool plate_data = !p.cov_xi.empty();
    PositionUncertainty u;
    if (cov.ok && plate_data) {
        const Jacobian j = local_jacobian(p, m.x, m.y);
        const PositionSigma ps = plate_position_sigma(p, m.x, m.y);
        double vxi = j.dxi_dx * j.dxi_dx * cov.xx + 2.0 * j.dxi_dx * j.dxi_dy * cov.xy +
                     j.dxi_dy * j.dxi_dy * cov.yy;
        double veta = j.deta_dx * j.deta_dx * cov.xx + 2.0 * j.deta_dx * j.deta_dy * cov.xy +
                      j.deta_dy * j.deta_dy * cov.yy;
        if (vxi < 0) vxi = 0;
        if (veta < 0) veta = 0;
        u.sig_ra = std::sqrt(p.systematic_ra * p.systematic_ra + vxi + ps.xi * ps.xi);
        u.sig_dec = std::sqrt(p.systematic_dec * p.systematic_dec + veta + ps.eta * ps.eta);
        u.own_ra = std::sqrt(vxi);
        u.own_dec = std::sqrt(veta);
        return u;
    }
    if (!cov.ok && det_ok && plate_data) {
        const double gain =
            session.run_gain > 0 ? session.run_gain : setting_number(session.settings, "gain", 1.0);
        const double scale = (pixel_scale_x(p) + pixel_scale_y(p)) / 2.0;
        // The centroid error grows with the width of the source's light: a faint detection's
        // own fitted width scatters and is mostly too narrow, which would make its error far
        // too small; no source on the frame is narrower than the frame's seeing.
        Detection source = f.detections[static_cast<size_t>(det)];
        const double seeing_px = f.seeing / scale;
        if (seeing_px > source.fwhm) source.fwhm = seeing_px;
        const double c = centroid_sigma(source, scale, gain);
        const PositionSigma ps = plate_position_sigma(p, m.x, m.y);
        u.sig_ra = std::sqrt(p.systematic_ra * p.systematic_ra + c * c + ps.xi * ps.xi);
        u.sig_dec = std::sqrt(p.systematic_dec * p.systematic_dec + c * c + ps.eta * ps.eta);
        u.own_ra = u.own_dec = c;
        return u;
    }
    const double c = m.fwhm / (std::max(snr, 0.001) * kFwhmPerSigmaTo3Places);
    const double ex = p.error_xi > 0 ? p.error_xi : p.fit_rms_xi;
    const double ey = p.error_eta > 0 ? p.error_eta : p.fit_rms_eta;
    u.sig_ra = std::hypot(ex, c);
    u.sig_dec = std::hypot(ey, c);
    u.own_ra = u.own_dec = c;
    return u;
}

}  // namespace orvane
