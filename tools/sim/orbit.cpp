// Movers that follow two-body orbits: an orbit fitted to a mover's place and motion at the
// first frame, its positions at any instant, and its line in the MPCORB.DAT layout.
//
// The Earth comes from ERFA (eraEpv00) and UTC becomes TT through ERFA's leap-second table,
// so the truth does not share the engine's ephemeris. The orbit is kept with the precision of
// its MPCORB line, so that the file and the images agree exactly.
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <erfa.h>

#include "sim.h"

namespace orvane::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kGauss = 0.01720209895;           // AU^1.5 / day
constexpr double kLightDaysPerAU = 0.0057755183;
constexpr double kCosEps = 0.917482062146321;      // obliquity of the ecliptic at J2000
constexpr double kSinEps = 0.39777715575399053;

struct V3 {
    double x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(double k, V3 a) { return {k * a.x, k * a.y, k * a.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double len(V3 a) { return std::sqrt(dot(a, a)); }

double utc_to_tt(double jd_utc) {
    double tai1, tai2, tt1, tt2;
    if (eraUtctai(jd_utc, 0.0, &tai1, &tai2) < 0 || eraTaitt(tai1, tai2, &tt1, &tt2) != 0)
        throw std::runtime_error("orbit: time outside ERFA's calendar");
    return tt1 + tt2;
}

// Heliocentric position and velocity of the Earth (AU, AU/day), equatorial J2000.
void earth(double tt, V3& pos, V3& vel) {
    double pvh[2][3], pvb[2][3];
    eraEpv00(tt, 0.0, pvh, pvb);
    pos = {pvh[0][0], pvh[0][1], pvh[0][2]};
    vel = {pvh[1][0], pvh[1][1], pvh[1][2]};
}

V3 to_ecliptic(V3 v) { return {v.x, v.y * kCosEps + v.z * kSinEps, -v.y * kSinEps + v.z * kCosEps}; }
V3 to_equatorial(V3 v) { return {v.x, v.y * kCosEps - v.z * kSinEps, v.y * kSinEps + v.z * kCosEps}; }

double wrap360(double a) {
    a = std::fmod(a, 360.0);
    return a < 0 ? a + 360.0 : a;
}

double round_to(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

// Heliocentric equatorial position at TT.
V3 orbit_position(const SimOrbit& o, double tt) {
    const double M = std::remainder((o.M0 + o.n * (tt - o.epoch)) * kDeg, 2 * kPi);
    double E = M;
    for (int i = 0; i < 50; ++i) {
        const double step = (E - o.e * std::sin(E) - M) / (1 - o.e * std::cos(E));
        E -= step;
        if (std::fabs(step) < 1e-14) break;
    }
    const double x = o.a * (std::cos(E) - o.e), y = o.a * std::sqrt(1 - o.e * o.e) * std::sin(E);
    const double cw = std::cos(o.peri * kDeg), sw = std::sin(o.peri * kDeg);
    const double cn = std::cos(o.node * kDeg), sn = std::sin(o.node * kDeg);
    const double ci = std::cos(o.incl * kDeg), si = std::sin(o.incl * kDeg);
    const V3 p{cn * cw - sn * sw * ci, sn * cw + cn * sw * ci, sw * si};
    const V3 q{-cn * sw - sn * cw * ci, -sn * sw + cn * cw * ci, cw * si};
    return to_equatorial(x * p + y * q);
}

}  // namespace

SimOrbit fit_orbit(const MoverSpec& m, double jd_utc) {
    if (!(m.orbit_distance > 0)) throw std::runtime_error("orbit: the distance must be positive");
    const double tt = utc_to_tt(jd_utc);
    V3 ep, ev;
    earth(tt, ep, ev);
    const double a = m.ra * kDeg, d = m.dec * kDeg;
    const V3 u{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
    const V3 east{-std::sin(a), std::cos(a), 0.0};
    const V3 north{-std::sin(d) * std::cos(a), -std::sin(d) * std::sin(a), std::cos(d)};
    // The seen motion, radians per day, along the position angle. The motion along the line of
    // sight, which the images do not show, is the one that makes the orbit most nearly
    // circular: no velocity along the line of sight relative to the Sun.
    const double w = m.rate / 206264.80624709636 * 1440.0;
    const V3 du = w * (std::sin(m.pa * kDeg) * east + std::cos(m.pa * kDeg) * north);
    const double delta = m.orbit_distance;
    // The light seen at the instant left the object one light time earlier.
    const double t_emit = tt - delta * kLightDaysPerAU;
    const V3 r = to_ecliptic(ep + delta * u);
    const V3 v0 = ev + delta * du;
    const V3 v = to_ecliptic(v0 - dot(v0, u) * u);

    const double mu = kGauss * kGauss;
    const V3 h = cross(r, v);
    const V3 ecc = (1.0 / mu) * cross(v, h) - (1.0 / len(r)) * r;
    const double e = len(ecc);
    const double sma = 1.0 / (2.0 / len(r) - dot(v, v) / mu);
    if (!(e < 0.9) || !(sma > 0)) throw std::runtime_error("orbit: the motion gives no bound orbit");
    SimOrbit o;
    o.incl = std::acos(h.z / len(h)) / kDeg;
    o.node = wrap360(std::atan2(h.x, -h.y) / kDeg);
    const V3 node_dir{std::cos(o.node * kDeg), std::sin(o.node * kDeg), 0.0};
    double peri = std::acos(std::fmax(-1.0, std::fmin(1.0, dot(node_dir, ecc) / e))) / kDeg;
    if (ecc.z < 0) peri = 360.0 - peri;
    double nu = std::acos(std::fmax(-1.0, std::fmin(1.0, dot(ecc, r) / (e * len(r)))));
    if (dot(r, v) < 0) nu = 2 * kPi - nu;
    const double E = 2.0 * std::atan(std::sqrt((1 - e) / (1 + e)) * std::tan(nu / 2.0));
    const double M = E - e * std::sin(E);
    const double n = kGauss / std::pow(sma, 1.5) / kDeg;  // degrees per day

    // Osculation epoch: 0h TT of the day, as the MPC gives it; everything at the line's precision.
    o.epoch = std::floor(t_emit - 0.5) + 0.5;
    o.M0 = round_to(wrap360(M / kDeg - n * (t_emit - o.epoch)), 5);
    o.peri = round_to(peri, 5);
    o.node = round_to(o.node, 5);
    o.incl = round_to(o.incl, 5);
    o.e = round_to(e, 7);
    o.n = round_to(n, 8);
    o.a = round_to(sma, 7);

    // H such that the object shows the mover's magnitude at the first frame (H, G phase law).
    const V3 pos = orbit_position(o, t_emit);
    const V3 to_obj = pos - ep;
    const double rr = len(pos), dd = len(to_obj);
    const double phase = std::acos(std::fmax(-1.0, std::fmin(1.0, dot(pos, to_obj) / (rr * dd))));
    const double t = std::tan(phase / 2.0);
    const double phi = 0.85 * std::exp(-3.33 * std::pow(t, 0.63)) + 0.15 * std::exp(-1.87 * std::pow(t, 1.22));
    o.H = round_to(m.mag - 5.0 * std::log10(rr * dd) + 2.5 * std::log10(phi), 2);
    return o;
}

void orbit_sky(const SimOrbit& o, double jd_utc, double& ra, double& dec) {
    const double tt = utc_to_tt(jd_utc);
    V3 ep, ev;
    earth(tt, ep, ev);
    V3 d;
    double delta = 0.0;
    for (int i = 0; i < 4; ++i) {
        d = orbit_position(o, tt - delta * kLightDaysPerAU) - ep;
        delta = len(d);
    }
    ra = wrap360(std::atan2(d.y, d.x) / kDeg);
    dec = std::asin(d.z / delta) / kDeg;
}

std::string mpcorb_line(const MoverSpec& m) {
    const SimOrbit& o = m.orbit;
    // Packed epoch: century letter, two digits of the year, month and day as packed digits.
    int y, mo, d;
    double fd;
    if (eraJd2cal(o.epoch, 0.0, &y, &mo, &d, &fd) != 0 || y < 1800 || y > 2099)
        throw std::runtime_error("orbit: epoch outside 1800-2099");
    const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    char epoch[6] = {"IJK"[y / 100 - 18], static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10),
                     digits[mo], digits[d], 0};
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-7s %5.2f %5.2f %5s %9.5f  %9.5f  %9.5f  %9.5f  %9.7f %11.8f %11.7f",
                  m.name.c_str(), o.H, 0.15, epoch, o.M0, o.peri, o.node, o.incl, o.e, o.n, o.a);
    std::string line = buf;
    line += "  0 SIMULATED";
    line.resize(166, ' ');
    std::snprintf(buf, sizeof buf, "%-28s", (m.name + " (simulated)").c_str());
    return line + buf;
}

}  // namespace orvane::sim
