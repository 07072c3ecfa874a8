// The plate model: transforms, least squares and the error model (the fit is in plate_fit.cpp).
#include "astrometry/plate.h"

#include <algorithm>
#include <cmath>

#include "astrometry/plate_internal.h"
#include "session/settings.h"

namespace orvane {

namespace {

// Polynomial order from a term count, the inverse of plate_terms: 3 gives 1, 6 gives 2, 10 gives
// 3. Counts in between round down.
int terms_order(size_t n) { return n >= 10 ? 3 : (n >= 6 ? 2 : 1); }

bool has_linear(const PlateSolution& p) { return p.xi_terms.size() >= 3 && p.eta_terms.size() >= 3; }

}  // namespace

PlateFitConfig make_plate_fit_config(const Settings& s, double field_ra, double field_dec,
                                     double saturation, double gain) {
    PlateFitConfig c;
    c.field_ra = field_ra;
    c.field_dec = field_dec;
    const double fl = setting_number(s, "focal_length_mm", 1000.0);
    const double pw = setting_number(s, "pixel_width_mm", 0.009);
    const double ph = setting_number(s, "pixel_height_mm", 0.009);
    // Pixel size over focal length is radians per pixel, converted here to arcsec per pixel.
    c.scale_x = pw / fl * kArcsecPerRadianTo3Places;
    c.scale_y = ph / fl * kArcsecPerRadianTo3Places;
    c.pointing_tolerance = setting_number(s, "pointing_tolerance", 5.0);
    // The match radius is never below one pixel along either axis.
    c.match_radius = std::max({c.scale_x, c.scale_y, setting_number(s, "match_radius", 2.0)});
    c.scale_tolerance =
        std::clamp(setting_number(s, "focal_length_tolerance", 1.0) / 100.0 * 5.0, 0.02, 0.2);
    // std::clamp returns a NaN input unchanged, so a NaN setting is reset to the lower bound here.
    // Example: the default 1 gives 0.05.
    if (std::isnan(c.scale_tolerance)) c.scale_tolerance = 0.02;
    c.saturation = saturation;
    c.gain = gain;
    const double order = setting_number(s, "plate_order", 1.0);
    // Clamped to 0...3, then truncated (2.7 gives 2). A NaN or infinite setting gives 1.
    c.plate_order = std::isfinite(order) ? static_cast<int>(std::clamp(order, 0.0, 3.0)) : 1;
    c.plate_weights = setting_number(s, "plate_weights", 1.0) != 0.0;
    c.plate_cat_err = setting_number(s, "plate_cat_err", 0.01);
    c.plate_floor = setting_number(s, "plate_floor", 0.1);
    c.plate_color = setting_number(s, "plate_color", 1.0) != 0.0;
    return c;
}

int plate_terms(int order) { return order <= 1 ? 3 : (order == 2 ? 6 : 10); }

// Monomials in the order 1, x, y, x², xy, y², x³, x²y, xy², y³. Only the first plate_terms(order)
// are built, and any order above 3 acts as 3.
std::vector<double> plate_basis(double x, double y, int order) {
    std::vector<double> b{1.0, x, y};
    if (order >= 2) {
        b.push_back(x * x);
        b.push_back(x * y);
        b.push_back(y * y);
    }
    if (order >= 3) {
        b.push_back(x * x * x);
        b.push_back(x * x * y);
        b.push_back(x * y * y);
        b.push_back(y * y * y);
    }
    return b;
}

bool detail::solve_least_squares_multi(const std::vector<double>& a_in, size_t rows, size_t cols,
                                       std::vector<std::vector<double>*> rhs,
                                       std::vector<std::vector<double>*> sol) {
    // Needs at least as many rows as columns, right-hand sides with one entry per row, and all
    // inputs finite.
    if (cols == 0 || rows < cols || a_in.size() != rows * cols) return false;
    for (const auto* b : rhs)
        if (b->size() != rows) return false;
    for (double v : a_in)
        if (!std::isfinite(v)) return false;
    for (const auto* b : rhs)
        for (double v : *b)
            if (!std::isfinite(v)) return false;
    std::vector<double> a = a_in;
    // Column scaling.
    std::vector<double> scale(cols);
    // Each column is divided by its norm, so the rank test below works on unit columns. A zero
    // column fails at once. The solution is divided by the same factors at the end.
    for (size_t j = 0; j < cols; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < rows; ++i) s += a[i * cols + j] * a[i * cols + j];
        s = std::sqrt(s);
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        scale[j] = s;
        for (size_t i = 0; i < rows; ++i) a[i * cols + j] /= s;
    }
    // Householder QR, applied to the right-hand sides as it goes.
    std::vector<double> diag(cols);
    for (size_t k = 0; k < cols; ++k) {
        double norm = 0.0;
        for (size_t i = k; i < rows; ++i) norm += a[i * cols + k] * a[i * cols + k];
        norm = std::sqrt(norm);
        // The threshold is relative to the unit column norms. A column that is nearly a
        // combination of earlier ones leaves almost nothing below the diagonal.
        if (!(norm >= 1e-12)) return false;  // rank deficient
        // alpha takes the sign opposite to a_kk, so v0 = a_kk - alpha adds magnitudes instead of
        // cancelling them.
        const double alpha = a[k * cols + k] > 0.0 ? -norm : norm;
        // v = column k from the diagonal down with v0 = a_kk - alpha; H = I - 2 v v^T / (v^T v)
        const double v0 = a[k * cols + k] - alpha;
        double vtv = v0 * v0;
        for (size_t i = k + 1; i < rows; ++i) vtv += a[i * cols + k] * a[i * cols + k];
        // The Householder vector stays in column k, with v0 on the diagonal, where the updates
        // below read it. The diagonal of R, alpha, goes to diag.
        a[k * cols + k] = v0;
        if (vtv > 0.0) {
            for (size_t j = k + 1; j < cols; ++j) {
                double dot = 0.0;
                for (size_t i = k; i < rows; ++i) dot += a[i * cols + k] * a[i * cols + j];
                const double f = 2.0 * dot / vtv;
                for (size_t i = k; i < rows; ++i) a[i * cols + j] -= f * a[i * cols + k];
            }
            // The same reflection is applied to every right-hand side in place, so the caller's
            // vectors end up holding Q^T b.
            for (auto* b : rhs) {
                double dot = 0.0;
                for (size_t i = k; i < rows; ++i) dot += a[i * cols + k] * (*b)[i];
                const double f = 2.0 * dot / vtv;
                for (size_t i = k; i < rows; ++i) (*b)[i] -= f * a[i * cols + k];
            }
        }
        diag[k] = alpha;
    }
    // Back substitution with R (diagonal in diag, upper part in a), then unscaling.
    for (size_t r = 0; r < rhs.size(); ++r) {
        const std::vector<double>& b = *rhs[r];
        std::vector<double>& x = *sol[r];
        x.assign(cols, 0.0);
        // Only the first cols entries of Q^T b enter the solution. The remaining ones are the
        // residual.
        for (size_t kk = cols; kk-- > 0;) {
            double s = b[kk];
            for (size_t j = kk + 1; j < cols; ++j) s -= a[kk * cols + j] * x[j];
            x[kk] = s / diag[kk];
        }
        for (size_t j = 0; j < cols; ++j) {
            x[j] /= scale[j];
            if (!std::isfinite(x[j])) return false;
        }
    }
    return true;
}

bool solve_least_squares(const std::vector<double>& a, size_t rows, size_t cols,
                         const std::vector<double>& b, std::vector<double>& x) {
    // A copy, because solve_least_squares_multi overwrites its right-hand sides.
    std::vector<double> work = b;
    std::vector<double> out;
    if (!detail::solve_least_squares_multi(a, rows, cols, {&work}, {&out})) return false;
    x = std::move(out);
    return true;
}

bool on_near_side(double ra, double dec, double ra0, double dec0) {
    const double cosdist =
        std::sin(dec * kDegToRad) * std::sin(dec0 * kDegToRad) +
        std::cos(dec * kDegToRad) * std::cos(dec0 * kDegToRad) * std::cos((ra - ra0) * kDegToRad);
    // A positive cosine of the angular distance means less than 90 degrees from the tangent point,
    // the hemisphere that sky_to_standard projects forward.
    return cosdist > 0.0;
}

StandardCoord sky_to_standard(double ra, double dec, double ra0, double dec0) {
    const double a = ra * kDegToRad, d = dec * kDegToRad;
    const double a0 = ra0 * kDegToRad, d0 = dec0 * kDegToRad;
    const double cd = std::cos(d), sd = std::sin(d), cd0 = std::cos(d0), sd0 = std::sin(d0);
    const double da = a - a0;
    // den is the cosine of the angular distance from the tangent point. It reaches 0 at 90
    // degrees, where xi and eta grow without bound.
    const double den = sd0 * sd + cd0 * cd * std::cos(da);
    StandardCoord s;
    s.xi = cd * std::sin(da) / den / kArcsecToRad;
    s.eta = (cd0 * sd - sd0 * cd * std::cos(da)) / den / kArcsecToRad;
    return s;
}

SkyCoord standard_to_sky(double xi, double eta, double ra0, double dec0) {
    const double x = xi * kArcsecToRad, y = eta * kArcsecToRad;
    const double d0 = dec0 * kDegToRad;
    const double cd0 = std::cos(d0), sd0 = std::sin(d0);
    const double den = cd0 - y * sd0;
    double a = ra0 * kDegToRad + std::atan2(x, den);
    const double d = std::atan2(sd0 + y * cd0, std::sqrt(x * x + den * den));
    a = std::fmod(a, kTwoPi);
    if (a < 0.0) a += kTwoPi;
    SkyCoord s;
    s.ra = a / kDegToRad;
    // fmod and the wrap leave a in [0, 2π), but the conversion to degrees can still round to 360.
    if (s.ra >= 360.0) s.ra -= 360.0;
    s.dec = d / kDegToRad;
    return s;
}

StandardCoord pixel_to_standard(const PlateSolution& plate, double x, double y) {
    if (!has_linear(plate)) return {kNaN, kNaN};
    return {detail::eval_terms(plate.xi_terms, x, y), detail::eval_terms(plate.eta_terms, x, y)};
}

SkyCoord pixel_to_sky(const PlateSolution& plate, double x, double y) {
    const StandardCoord s = pixel_to_standard(plate, x, y);
    return standard_to_sky(s.xi, s.eta, plate.ra0, plate.dec0);
}

PixelCoord sky_to_pixel(const PlateSolution& plate, double ra, double dec) {
    PixelCoord out;
    if (!has_linear(plate)) return out;
    const auto& a = plate.xi_terms;
    const auto& b = plate.eta_terms;
    const double det = a[1] * b[2] - a[2] * b[1];
    if (det == 0.0 || !std::isfinite(det)) return out;
    const double i11 = b[2] / det, i12 = -a[2] / det, i21 = -b[1] / det, i22 = a[1] / det;
    if (!on_near_side(ra, dec, plate.ra0, plate.dec0)) return out;
    const StandardCoord s = sky_to_standard(ra, dec, plate.ra0, plate.dec0);
    double x = i11 * (s.xi - a[0]) + i12 * (s.eta - b[0]);
    double y = i21 * (s.xi - a[0]) + i22 * (s.eta - b[0]);
    // Refinement for the higher terms: each round maps the residual in standard coordinates back
    // through the inverse linear part. It stops after at most 10 rounds or once |rx| + |ry| <
    // 1e-6. For a purely linear plate the start is already exact and the loop breaks at once.
    for (int it = 0; it < 10; ++it) {
        const double rx = s.xi - detail::eval_terms(a, x, y);
        const double ry = s.eta - detail::eval_terms(b, x, y);
        if (std::fabs(rx) + std::fabs(ry) < 1e-6) break;
        x += i11 * rx + i12 * ry;
        y += i21 * rx + i22 * ry;
    }
    if (!std::isfinite(x) || !std::isfinite(y)) return out;
    out.ok = true;
    out.x = x;
    out.y = y;
    return out;
}

// Length of the standard-coordinate step for one pixel in x, from the linear terms only; 0 without
// them.
double pixel_scale_x(const PlateSolution& p) {
    if (!has_linear(p)) return 0.0;
    return std::hypot(p.xi_terms[1], p.eta_terms[1]);
}

double pixel_scale_y(const PlateSolution& p) {
    if (!has_linear(p)) return 0.0;
    return std::hypot(p.xi_terms[2], p.eta_terms[2]);
}

Jacobian local_jacobian(const PlateSolution& plate, double x, double y, double ref_ra,
                        double ref_dec) {
    const SkyCoord p0 = pixel_to_sky(plate, x, y);
    const SkyCoord px = pixel_to_sky(plate, x + 1.0, y);
    const SkyCoord py = pixel_to_sky(plate, x, y + 1.0);
    // Without a finite reference, the pixel's own sky position serves as the tangent point.
    double ra0 = ref_ra, dec0 = ref_dec;
    if (!std::isfinite(ra0) || !std::isfinite(dec0)) {
        ra0 = p0.ra;
        dec0 = p0.dec;
    }
    const StandardCoord s0 = sky_to_standard(p0.ra, p0.dec, ra0, dec0);
    const StandardCoord sx = sky_to_standard(px.ra, px.dec, ra0, dec0);
    const StandardCoord sy = sky_to_standard(py.ra, py.dec, ra0, dec0);
    Jacobian j;
    // One-pixel finite differences through the full plate and projection. They give the
    // standard-coordinate change per pixel about (ra0, dec0), higher plate terms included.
    j.dxi_dx = sx.xi - s0.xi;
    j.dxi_dy = sy.xi - s0.xi;
    j.deta_dx = sx.eta - s0.eta;
    j.deta_dy = sy.eta - s0.eta;
    return j;
}

PositionSigma plate_position_sigma(const PlateSolution& plate, double x, double y) {
    PositionSigma out;
    // Order and basis size follow the xi term count, and cov_xi and cov_eta must each be n x n,
    // row-major.
    const int order = terms_order(plate.xi_terms.size());
    const size_t n = static_cast<size_t>(plate_terms(order));
    if (plate.xi_terms.size() < 3) return out;
    const double sc = plate.cov_scale;
    if (!(sc > 0.0) || !std::isfinite(sc)) return out;
    // The basis is taken at the position shifted by cov_center and divided by cov_scale, so the
    // covariances must refer to that normalised basis.
    const std::vector<double> phi =
        plate_basis((x - plate.cov_center_x) / sc, (y - plate.cov_center_y) / sc, order);
    auto quad = [&](const std::vector<double>& c) {
        if (c.size() != n * n) return 0.0;
        double q = 0.0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) q += phi[i] * c[i * n + j] * phi[j];
        // sqrt(phi^T C phi). A wrong-sized matrix, or a result that is not positive or not finite,
        // gives 0.
        return (q > 0.0 && std::isfinite(q)) ? std::sqrt(q) : 0.0;
    };
    out.xi = quad(plate.cov_xi);
    out.eta = quad(plate.cov_eta);
    return out;
}

double centroid_sigma(const Detection& det, double pixel_scale, double gain) {
    // Gain converts flux and background to electrons, and is 1 when missing or invalid. FWHM is
    // floored at 0.5 px and flux at 1e-9, so the divisions stay finite.
    const double g = gain > 0.0 && std::isfinite(gain) ? gain : 1.0;
    const double fwhm = std::isfinite(det.fwhm) ? std::max(det.fwhm, 0.5) : 0.5;
    const double sigma = fwhm / kFwhmPerSigma;
    const double flux = std::isfinite(det.flux) ? std::max(1e-9, det.flux) : 1e-9;
    const double f = flux * g;
    const double bs = std::isfinite(det.background_sigma) ? det.background_sigma * g : 0.0;
    const double b = bs * bs;
    // Variance sigma² / F from the star's own photon noise, enlarged by the background term 8π
    // sigma² B / F. Example with no background: sigma 2 px and F 10000 e give 0.02 px, then times
    // pixel_scale.
    const double var = (sigma * sigma / f) * (1.0 + 8.0 * kPi * sigma * sigma * b / f);
    return std::sqrt(var) * pixel_scale;
}

}  // namespace orvane
