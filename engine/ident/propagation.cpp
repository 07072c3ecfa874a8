#include "ident/propagation.h"

#include <cmath>

#include "session/constants.h"

namespace orvane {

namespace {

constexpr double kGauss = 0.01720209895;            // AU^1.5 / day, Gaussian constant
constexpr double kLightDaysPerAU = 0.0057755183;    // light time of one AU, days
constexpr double kStepTolerance = 1e-13;            // radians

// E - e sin E = M by Newton's method from E = M.
double solve_elliptic(double e, double mean_anomaly, int max_steps) {
    double E = mean_anomaly;
    for (int i = 0; i < max_steps; ++i) {
        const double step = (E - e * std::sin(E) - mean_anomaly) / (1.0 - e * std::cos(E));
        E -= step;
        if (std::fabs(step) < kStepTolerance) break;
    }
    return E;
}

// e sinh H - H = M by Newton's method from H = asinh(M / e).
double solve_hyperbolic(double e, double mean_anomaly) {
    double H = std::asinh(mean_anomaly / e);
    for (int i = 0; i < 50; ++i) {
        const double step = (e * std::sinh(H) - H - mean_anomaly) / (e * std::cosh(H) - 1.0);
        H -= step;
        if (std::fabs(step) < kStepTolerance) break;
    }
    return H;
}

// An angle in radians reduced to (-pi, pi]: the same Kepler problem with small arguments.
double reduce_angle(double a) { return std::remainder(a, kTwoPi); }

// True anomaly of a comet at TT t (radians).
double comet_true_anomaly(const Orbit& o, double t) {
    const double e = o.e, q = o.q, dt = t - o.T;
    if (std::fabs(e - 1.0) < 1e-4) {
        const double w = 3.0 * kGauss * dt / std::sqrt(2.0 * q * q * q);
        const double s = std::cbrt(w / 2.0 + std::sqrt(w * w / 4.0 + 1.0));
        return 2.0 * std::atan(s - 1.0 / s);
    }
    if (e < 1.0) {
        const double M = reduce_angle(kGauss * dt / std::pow(q / (1.0 - e), 1.5));
        const double E = solve_elliptic(e, M, 50);
        return 2.0 * std::atan2(std::sqrt(1.0 + e) * std::sin(E / 2.0),
                                std::sqrt(1.0 - e) * std::cos(E / 2.0));
    }
    const double M = kGauss * dt / std::pow(q / (e - 1.0), 1.5);
    const double H = solve_hyperbolic(e, M);
    return 2.0 * std::atan(std::tanh(H / 2.0) * std::sqrt((e + 1.0) / (e - 1.0)));
}

}  // namespace

OrbitBasis orbit_basis(const Orbit& o) {
    const double cw = std::cos(o.peri * kDegToRad), sw = std::sin(o.peri * kDegToRad);
    const double cn = std::cos(o.node * kDegToRad), sn = std::sin(o.node * kDegToRad);
    const double ci = std::cos(o.incl * kDegToRad), si = std::sin(o.incl * kDegToRad);
    OrbitBasis b;
    b.p = ecliptic_to_equatorial(cn * cw - sn * sw * ci, sn * cw + cn * sw * ci, sw * si);
    b.q = ecliptic_to_equatorial(-(cn * sw + sn * cw * ci), -(sn * sw - cn * cw * ci), cw * si);
    // v = k sqrt((1 + e) / q) at perihelion; an asteroid moves by its own mean motion n, which
    // may differ from k / a^1.5, so its speed scales with n a^1.5 / k.
    const double scale = o.comet ? 1.0 : std::fabs(o.n * kDegToRad) * std::pow(o.a, 1.5) / kGauss;
    b.max_speed = kGauss * std::sqrt((1.0 + o.e) / o.q) * scale;
    return b;
}

void in_plane_position(const Orbit& o, double tt, double& x, double& y) {
    if (!o.comet) {
        const double M = reduce_angle((o.M0 + o.n * (tt - o.epoch)) * kDegToRad);
        const double E = solve_elliptic(o.e, M, 30);
        x = o.a * (std::cos(E) - o.e);
        y = o.a * std::sqrt(1.0 - o.e * o.e) * std::sin(E);
        return;
    }
    const double nu = comet_true_anomaly(o, tt);
    const double r = o.q * (1.0 + o.e) / (1.0 + o.e * std::cos(nu));
    x = r * std::cos(nu);
    y = r * std::sin(nu);
}

Vec3 heliocentric_position(const Orbit& o, const OrbitBasis& basis, double tt) {
    double x = 0.0, y = 0.0;
    in_plane_position(o, tt, x, y);
    return x * basis.p + y * basis.q;
}

ApparentPlace apparent_place(const Orbit& o, const OrbitBasis& basis, const ObserverState& obs) {
    const Vec3 observer{obs.x, obs.y, obs.z};
    double delta = 0.0;
    Vec3 pos, d;
    for (int i = 0; i < 3; ++i) {
        pos = heliocentric_position(o, basis, obs.tt - delta * kLightDaysPerAU);
        d = pos - observer;
        delta = norm(d);
    }
    ApparentPlace ap;
    ap.delta = delta;
    ap.r = norm(pos);
    ap.ra = std::atan2(d.y, d.x) * kRadToDeg;
    if (ap.ra < 0.0) ap.ra += 360.0;
    if (ap.ra >= 360.0) ap.ra -= 360.0;
    ap.dec = std::asin(d.z / delta) * kRadToDeg;
    const double cos_phase = std::fmax(-1.0, std::fmin(1.0, dot(pos, d) / (ap.r * delta)));
    const double phase = std::acos(cos_phase);
    if (o.comet) {
        ap.vmag = o.M1 + 5.0 * std::log10(delta) + o.K1 * std::log10(ap.r);
    } else {
        const double t = std::tan(phase / 2.0);
        const double phi1 = std::exp(-3.33 * std::pow(t, 0.63));
        const double phi2 = std::exp(-1.87 * std::pow(t, 1.22));
        ap.vmag = o.H + 5.0 * std::log10(ap.r * delta) -
                  2.5 * std::log10((1.0 - o.G) * phi1 + o.G * phi2);
    }
    return ap;
}

}  // namespace orvane
