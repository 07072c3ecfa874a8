#include "uncertainty.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "astrometry/plate.h"
#include "session/constants.h"
#include "session/settings.h"

namespace orvane {

namespace {

struct Cov {
    bool ok = false;
    double xx = 0, xy = 0, yy = 0;
};

bool trail_cov_on(const Settings& s) {
    auto it = s.find("trail_cov");
    if (it == s.end() || it->second.empty()) return true;
    return parse_number(it->second) != 0;
}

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

}  // namespace

PositionUncertainty position_uncertainty(const std::vector<Frame>& frames, const Mover& mover,
                                         const Measurement& m, const Session& session) {
    if (m.frame < 0 || static_cast<size_t>(m.frame) >= frames.size())
        throw std::out_of_range("measurement frame outside the frames");
    const Frame& f = frames[static_cast<size_t>(m.frame)];
    const PlateSolution& p = f.plate;

    int det = -1;
    if (static_cast<size_t>(m.frame) < mover.detections.size())
        det = mover.detections[static_cast<size_t>(m.frame)];
    const bool det_ok = det >= 0 && static_cast<size_t>(det) < f.detections.size();

    const double snr = m.snr > 0 ? m.snr : m.peak_snr;

    Cov cov;
    if (trail_cov_on(session.settings)) {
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
        double gain = session.run_gain;
        if (!(gain > 0)) {
            auto it = session.settings.find("gain");
            gain = (it != session.settings.end() && !it->second.empty()) ? parse_number(it->second)
                                                                         : 1.0;
        }
        const double scale = (pixel_scale_x(p) + pixel_scale_y(p)) / 2.0;
        const double c = centroid_sigma(f.detections[static_cast<size_t>(det)], scale, gain);
        const PositionSigma ps = plate_position_sigma(p, m.x, m.y);
        u.sig_ra = std::sqrt(p.systematic_ra * p.systematic_ra + c * c + ps.xi * ps.xi);
        u.sig_dec = std::sqrt(p.systematic_dec * p.systematic_dec + c * c + ps.eta * ps.eta);
        u.own_ra = u.own_dec = c;
        return u;
    }
    const double c = m.fwhm / (std::max(snr, 0.001) * 2.355);
    const double ex = p.error_xi > 0 ? p.error_xi : p.fit_rms_xi;
    const double ey = p.error_eta > 0 ? p.error_eta : p.fit_rms_eta;
    u.sig_ra = std::hypot(ex, c);
    u.sig_dec = std::hypot(ey, c);
    u.own_ra = u.own_dec = c;
    return u;
}

}  // namespace orvane
