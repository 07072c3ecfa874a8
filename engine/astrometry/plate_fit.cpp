// The plate fit: cross-match passes, weights, colour term, choice of order, rejection,
// cross-validation, jitter and the sandwich covariance of the coefficients.
#include <algorithm>
#include <cmath>
#include <limits>

#include "astrometry/plate.h"
#include "astrometry/plate_internal.h"
#include "astrometry/point_grid.h"

namespace orvane {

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
    double eval_xi(const Pair& p) const { return detail::eval_terms(xi, p.x, p.y) + cxi * p.c; }
    double eval_eta(const Pair& p) const { return detail::eval_terms(eta, p.x, p.y) + ceta * p.c; }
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
    if (!detail::solve_least_squares_multi(a, rows, n_unk, {&bx, &by}, {&sx, &sy})) return false;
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


// What every pass of the fit reads: the detections, the catalogue stars' standard
// coordinates about the tangent point, and what the weights are made of.
struct FitInputs {
    const std::vector<Detection>& dets;
    const RefCatalog& stars;
    const PlateFitConfig& config;
    std::vector<double> sx, sy;  // standard coordinates of the stars, arcsec
    double s0 = 0.0;             // scale of the initial transform, arcsec/px

    // Catalogue uncertainty of star s, arcsec: its own, else the configured one.
    double cat_err(int s) const {
        if (stars.has_err() && std::isfinite(stars.err[static_cast<size_t>(s)]))
            return stars.err[static_cast<size_t>(s)];
        return config.plate_cat_err;
    }
};

// Cross-match of one pass: every star is offered to the detection nearest its position
// predicted by `model`, within `radius` arcsec, and each detection keeps the nearest star
// offered to it; saturated detections take no part. With plate weights on, a pair weighs
// 1 / (centroid noise^2 + catalogue error^2 + floor^2).
std::vector<Pair> cross_match(const FitInputs& in, const Model& model, double radius) {
    const auto& dets = in.dets;
    const PlateFitConfig& config = in.config;
    std::vector<double> px(dets.size()), py(dets.size());
    for (size_t d = 0; d < dets.size(); ++d) {
        if (!std::isfinite(dets[d].x) || !std::isfinite(dets[d].y)) {
            px[d] = py[d] = kNaN;
            continue;
        }
        px[d] = detail::eval_terms(model.xi, dets[d].x, dets[d].y);
        py[d] = detail::eval_terms(model.eta, dets[d].x, dets[d].y);
    }
    const detail::PointGrid grid(px, py, radius);
    std::vector<int> held(dets.size(), -1);
    std::vector<double> held_d(dets.size(), std::numeric_limits<double>::infinity());
    for (size_t s = 0; s < in.sx.size(); ++s) {
        double dist = 0.0;
        const int d = grid.nearest(in.sx[s], in.sy[s], &dist);
        if (d < 0) continue;
        if (dist < held_d[static_cast<size_t>(d)]) {
            held_d[static_cast<size_t>(d)] = dist;
            held[static_cast<size_t>(d)] = static_cast<int>(s);
        }
    }
    const double floor2 = config.plate_floor * config.plate_floor;
    std::vector<Pair> pairs;
    for (size_t d = 0; d < dets.size(); ++d) {
        if (held[d] < 0 || !(dets[d].peak < config.saturation)) continue;
        Pair p;
        p.det = static_cast<int>(d);
        p.star = held[d];
        p.x = dets[d].x;
        p.y = dets[d].y;
        p.xi = in.sx[static_cast<size_t>(held[d])];
        p.eta = in.sy[static_cast<size_t>(held[d])];
        p.cat_err = in.cat_err(held[d]);
        if (config.plate_weights) {
            double sc =
                dets[d].fwhm * in.s0 / (kFwhmPerSigmaTo4Places * std::max(1.0, dets[d].snr));
            if (!std::isfinite(sc)) sc = 0.0;
            const double var = sc * sc + p.cat_err * p.cat_err + floor2;
            p.w = 1.0 / std::max(var, 1e-12);
        }
        pairs.push_back(p);
    }
    return pairs;
}

// Colour term: on when at least 10 pairs have a usable colour (BP - RP within 3 mag of
// the reference colour) with a variance of at least 0.04 mag^2; the pairs then carry their
// colour offsets and `count` their number, else every colour is 0.
bool colour_term(const RefCatalog& stars, std::vector<Pair>& pairs, int& count) {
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
        count = nc;
        return true;
    }
    for (Pair& p : pairs) p.c = 0.0;
    return false;
}

// Order of the polynomial for the last two passes: the configured order (3 in automatic
// mode), lowered while there are fewer than three pairs per term. In automatic mode the
// orders up to that one are cross-validated on the pairs a first-order fit keeps, and a
// higher order is taken only when it lowers the error by more than 3 %. False when that
// first-order fit fails.
bool choose_order(const std::vector<Pair>& pairs, bool color, const PlateFitConfig& config,
                  int& order) {
    const int n = static_cast<int>(pairs.size());
    order = config.plate_order == 0 ? 3 : std::clamp(config.plate_order, 1, 3);
    while (order > 1 && n < 3 * plate_terms(order)) --order;
    if (config.plate_order != 0) return true;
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
    return true;
}

// Residuals (model - catalogue, arcsec) of every pair, and over the included pairs their
// number, weight sum and weighted rms per axis scaled by n / (n - unknowns).
struct FitStatistics {
    double n = 0.0, sw = 0.0;
    double rms_xi = 0.0, rms_eta = 0.0;
    std::vector<double> rx, ry;
};

FitStatistics fit_statistics(const std::vector<Pair>& pairs, const std::vector<char>& use,
                             const Model& model) {
    FitStatistics st;
    double swx = 0.0, swy = 0.0;
    st.rx.resize(pairs.size());
    st.ry.resize(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        st.rx[i] = model.eval_xi(pairs[i]) - pairs[i].xi;
        st.ry[i] = model.eval_eta(pairs[i]) - pairs[i].eta;
        if (!use[i]) continue;
        st.n += 1.0;
        st.sw += pairs[i].w;
        swx += pairs[i].w * st.rx[i] * st.rx[i];
        swy += pairs[i].w * st.ry[i] * st.ry[i];
    }
    if (st.n < 4.0) return st;
    const double v = st.n / std::max(1.0, st.n - model.unknowns());
    st.rms_xi = std::sqrt(swx / st.sw * v);
    st.rms_eta = std::sqrt(swy / st.sw * v);
    return st;
}

// Error model: the predicted variance of every included pair (centroid noise and
// catalogue error, arcsec^2) and the excess scatter per axis, arcsec: the larger of the
// jitter that brings the chi-square to the degrees of freedom and the rms in excess of the
// mean predicted variance.
struct ErrorModel {
    std::vector<double> s2;
    double jitter_xi = 0.0, jitter_eta = 0.0;
};

ErrorModel error_model(const FitInputs& in, const std::vector<Pair>& pairs,
                       const std::vector<char>& use, const FitStatistics& st, int n_unk) {
    ErrorModel e;
    std::vector<double> r2x, r2y;
    double sws2 = 0.0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!use[i]) continue;
        const Detection& d = in.dets[static_cast<size_t>(pairs[i].det)];
        const double cs = centroid_sigma(d, in.s0, in.config.gain);
        const double var = cs * cs + pairs[i].cat_err * pairs[i].cat_err;
        e.s2.push_back(var);
        r2x.push_back(st.rx[i] * st.rx[i]);
        r2y.push_back(st.ry[i] * st.ry[i]);
        sws2 += pairs[i].w * var;
    }
    const double dof = st.n - n_unk;
    const double mean_s2 = sws2 / st.sw;
    e.jitter_xi = std::max(std::sqrt(solve_jitter(r2x, e.s2, dof)),
                           std::sqrt(std::max(0.0, st.rms_xi * st.rms_xi - mean_s2)));
    e.jitter_eta = std::max(std::sqrt(solve_jitter(r2y, e.s2, dof)),
                            std::sqrt(std::max(0.0, st.rms_eta * st.rms_eta - mean_s2)));
    return e;
}

// Sandwich covariance Q^-1 M Q^-1 of the coefficients in the basis normalised about the
// image centre, with Q = sum w phi phi^T and M = sum w^2 (s2 + jitter^2) phi phi^T; the
// rows and columns of a colour coefficient are dropped. Empty when Q cannot be inverted.
struct Covariance {
    double center_x = 0.0, center_y = 0.0, scale = 1.0;  // pixels
    std::vector<double> xi, eta;                          // arcsec^2, row by row
};

Covariance sandwich_covariance(const Frame& frame, const std::vector<Pair>& pairs,
                               const std::vector<char>& use, const Model& model,
                               const ErrorModel& e) {
    Covariance cov;
    cov.center_x = (frame.width - 1) / 2.0;
    cov.center_y = (frame.height - 1) / 2.0;
    cov.scale = std::max(1.0, std::max(frame.width, frame.height) / 2.0);
    const size_t nt = static_cast<size_t>(plate_terms(model.order));
    const size_t nu = static_cast<size_t>(model.unknowns());
    std::vector<double> q(nu * nu, 0.0), mx(nu * nu, 0.0), my(nu * nu, 0.0);
    size_t k = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!use[i]) continue;
        std::vector<double> phi = plate_basis((pairs[i].x - cov.center_x) / cov.scale,
                                              (pairs[i].y - cov.center_y) / cov.scale, model.order);
        if (model.color) phi.push_back(pairs[i].c);
        const double w = pairs[i].w;
        const double fx = w * w * (e.s2[k] + e.jitter_xi * e.jitter_xi);
        const double fy = w * w * (e.s2[k] + e.jitter_eta * e.jitter_eta);
        ++k;
        for (size_t r = 0; r < nu; ++r)
            for (size_t c = 0; c < nu; ++c) {
                const double pp = phi[r] * phi[c];
                q[r * nu + c] += w * pp;
                mx[r * nu + c] += fx * pp;
                my[r * nu + c] += fy * pp;
            }
    }
    std::vector<double> qi;
    if (!invert(q, nu, qi)) return cov;
    auto sandwich = [&](const std::vector<double>& mm) {
        std::vector<double> t(nu * nu, 0.0), full(nu * nu, 0.0);
        for (size_t r = 0; r < nu; ++r)
            for (size_t c = 0; c < nu; ++c) {
                double s = 0.0;
                for (size_t j = 0; j < nu; ++j) s += qi[r * nu + j] * mm[j * nu + c];
                t[r * nu + c] = s;
            }
        for (size_t r = 0; r < nu; ++r)
            for (size_t c = 0; c < nu; ++c) {
                double s = 0.0;
                for (size_t j = 0; j < nu; ++j) s += t[r * nu + j] * qi[j * nu + c];
                full[r * nu + c] = s;
            }
        std::vector<double> out(nt * nt);
        for (size_t r = 0; r < nt; ++r)
            for (size_t c = 0; c < nt; ++c) out[r * nt + c] = full[r * nu + c];
        return out;
    };
    cov.xi = sandwich(mx);
    cov.eta = sandwich(my);
    return cov;
}

}  // namespace

bool fit_plate(Frame& frame, const AffineTransform& initial,
               const std::vector<StandardCoord>& catalog_std, const RefCatalog& stars,
               const PlateFitConfig& config, double tangent_ra, double tangent_dec) {
    const double ra0 = std::isfinite(tangent_ra) && std::isfinite(tangent_dec) ? tangent_ra : config.field_ra;
    const double dec0 = std::isfinite(tangent_ra) && std::isfinite(tangent_dec) ? tangent_dec : config.field_dec;
    const size_t nstars = std::min(catalog_std.size(), stars.size());
    if (frame.detections.empty() || nstars == 0) return false;

    Model model;
    model.order = 1;
    model.xi = {initial.a0, initial.a1, initial.a2};
    model.eta = {initial.b0, initial.b1, initial.b2};
    for (double v : model.xi)
        if (!std::isfinite(v)) return false;
    for (double v : model.eta)
        if (!std::isfinite(v)) return false;

    FitInputs in{frame.detections, stars, config, {}, {}, 0.0};
    in.s0 = std::sqrt(std::fabs(initial.a1 * initial.b2 - initial.a2 * initial.b1));
    in.sx.resize(nstars);
    in.sy.resize(nstars);
    for (size_t s = 0; s < nstars; ++s) {
        in.sx[s] = catalog_std[s].xi;
        in.sy[s] = catalog_std[s].eta;
    }

    // Four passes, each matching about the previous pass's model: two linear ones with wide
    // then narrower radii, then two at the match radius with the colour term and the order.
    const double m = config.match_radius;
    const double base = std::max(in.s0, m);
    const double radii[4] = {4.0 * base, 2.0 * base, m, m};
    std::vector<Pair> pairs;
    std::vector<char> use;
    int color_count = 0;
    for (int pass = 0; pass < 4; ++pass) {
        pairs = cross_match(in, model, radii[pass]);
        bool color = false;
        color_count = 0;
        if (pass >= 2 && config.plate_color && stars.has_color())
            color = colour_term(stars, pairs, color_count);
        const int n = static_cast<int>(pairs.size());
        if (n < 5) return false;
        int order = 1;
        if (pass >= 2 && !choose_order(pairs, color, config, order)) return false;
        const int n_unk = plate_terms(order) + (color ? 1 : 0);
        if (n < std::max(4, n_unk + 2)) return false;
        Model fitted;
        if (!fit_with_rejection(pairs, order, color, fitted, use)) return false;
        model = fitted;
    }

    const FitStatistics st = fit_statistics(pairs, use, model);
    if (st.n < 4.0) return false;
    double cv_xi = 0.0, cv_eta = 0.0;
    if (!cross_validate(pairs, use, model.order, model.color, cv_xi, cv_eta)) cv_xi = cv_eta = 0.0;
    const ErrorModel e = error_model(in, pairs, use, st, model.unknowns());
    Covariance cov = sandwich_covariance(frame, pairs, use, model, e);

    PlateSolution p = frame.plate;  // keeps the zero-point fields
    p.ra0 = ra0;
    p.dec0 = dec0;
    p.order = model.order;
    p.xi_terms = model.xi;
    p.eta_terms = model.eta;
    p.fit_rms_xi = st.rms_xi;
    p.fit_rms_eta = st.rms_eta;
    p.rms_ra = st.rms_xi;
    p.rms_dec = st.rms_eta;
    p.error_xi = cv_xi;
    p.error_eta = cv_eta;
    p.nref = static_cast<int32_t>(st.n);
    p.nmatch = static_cast<int32_t>(pairs.size());
    p.matched_detections.clear();
    p.matched_stars.clear();
    p.match_used.clear();
    for (size_t i = 0; i < pairs.size(); ++i) {
        p.matched_detections.push_back(pairs[i].det);
        p.matched_stars.push_back(pairs[i].star);
        p.match_used.push_back(use[i] != 0);
    }
    p.systematic_ra = e.jitter_xi;
    p.systematic_dec = e.jitter_eta;
    p.cov_center_x = cov.center_x;
    p.cov_center_y = cov.center_y;
    p.cov_scale = cov.scale;
    p.cov_xi = std::move(cov.xi);
    p.cov_eta = std::move(cov.eta);
    p.color_xi = model.cxi;
    p.color_eta = model.ceta;
    p.color_count = model.color ? color_count : 0;
    frame.plate = std::move(p);
    return true;
}

}  // namespace orvane
