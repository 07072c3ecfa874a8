// Sky geometry of the simulator: gnomonic projection, the plate mapping, star epochs, dates.
#include <cmath>

#include "session/constants.h"
#include "sim.h"

namespace orvane::sim {

namespace {

// Distortion terms u², uv, v², u³, u²v, uv², v³ and their derivatives.
void terms(double u, double v, double t[7], double du[7], double dv[7]) {
    // u and v are normalised (pixel offset over norm_radius), so du and dv are derivatives in u
    // and v; callers divide them by norm_radius to get derivatives per pixel.
    t[0] = u * u;         du[0] = 2 * u;      dv[0] = 0;
    t[1] = u * v;         du[1] = v;          dv[1] = u;
    t[2] = v * v;         du[2] = 0;          dv[2] = 2 * v;
    t[3] = u * u * u;     du[3] = 3 * u * u;  dv[3] = 0;
    t[4] = u * u * v;     du[4] = 2 * u * v;  dv[4] = u * u;
    t[5] = u * v * v;     du[5] = v * v;      dv[5] = 2 * u * v;
    t[6] = v * v * v;     du[6] = 0;          dv[6] = 3 * v * v;
}
}  // namespace

bool sky_to_standard(double ra0, double dec0, double ra, double dec, double& xi, double& eta) {
    double d0 = dec0 * kDegToRad, d = dec * kDegToRad, da = (ra - ra0) * kDegToRad;
    double cosc = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(da);
    // cosc is the cosine of the distance from the tangent point; at 90 degrees or more the
    // gnomonic projection has no finite image, so xi and eta are zeroed and false is returned.
    if (cosc <= 1e-12) {
        xi = eta = 0.0;
        return false;
    }
    // Dividing by kArcsecToRad gives xi and eta in the unit that standard_to_sky multiplies back
    // out.
    xi = std::cos(d) * std::sin(da) / cosc / kArcsecToRad;
    eta = (std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(da)) / cosc / kArcsecToRad;
    return true;
}

void standard_to_sky(double ra0, double dec0, double xi, double eta, double& ra, double& dec) {
    double x = xi * kArcsecToRad, y = eta * kArcsecToRad, d0 = dec0 * kDegToRad;
    double den = std::cos(d0) - y * std::sin(d0);
    // atan2 keeps the quadrant of the ra offset even when den turns negative far from the tangent
    // point.
    double a = std::atan2(x, den);
    dec = std::atan2(std::sin(d0) + y * std::cos(d0), std::hypot(x, den)) / kDegToRad;
    ra = ra0 + a / kDegToRad;
    // fmod keeps the sign, so a negative ra gets 360 added; ra0 = 359 with a 2 degree offset gives
    // 361, then 1.
    ra = std::fmod(ra, 360.0);
    if (ra < 0) ra += 360.0;
}

void PlateModel::standard_to_pixel(double xi, double eta, double& x, double& y) const {
    double c = std::cos(rotation_deg * kDegToRad), s = std::sin(rotation_deg * kDegToRad);
    // With rotation 0 this is p = -xi / scale_x and q = eta / scale_y, so growing xi moves to
    // smaller x.
    double p = (-xi * c + eta * s) / scale_x;
    double q = (xi * s + eta * c) / scale_y;
    // The flip comes before the distortion, so the distortion coefficients act on the mirrored
    // coordinate; pixel_to_standard undoes the flip only after its Newton loop.
    if (mirror) p = -p;
    double u = p / norm_radius, v = q / norm_radius;
    double t[7], du[7], dv[7];
    terms(u, v, t, du, dv);
    double r2 = u * u + v * v;
    // The radial k3 term and the seven polynomial terms are all added in pixels.
    double dx = k3 * u * r2, dy = k3 * v * r2;
    for (int i = 0; i < 7; ++i) {
        dx += dist_x[i] * t[i];
        dy += dist_y[i] * t[i];
    }
    x = cx + p + dx;
    y = cy + q + dy;
}

void PlateModel::pixel_to_standard(double x, double y, double& xi, double& eta) const {
    // Undo the distortion by Newton's method on (p, q).
    double tx = x - cx, ty = y - cy;
    // The undistorted offset is the first guess; each Jacobian entry is the derivative in p or q,
    // hence the division by norm_radius, as in d(k3 u r2)/dp = k3 (3u² + v²) / norm_radius.
    double p = tx, q = ty;
    for (int it = 0; it < 50; ++it) {
        double u = p / norm_radius, v = q / norm_radius;
        double t[7], du[7], dv[7];
        terms(u, v, t, du, dv);
        double r2 = u * u + v * v;
        double fx = p + k3 * u * r2, fy = q + k3 * v * r2;
        double jxx = 1 + k3 * (3 * u * u + v * v) / norm_radius, jxy = k3 * 2 * u * v / norm_radius;
        double jyx = k3 * 2 * u * v / norm_radius, jyy = 1 + k3 * (u * u + 3 * v * v) / norm_radius;
        for (int i = 0; i < 7; ++i) {
            fx += dist_x[i] * t[i];
            fy += dist_y[i] * t[i];
            jxx += dist_x[i] * du[i] / norm_radius;
            jxy += dist_x[i] * dv[i] / norm_radius;
            jyx += dist_y[i] * du[i] / norm_radius;
            jyy += dist_y[i] * dv[i] / norm_radius;
        }
        double ex = fx - tx, ey = fy - ty;
        double det = jxx * jyy - jxy * jyx;
        // A singular Jacobian ends the loop with the current p and q.
        if (det == 0) break;
        // Cramer's rule solves the 2x2 system J * step = error.
        double sp = (jyy * ex - jxy * ey) / det, sq = (-jyx * ex + jxx * ey) / det;
        p -= sp;
        q -= sq;
        if (std::fabs(sp) + std::fabs(sq) < 1e-12) break;
    }
    // The flip and the rotation are undone in the reverse of standard_to_pixel's order.
    if (mirror) p = -p;
    double c = std::cos(rotation_deg * kDegToRad), s = std::sin(rotation_deg * kDegToRad);
    double a = p * scale_x, b = q * scale_y;
    // The rotation matrix [[-c, s], [s, c]] is its own inverse.
    xi = -a * c + b * s;
    eta = a * s + b * c;
}

bool PlateModel::sky_to_pixel(double ra, double dec, double& x, double& y) const {
    double xi, eta;
    if (!sky_to_standard(ra0, dec0, ra, dec, xi, eta)) {
        x = y = 0.0;
        return false;
    }
    standard_to_pixel(xi, eta, x, y);
    return true;
}

void PlateModel::pixel_to_sky(double x, double y, double& ra, double& dec) const {
    double xi, eta;
    pixel_to_standard(x, y, xi, eta);
    standard_to_sky(ra0, dec0, xi, eta, ra, dec);
}

namespace {
// The linear propagation the catalogue reader applies: dec first, then ra with the cosine of
// the propagated declination.
void propagate(double ra, double dec, double pmra, double pmdec, double years, double& ra_out,
               double& dec_out) {
    // Dividing by 3600000 turns milliarcseconds into degrees: 100 mas per year over 10 years moves
    // dec by 1/3600 degree.
    dec_out = dec + pmdec * years / 3600000.0;
    // Dividing by the cosine of the new declination turns an on-sky east motion into a change of
    // ra, which grows towards the poles.
    ra_out = ra + pmra * years / 3600000.0 / std::cos(dec_out * kDegToRad);
}
}  // namespace

void CatalogStar::true_position(double epoch, double& ra, double& dec) const {
    propagate(true_ra2016, true_dec2016, true_pmra, true_pmdec, epoch - 2016.0, ra, dec);
}

void CatalogStar::catalog_position(double epoch, double& ra, double& dec) const {
    // Stars without proper motion stay at their 2000 place at every epoch, while true_position
    // always propagates from 2016.
    double pa = has_pm ? pmra : 0.0, pd = has_pm ? pmdec : 0.0;
    propagate(ra2000, dec2000, pa, pd, epoch - 2000.0, ra, dec);
}

double SimFrame::sky_level(double x, double y) const {
    // The gradients are per full frame and centred: with width 100, x = 0 adds -0.495 times
    // sky_gradient_x and x = 99 adds +0.495 times it.
    return sky_adu + sky_gradient_x * (x - 0.5 * (width - 1)) / width +
           sky_gradient_y * (y - 0.5 * (height - 1)) / height;
}

double julian_date(int year, int month, int day, double seconds) {
    // Gregorian day number with the year starting in March (a is 1 for January and February);
    // minus 0.5 moves from noon to midnight: 2000-01-01 gives 2451545, and seconds 43200 give
    // 2451545.0.
    long a = (14 - month) / 12;
    long y = year + 4800 - a;
    long m = month + 12 * a - 3;
    long jdn = day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
    return static_cast<double>(jdn) - 0.5 + seconds / 86400.0;
}

}  // namespace orvane::sim
