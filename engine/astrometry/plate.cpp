// The plate model: transforms, least squares, error model and the plate fit.
#include "astrometry/plate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "astrometry/point_grid.h"
#include "session/settings.h"

namespace orvane {

namespace {

int terms_order(size_t n) { return n >= 10 ? 3 : (n >= 6 ? 2 : 1); }

// Polynomial value with the basis of the given term count.
double eval_terms(const std::vector<double>& c, double x, double y) {
    const size_t n = c.size();
    double v = c[0] + c[1] * x + c[2] * y;
    if (n >= 6) v += c[3] * x * x + c[4] * x * y + c[5] * y * y;
    if (n >= 10) v += c[6] * x * x * x + c[7] * x * x * y + c[8] * x * y * y + c[9] * y * y * y;
    return v;
}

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
    c.scale_x = pw / fl * kArcsecPerRadianTo3Places;
    c.scale_y = ph / fl * kArcsecPerRadianTo3Places;
    c.pointing_tolerance = setting_number(s, "pointing_tolerance", 5.0);
    c.match_radius = std::max({c.scale_x, c.scale_y, setting_number(s, "match_radius", 2.0)});
    c.scale_tolerance =
        std::clamp(setting_number(s, "focal_length_tolerance", 1.0) / 100.0 * 5.0, 0.02, 0.2);
    if (std::isnan(c.scale_tolerance)) c.scale_tolerance = 0.02;
    c.saturation = saturation;
    c.gain = gain;
    const double order = setting_number(s, "plate_order", 1.0);
    c.plate_order = std::isfinite(order) ? static_cast<int>(std::clamp(order, 0.0, 3.0)) : 1;
    c.plate_weights = setting_number(s, "plate_weights", 1.0) != 0.0;
    c.plate_cat_err = setting_number(s, "plate_cat_err", 0.01);
    c.plate_floor = setting_number(s, "plate_floor", 0.1);
    c.plate_color = setting_number(s, "plate_color", 1.0) != 0.0;
    return c;
}

int plate_terms(int order) { return order <= 1 ? 3 : (order == 2 ? 6 : 10); }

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

namespace {

// Column-scaled Householder least squares for several right-hand sides at once.
bool solve_least_squares_multi(const std::vector<double>& a_in, size_t rows, size_t cols,
                               std::vector<std::vector<double>*> rhs, std::vector<std::vector<double>*> sol) {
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
        if (!(norm >= 1e-12)) return false;  // rank deficient
        const double alpha = a[k * cols + k] > 0.0 ? -norm : norm;
        // v = column k from the diagonal down with v0 = a_kk - alpha; H = I - 2 v v^T / (v^T v)
        const double v0 = a[k * cols + k] - alpha;
        double vtv = v0 * v0;
        for (size_t i = k + 1; i < rows; ++i) vtv += a[i * cols + k] * a[i * cols + k];
        a[k * cols + k] = v0;
        if (vtv > 0.0) {
            for (size_t j = k + 1; j < cols; ++j) {
                double dot = 0.0;
                for (size_t i = k; i < rows; ++i) dot += a[i * cols + k] * a[i * cols + j];
                const double f = 2.0 * dot / vtv;
                for (size_t i = k; i < rows; ++i) a[i * cols + j] -= f * a[i * cols + k];
            }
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

}  // namespace

bool solve_least_squares(const std::vector<double>& a, size_t rows, size_t cols,
                         const std::vector<double>& b, std::vector<double>& x) {
    std::vector<double> work = b;
    std::vector<double> out;
    if (!solve_least_squares_multi(a, rows, cols, {&work}, {&out})) return false;
    x = std::move(out);
    return true;
}

bool on_near_side(double ra, double dec, double ra0, double dec0) {
    const double cosdist =
        std::sin(dec * kDegToRad) * std::sin(dec0 * kDegToRad) +
        std::cos(dec * kDegToRad) * std::cos(dec0 * kDegToRad) * std::cos((ra - ra0) * kDegToRad);
    return cosdist > 0.0;
}

StandardCoord sky_to_standard(double ra, double dec, double ra0, double dec0) {
    const double a = ra * kDegToRad, d = dec * kDegToRad, a0 = ra0 * kDegToRad, d0 = dec0 * kDegToRad;
    const double cd = std::cos(d), sd = std::sin(d), cd0 = std::cos(d0), sd0 = std::sin(d0);
    const double da = a - a0;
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
    if (s.ra >= 360.0) s.ra -= 360.0;
    s.dec = d / kDegToRad;
    return s;
}

StandardCoord pixel_to_standard(const PlateSolution& plate, double x, double y) {
    if (!has_linear(plate)) return {kNaN, kNaN};
    return {eval_terms(plate.xi_terms, x, y), eval_terms(plate.eta_terms, x, y)};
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
    for (int it = 0; it < 10; ++it) {
        const double rx = s.xi - eval_terms(a, x, y);
        const double ry = s.eta - eval_terms(b, x, y);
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
    double ra0 = ref_ra, dec0 = ref_dec;
    if (!std::isfinite(ra0) || !std::isfinite(dec0)) {
        ra0 = p0.ra;
        dec0 = p0.dec;
    }
    const StandardCoord s0 = sky_to_standard(p0.ra, p0.dec, ra0, dec0);
    const StandardCoord sx = sky_to_standard(px.ra, px.dec, ra0, dec0);
    const StandardCoord sy = sky_to_standard(py.ra, py.dec, ra0, dec0);
    Jacobian j;
    j.dxi_dx = sx.xi - s0.xi;
    j.dxi_dy = sy.xi - s0.xi;
    j.deta_dx = sx.eta - s0.eta;
    j.deta_dy = sy.eta - s0.eta;
    return j;
}

PositionSigma plate_position_sigma(const PlateSolution& plate, double x, double y) {
    PositionSigma out;
    const int order = terms_order(plate.xi_terms.size());
    const size_t n = static_cast<size_t>(plate_terms(order));
    if (plate.xi_terms.size() < 3) return out;
    const double sc = plate.cov_scale;
    if (!(sc > 0.0) || !std::isfinite(sc)) return out;
    const std::vector<double> phi =
        plate_basis((x - plate.cov_center_x) / sc, (y - plate.cov_center_y) / sc, order);
    auto quad = [&](const std::vector<double>& c) {
        if (c.size() != n * n) return 0.0;
        double q = 0.0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) q += phi[i] * c[i * n + j] * phi[j];
        return (q > 0.0 && std::isfinite(q)) ? std::sqrt(q) : 0.0;
    };
    out.xi = quad(plate.cov_xi);
    out.eta = quad(plate.cov_eta);
    return out;
}

double centroid_sigma(const Detection& det, double pixel_scale, double gain) {
    const double g = gain > 0.0 && std::isfinite(gain) ? gain : 1.0;
    const double fwhm = std::isfinite(det.fwhm) ? std::max(det.fwhm, 0.5) : 0.5;
    const double sigma = fwhm / kFwhmPerSigma;
    const double flux = std::isfinite(det.flux) ? std::max(1e-9, det.flux) : 1e-9;
    const double f = flux * g;
    const double bs = std::isfinite(det.background_sigma) ? det.background_sigma * g : 0.0;
    const double b = bs * bs;
    const double var = (sigma * sigma / f) * (1.0 + 8.0 * kPi * sigma * sigma * b / f);
    return std::sqrt(var) * pixel_scale;
}

// ---------------------------------------------------------------------------------------
// The plate fit.

namespace {

struct Pair {
    int det = -1;
    int star = -1;
    double x = 0.0, y = 0.0;    // detection pixel position
    double xi = 0.0, eta = 0.0;  // catalogue standard coordinates
    double w = 1.0;              // fit weight
    double c = 0.0;              // colour value (0 when unusable or the term is off)
    double cat_err = 0.0;        // catalogue uncertainty used, arcsec
};

struct Model {
    int order = 1;
    bool color = false;
    std::vector<double> xi, eta;  // polynomial coefficients
    double cxi = 0.0, ceta = 0.0;
    int unknowns() const { return plate_terms(order) + (color ? 1 : 0); }
    double eval_xi(const Pair& p) const { return eval_terms(xi, p.x, p.y) + cxi * p.c; }
    double eval_eta(const Pair& p) const { return eval_terms(eta, p.x, p.y) + ceta * p.c; }
};

// Weighted fit over the pairs flagged in `use`.
bool fit_order(const std::vector<Pair>& pairs, const std::vector<char>& use, int order, bool color,
               Model& m) {
    const size_t nt = static_cast<size_t>(plate_terms(order));
    const size_t n_unk = nt + (color ? 1 : 0);
    size_t rows = 0;
    for (char u : use) rows += u ? 1 : 0;
    if (rows <= n_unk) return false;
    std::vector<double> a;
    std::vector<double> bx, by;
    a.reserve(rows * n_unk);
    bx.reserve(rows);
    by.reserve(rows);
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!use[i]) continue;
        const Pair& p = pairs[i];
        const double sw = std::sqrt(p.w);
        const double x = p.x, y = p.y;
        const double phi[10] = {1.0, x, y, x * x, x * y, y * y, x * x * x, x * x * y, x * y * y, y * y * y};
        for (size_t k = 0; k < nt; ++k) a.push_back(phi[k] * sw);
        if (color) a.push_back(p.c * sw);
        bx.push_back(p.xi * sw);
        by.push_back(p.eta * sw);
    }
    std::vector<double> sx, sy;
    if (!solve_least_squares_multi(a, rows, n_unk, {&bx, &by}, {&sx, &sy})) return false;
    m.order = order;
    m.color = color;
    m.xi.assign(sx.begin(), sx.begin() + static_cast<long>(nt));
    m.eta.assign(sy.begin(), sy.begin() + static_cast<long>(nt));
    m.cxi = color ? sx[nt] : 0.0;
    m.ceta = color ? sy[nt] : 0.0;
    return true;
}

// Iterative 3-sigma rejection; `use` receives the final inclusion flags.
bool fit_with_rejection(const std::vector<Pair>& pairs, int order, bool color, Model& m,
                        std::vector<char>& use) {
    use.assign(pairs.size(), 1);
    const int n_unk = plate_terms(order) + (color ? 1 : 0);
    for (int pass = 0; pass < 20; ++pass) {
        if (!fit_order(pairs, use, order, color, m)) return false;
        std::vector<double> rx(pairs.size()), ry(pairs.size());
        double n = 0.0, sw = 0.0, swx = 0.0, swy = 0.0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            rx[i] = m.eval_xi(pairs[i]) - pairs[i].xi;
            ry[i] = m.eval_eta(pairs[i]) - pairs[i].eta;
            if (!use[i]) continue;
            n += 1.0;
            sw += pairs[i].w;
            swx += pairs[i].w * rx[i] * rx[i];
            swy += pairs[i].w * ry[i] * ry[i];
        }
        const double v = n / std::max(1.0, n - n_unk);
        const double sx = std::sqrt(swx / sw * v);
        const double sy = std::sqrt(swy / sw * v);
        int count = 0;
        bool changed = false;
        for (size_t i = 0; i < pairs.size(); ++i) {
            const double f = std::sqrt(sw / (std::max(1.0, n) * pairs[i].w));
            const bool inc = std::fabs(rx[i]) <= 3.0 * sx * f + 1e-9 &&
                             std::fabs(ry[i]) <= 3.0 * sy * f + 1e-9;
            if (inc != static_cast<bool>(use[i])) changed = true;
            use[i] = inc ? 1 : 0;
            count += inc ? 1 : 0;
        }
        if (count <= n_unk + 1) return false;
        if (!changed) return true;
    }
    return true;
}

// Five-fold cross-validation over the included pairs; rms of xi and eta of the held-out
// residuals, or false when a fold's fit fails.
bool cross_validate(const std::vector<Pair>& pairs, const std::vector<char>& use, int order,
                    bool color, double& rms_xi, double& rms_eta) {
    std::vector<int> fold(pairs.size(), -1);
    int k = 0;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (use[i]) fold[i] = (k++) % 5;
    double sw = 0.0, swx = 0.0, swy = 0.0;
    for (int f = 0; f < 5; ++f) {
        std::vector<char> train(pairs.size(), 0);
        bool any = false;
        for (size_t i = 0; i < pairs.size(); ++i) {
            train[i] = (use[i] && fold[i] != f) ? 1 : 0;
            any = any || fold[i] == f;
        }
        if (!any) continue;
        Model m;
        if (!fit_order(pairs, train, order, color, m)) return false;
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (fold[i] != f) continue;
            const double rx = m.eval_xi(pairs[i]) - pairs[i].xi;
            const double ry = m.eval_eta(pairs[i]) - pairs[i].eta;
            sw += pairs[i].w;
            swx += pairs[i].w * rx * rx;
            swy += pairs[i].w * ry * ry;
        }
    }
    rms_xi = std::sqrt(swx / std::max(1e-300, sw));
    rms_eta = std::sqrt(swy / std::max(1e-300, sw));
    return true;
}

// Gauss-Jordan inverse with partial pivoting; false for a pivot below 1e-300.
bool invert(std::vector<double> a, size_t n, std::vector<double>& inv) {
    inv.assign(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    for (size_t c = 0; c < n; ++c) {
        size_t piv = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
        if (!(std::fabs(a[piv * n + c]) >= 1e-300)) return false;
        if (piv != c) {
            for (size_t j = 0; j < n; ++j) {
                std::swap(a[c * n + j], a[piv * n + j]);
                std::swap(inv[c * n + j], inv[piv * n + j]);
            }
        }
        const double d = a[c * n + c];
        for (size_t j = 0; j < n; ++j) {
            a[c * n + j] /= d;
            inv[c * n + j] /= d;
        }
        for (size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r * n + c];
            if (f == 0.0) continue;
            for (size_t j = 0; j < n; ++j) {
                a[r * n + j] -= f * a[c * n + j];
                inv[r * n + j] -= f * inv[c * n + j];
            }
        }
    }
    for (double v : inv)
        if (!std::isfinite(v)) return false;
    return true;
}

// Excess variance J >= 0 with sum r^2 / (s2 + J) = dof.
double solve_jitter(const std::vector<double>& r2, const std::vector<double>& s2, double dof) {
    auto sum = [&](double j) {
        double s = 0.0;
        for (size_t i = 0; i < r2.size(); ++i) s += r2[i] / std::max(s2[i] + j, 1e-300);
        return s;
    };
    if (sum(0.0) <= dof) return 0.0;
    double hi = 1.0;
    for (int i = 0; i < 8 && sum(hi) > dof; ++i) hi *= 4.0;
    double lo = 0.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (sum(mid) > dof)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

}  // namespace

bool fit_plate(Frame& frame, const AffineTransform& initial,
               const std::vector<StandardCoord>& catalog_std, const RefCatalog& stars,
               const PlateFitConfig& config, double tangent_ra, double tangent_dec) {
    const double ra0 = std::isfinite(tangent_ra) && std::isfinite(tangent_dec) ? tangent_ra : config.field_ra;
    const double dec0 = std::isfinite(tangent_ra) && std::isfinite(tangent_dec) ? tangent_dec : config.field_dec;
    const auto& dets = frame.detections;
    const size_t nstars = std::min(catalog_std.size(), stars.size());
    if (dets.empty() || nstars == 0) return false;

    Model model;
    model.order = 1;
    model.xi = {initial.a0, initial.a1, initial.a2};
    model.eta = {initial.b0, initial.b1, initial.b2};
    for (double v : model.xi)
        if (!std::isfinite(v)) return false;
    for (double v : model.eta)
        if (!std::isfinite(v)) return false;
    const double s0 = std::sqrt(std::fabs(initial.a1 * initial.b2 - initial.a2 * initial.b1));
    const double m = config.match_radius;
    const double base = std::max(s0, m);
    const double radii[4] = {4.0 * base, 2.0 * base, m, m};
    const bool star_err = stars.has_err();
    const bool star_color = stars.has_color();
    const double floor2 = config.plate_floor * config.plate_floor;

    auto cat_err_of = [&](int s) {
        if (star_err && std::isfinite(stars.err[static_cast<size_t>(s)])) return stars.err[static_cast<size_t>(s)];
        return config.plate_cat_err;
    };

    std::vector<Pair> pairs;
    std::vector<char> use;
    int color_count = 0;
    std::vector<double> sx(nstars), sy(nstars);
    for (size_t s = 0; s < nstars; ++s) {
        sx[s] = catalog_std[s].xi;
        sy[s] = catalog_std[s].eta;
    }
    for (int pass = 0; pass < 4; ++pass) {
        // Cross-match: stars offered to the nearest predicted detection.
        std::vector<double> px(dets.size()), py(dets.size());
        for (size_t d = 0; d < dets.size(); ++d) {
            if (!std::isfinite(dets[d].x) || !std::isfinite(dets[d].y)) {
                px[d] = py[d] = kNaN;
                continue;
            }
            px[d] = eval_terms(model.xi, dets[d].x, dets[d].y);
            py[d] = eval_terms(model.eta, dets[d].x, dets[d].y);
        }
        const detail::PointGrid grid(px, py, radii[pass]);
        std::vector<int> held(dets.size(), -1);
        std::vector<double> held_d(dets.size(), std::numeric_limits<double>::infinity());
        for (size_t s = 0; s < nstars; ++s) {
            double dist = 0.0;
            const int d = grid.nearest(sx[s], sy[s], &dist);
            if (d < 0) continue;
            if (dist < held_d[static_cast<size_t>(d)]) {
                held_d[static_cast<size_t>(d)] = dist;
                held[static_cast<size_t>(d)] = static_cast<int>(s);
            }
        }
        pairs.clear();
        for (size_t d = 0; d < dets.size(); ++d) {
            if (held[d] < 0 || !(dets[d].peak < config.saturation)) continue;
            Pair p;
            p.det = static_cast<int>(d);
            p.star = held[d];
            p.x = dets[d].x;
            p.y = dets[d].y;
            p.xi = sx[static_cast<size_t>(held[d])];
            p.eta = sy[static_cast<size_t>(held[d])];
            p.cat_err = cat_err_of(held[d]);
            if (config.plate_weights) {
                double sc = dets[d].fwhm * s0 / (kFwhmPerSigmaTo4Places * std::max(1.0, dets[d].snr));
                if (!std::isfinite(sc)) sc = 0.0;
                const double var = sc * sc + p.cat_err * p.cat_err + floor2;
                p.w = 1.0 / std::max(var, 1e-12);
            }
            pairs.push_back(p);
        }
        // Colour term (last two passes).
        bool color = false;
        color_count = 0;
        if (pass >= 2 && config.plate_color && star_color) {
            double s1 = 0.0, s2 = 0.0;
            int nc = 0;
            for (Pair& p : pairs) {
                const double c = stars.color[static_cast<size_t>(p.star)] - kReferenceColor;
                if (std::isfinite(c) && std::fabs(c) < 3.0) {
                    p.c = c;
                    s1 += c;
                    s2 += c * c;
                    ++nc;
                }
            }
            if (nc >= 10 && s2 / nc - (s1 / nc) * (s1 / nc) >= 0.04) {
                color = true;
                color_count = nc;
            } else {
                for (Pair& p : pairs) p.c = 0.0;
            }
        }
        const int n = static_cast<int>(pairs.size());
        if (n < 5) return false;
        int order = 1;
        if (pass >= 2) {
            order = config.plate_order == 0 ? 3 : std::clamp(config.plate_order, 1, 3);
            while (order > 1 && n < 3 * plate_terms(order)) --order;
            if (config.plate_order == 0) {
                Model m1;
                std::vector<char> use1;
                if (!fit_with_rejection(pairs, 1, color, m1, use1)) return false;
                const int kmax = order;
                order = 1;
                double best_q = -1.0;
                for (int k = 1; k <= kmax; ++k) {
                    double rx = 0.0, ry = 0.0;
                    if (!cross_validate(pairs, use1, k, color, rx, ry)) continue;
                    const double q = std::sqrt(rx * rx + ry * ry);
                    if (best_q < 0.0 || q < 0.97 * best_q) {
                        best_q = q;
                        order = k;
                    }
                }
            }
        }
        const int n_unk = plate_terms(order) + (color ? 1 : 0);
        if (n < std::max(4, n_unk + 2)) return false;
        Model fitted;
        if (!fit_with_rejection(pairs, order, color, fitted, use)) return false;
        model = fitted;
    }

    // Statistics of the final fit.
    const int n_unk = model.unknowns();
    double n = 0.0, sw = 0.0, swx = 0.0, swy = 0.0;
    std::vector<double> rx(pairs.size()), ry(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        rx[i] = model.eval_xi(pairs[i]) - pairs[i].xi;
        ry[i] = model.eval_eta(pairs[i]) - pairs[i].eta;
        if (!use[i]) continue;
        n += 1.0;
        sw += pairs[i].w;
        swx += pairs[i].w * rx[i] * rx[i];
        swy += pairs[i].w * ry[i] * ry[i];
    }
    if (n < 4.0) return false;
    const double v = n / std::max(1.0, n - n_unk);
    const double rms_xi = std::sqrt(swx / sw * v);
    const double rms_eta = std::sqrt(swy / sw * v);
    double cv_xi = 0.0, cv_eta = 0.0;
    if (!cross_validate(pairs, use, model.order, model.color, cv_xi, cv_eta)) cv_xi = cv_eta = 0.0;

    // Error model: per-pair predicted variance and the excess scatter per axis.
    std::vector<double> s2, r2x, r2y;
    double sws2 = 0.0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!use[i]) continue;
        const double cs = centroid_sigma(dets[static_cast<size_t>(pairs[i].det)], s0, config.gain);
        const double var = cs * cs + pairs[i].cat_err * pairs[i].cat_err;
        s2.push_back(var);
        r2x.push_back(rx[i] * rx[i]);
        r2y.push_back(ry[i] * ry[i]);
        sws2 += pairs[i].w * var;
    }
    const double dof = n - n_unk;
    const double mean_s2 = sws2 / sw;
    const double jit_xi = std::max(std::sqrt(solve_jitter(r2x, s2, dof)),
                                   std::sqrt(std::max(0.0, rms_xi * rms_xi - mean_s2)));
    const double jit_eta = std::max(std::sqrt(solve_jitter(r2y, s2, dof)),
                                    std::sqrt(std::max(0.0, rms_eta * rms_eta - mean_s2)));

    // Sandwich covariance in the normalised basis.
    const double ccx = (frame.width - 1) / 2.0;
    const double ccy = (frame.height - 1) / 2.0;
    const double cscale = std::max(1.0, std::max(frame.width, frame.height) / 2.0);
    const size_t nt = static_cast<size_t>(plate_terms(model.order));
    const size_t nu = static_cast<size_t>(n_unk);
    std::vector<double> q(nu * nu, 0.0), mx(nu * nu, 0.0), my(nu * nu, 0.0);
    {
        size_t k = 0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (!use[i]) continue;
            std::vector<double> phi =
                plate_basis((pairs[i].x - ccx) / cscale, (pairs[i].y - ccy) / cscale, model.order);
            if (model.color) phi.push_back(pairs[i].c);
            const double w = pairs[i].w;
            const double fx = w * w * (s2[k] + jit_xi * jit_xi);
            const double fy = w * w * (s2[k] + jit_eta * jit_eta);
            ++k;
            for (size_t r = 0; r < nu; ++r)
                for (size_t c = 0; c < nu; ++c) {
                    const double pp = phi[r] * phi[c];
                    q[r * nu + c] += w * pp;
                    mx[r * nu + c] += fx * pp;
                    my[r * nu + c] += fy * pp;
                }
        }
    }
    std::vector<double> cov_xi, cov_eta;
    std::vector<double> qi;
    if (invert(q, nu, qi)) {
        auto sandwich = [&](const std::vector<double>& mm) {
            std::vector<double> t(nu * nu, 0.0), full(nu * nu, 0.0);
            for (size_t r = 0; r < nu; ++r)
                for (size_t c = 0; c < nu; ++c) {
                    double s = 0.0;
                    for (size_t k = 0; k < nu; ++k) s += qi[r * nu + k] * mm[k * nu + c];
                    t[r * nu + c] = s;
                }
            for (size_t r = 0; r < nu; ++r)
                for (size_t c = 0; c < nu; ++c) {
                    double s = 0.0;
                    for (size_t k = 0; k < nu; ++k) s += t[r * nu + k] * qi[k * nu + c];
                    full[r * nu + c] = s;
                }
            std::vector<double> out(nt * nt);
            for (size_t r = 0; r < nt; ++r)
                for (size_t c = 0; c < nt; ++c) out[r * nt + c] = full[r * nu + c];
            return out;
        };
        cov_xi = sandwich(mx);
        cov_eta = sandwich(my);
    }

    PlateSolution p = frame.plate;  // keeps the zero-point fields
    p.ra0 = ra0;
    p.dec0 = dec0;
    p.order = model.order;
    p.xi_terms = model.xi;
    p.eta_terms = model.eta;
    p.fit_rms_xi = rms_xi;
    p.fit_rms_eta = rms_eta;
    p.rms_ra = rms_xi;
    p.rms_dec = rms_eta;
    p.error_xi = cv_xi;
    p.error_eta = cv_eta;
    p.nref = static_cast<int32_t>(n);
    p.nmatch = static_cast<int32_t>(pairs.size());
    p.matched_detections.clear();
    p.matched_stars.clear();
    p.match_used.clear();
    for (size_t i = 0; i < pairs.size(); ++i) {
        p.matched_detections.push_back(pairs[i].det);
        p.matched_stars.push_back(pairs[i].star);
        p.match_used.push_back(use[i] != 0);
    }
    p.systematic_ra = jit_xi;
    p.systematic_dec = jit_eta;
    p.cov_center_x = ccx;
    p.cov_center_y = ccy;
    p.cov_scale = cscale;
    p.cov_xi = std::move(cov_xi);
    p.cov_eta = std::move(cov_eta);
    p.color_xi = model.cxi;
    p.color_eta = model.ceta;
    p.color_count = model.color ? color_count : 0;
    frame.plate = std::move(p);
    return true;
}

}  // namespace orvane
