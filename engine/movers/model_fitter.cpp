#include "movers/model_fitter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>


namespace orvane {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// What a parameter stands for.
enum class Kind { Background, Flux, X, Y, SigmaX, SigmaY, Length, Angle };

struct Param {
    Kind kind;
    int comp;   // component (Flux, X, Y, Length, Angle), or -1
    int shape;  // shape record (SigmaX, SigmaY), or -1
};

// Cholesky factorisation in place (lower triangle, row major); false when not positive definite.
bool cholesky(std::vector<double>& a, size_t n) {
    for (size_t j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (size_t k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        const double l = std::sqrt(d);
        a[j * n + j] = l;
        for (size_t i = j + 1; i < n; ++i) {
            double s = a[i * n + j];
            for (size_t k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = s / l;
        }
    }
    return true;
}

// Solves L L^T x = b with the factor of cholesky().
void cholesky_solve(const std::vector<double>& l, size_t n, std::vector<double>& b) {
    for (size_t i = 0; i < n; ++i) {
        double s = b[i];
        for (size_t k = 0; k < i; ++k) s -= l[i * n + k] * b[k];
        b[i] = s / l[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * b[k];
        b[i] = s / l[i * n + i];
    }
}

class ModelFit {
public:
    ModelFit(const PsfShape& a, const PsfShape& b, std::vector<FitComponent>& comps, int half_size)
        : comps_(comps), half_(half_size) {
        shapes_[0] = a;
        shapes_[1] = b;
    }

    // Builds the parameter list and the start vector; false for unusable input.
    bool setup(double background) {
        params_.push_back({Kind::Background, -1, -1});
        p_.push_back(background);
        int shape_param[2] = {-1, -1};
        for (size_t c = 0; c < comps_.size(); ++c) {
            FitComponent& k = comps_[c];
            if (k.shape != 0 && k.shape != 1) return false;
            const PsfShape& s = shapes_[k.shape];
            if (!std::isfinite(k.x) || !std::isfinite(k.y) || !std::isfinite(k.flux)) return false;
            if (!(s.sigma_x > 0.0) || !(s.sigma_y > 0.0) || !std::isfinite(s.sigma_x + s.sigma_y))
                return false;
            const int ci = static_cast<int>(c);
            comp_flux_.push_back(static_cast<int>(p_.size()));
            params_.push_back({Kind::Flux, ci, -1});
            p_.push_back(k.flux);
            comp_x_.push_back(-1);
            comp_y_.push_back(-1);
            if (k.position_free) {
                comp_x_.back() = static_cast<int>(p_.size());
                params_.push_back({Kind::X, ci, -1});
                p_.push_back(k.x);
                comp_y_.back() = static_cast<int>(p_.size());
                params_.push_back({Kind::Y, ci, -1});
                p_.push_back(k.y);
            }
            if (k.shape_free && shape_param[k.shape] < 0) {
                shape_param[k.shape] = static_cast<int>(p_.size());
                params_.push_back({Kind::SigmaX, -1, k.shape});
                p_.push_back(s.sigma_x);
                params_.push_back({Kind::SigmaY, -1, k.shape});
                p_.push_back(s.sigma_y);
            }
            comp_len_.push_back(-1);
            if (k.trail) {
                const double len = std::max(0.0, s.length);
                comp_len_.back() = static_cast<int>(p_.size());
                params_.push_back({Kind::Length, ci, -1});
                p_.push_back(len);
                params_.push_back({Kind::Angle, ci, -1});
                p_.push_back(std::atan2(s.uy, s.ux));
                len_start_.push_back(len);
            } else {
                len_start_.push_back(0.0);
            }
            x_start_.push_back(k.x);
            y_start_.push_back(k.y);
        }
        shape_param_[0] = shape_param[0];
        shape_param_[1] = shape_param[1];
        // One detector: the first component with a gain and a pixel noise gives the noise model.
        for (const FitComponent& k : comps_)
            if (k.gain > 0.0 && std::isfinite(k.gain) && k.pixel_noise > 0.0 && std::isfinite(k.pixel_noise)) {
                noise_gain_ = k.gain;
                noise_var_ = k.pixel_noise * k.pixel_noise;
                break;
            }
        for (double v : p_)
            if (!std::isfinite(v)) return false;
        return true;
    }

    // The window's first column and row and its size; pixels are added inside it.
    void set_window(int64_t x_lo, int64_t y_lo, int nx, int ny) {
        win_.x_lo = static_cast<double>(x_lo);
        win_.y_lo = static_cast<double>(y_lo);
        win_.nx = nx;
        win_.ny = ny;
    }
    void add_pixel(int ix, int iy, double v) {
        win_.ix.push_back(ix);
        win_.iy.push_back(iy);
        values_.push_back(v);
    }
    size_t pixels() const { return values_.size(); }
    size_t parameters() const { return p_.size(); }

    // Number of prior residuals (trailed components with a positive reference length).
    size_t priors() const {
        size_t n = 0;
        for (const auto& k : comps_) n += (k.trail && k.ref_length > 0.0) ? 1 : 0;
        return n;
    }

    bool run(int max_iterations) {
        const size_t n = p_.size();
        update_weights(p_);
        double chi = chi2(p_);
        if (!std::isfinite(chi)) return false;
        double lambda = 0.001;
        std::vector<double> jac, normal(n * n), grad(n), m(n * n), step(n), trial(n);
        std::vector<double> resid;
        for (int iter = 0; iter < max_iterations; ++iter) {
            jacobian(p_, jac, resid);
            const size_t rows = resid.size();
            std::fill(normal.begin(), normal.end(), 0.0);
            std::fill(grad.begin(), grad.end(), 0.0);
            for (size_t r = 0; r < rows; ++r) {
                const double* jr = &jac[r * n];
                const double w = weight_[r];
                for (size_t a = 0; a < n; ++a) {
                    if (jr[a] == 0.0) continue;
                    const double wj = w * jr[a];
                    grad[a] += wj * resid[r];
                    for (size_t b = a; b < n; ++b) normal[a * n + b] += wj * jr[b];
                }
            }
            for (size_t a = 0; a < n; ++a)
                for (size_t b = 0; b < a; ++b) normal[a * n + b] = normal[b * n + a];

            bool accepted = false;
            double trial_chi = kInf;
            for (int attempt = 0; attempt < 10 && !accepted; ++attempt) {
                m = normal;
                for (size_t a = 0; a < n; ++a) m[a * n + a] *= 1.0 + lambda;
                step = grad;
                trial_chi = kInf;
                if (cholesky(m, n)) {
                    cholesky_solve(m, n, step);
                    for (size_t a = 0; a < n; ++a) trial[a] = p_[a] + step[a];
                    if (within_bounds(trial)) trial_chi = chi2(trial);
                }
                // At the minimum, rounding can make every trial a hair worse: a change of
                // chi^2 below 1e-12 of its value is no change, and the fit has converged.
                if (trial_chi > chi && trial_chi - chi <= 1e-12 * chi) return !at_window_limit();
                if (std::isfinite(trial_chi) && trial_chi <= chi)
                    accepted = true;
                else
                    lambda *= 10.0;
            }
            if (!accepted) return false;
            double largest = 0.0;
            for (size_t a = 0; a < n; ++a)
                largest = std::max(largest, std::fabs(step[a]) / (std::fabs(p_[a]) + 0.001));
            const double fall = chi - trial_chi;
            const double before = chi;
            p_ = trial;
            chi = trial_chi;
            lambda = std::max(1e-9, lambda * 0.3);
            if (largest < 1e-7 || fall < 1e-12 * before) {
                return !at_window_limit();
            }
            if (weighted()) {
                // The pixel variances follow the model to its new place.
                update_weights(p_);
                chi = chi2(p_);
            }
        }
        return false;
    }

    // Writes the parameters (and, after convergence, the uncertainties) into the components.
    void store(bool converged, double& background) {
        background = p_[0];
        for (size_t c = 0; c < comps_.size(); ++c) {
            FitComponent& k = comps_[c];
            const Geometry g = geometry(p_, c);
            k.x = g.x;
            k.y = g.y;
            k.flux = g.flux;
            k.fit_sigma_x = g.sx;
            k.fit_sigma_y = g.sy;
            k.fit_length = g.len;
            k.fit_cos = g.ux;
            k.fit_sin = g.uy;
        }
        if (converged) {
            update_weights(p_);
            uncertainties();
        }
    }

    // Plain (unweighted) sum of squared residuals at the current parameters.
    double sum_of_squares() const {
        std::vector<double> r;
        residuals(p_, r);
        double s = 0.0;
        for (double v : r) s += v * v;
        return s;
    }

    // chi^2 per degree of freedom of the uncertainties (NaN before them).
    double reduced_chi2() const { return reduced_chi2_; }

    // Data minus model at the window's pixels for the current parameters.
    void pixel_residuals(std::vector<double>& out) const {
        residuals(p_, out);
        out.resize(values_.size());
    }

private:
    struct Geometry {
        double x, y, flux, sx, sy, len, ux, uy;
        bool integrate;
    };

    Geometry geometry(const std::vector<double>& p, size_t c) const {
        const FitComponent& k = comps_[c];
        const PsfShape& s = shapes_[k.shape];
        Geometry g{k.x, k.y, p[static_cast<size_t>(comp_flux_[c])], s.sigma_x, s.sigma_y,
                   s.length, s.ux, s.uy, s.pixel_integration};
        if (comp_x_[c] >= 0) {
            g.x = p[static_cast<size_t>(comp_x_[c])];
            g.y = p[static_cast<size_t>(comp_y_[c])];
        } else {
            g.x = x_start_[c];
            g.y = y_start_[c];
        }
        if (shape_param_[k.shape] >= 0) {
            const auto i = static_cast<size_t>(shape_param_[k.shape]);
            g.sx = p[i];
            g.sy = p[i + 1];
        }
        if (comp_len_[c] >= 0) {
            const auto i = static_cast<size_t>(comp_len_[c]);
            g.len = p[i];
            g.ux = std::cos(p[i + 1]);
            g.uy = std::sin(p[i + 1]);
        }
        return g;
    }

    // Unit-flux profile of component c over all window pixels.
    void profile(const std::vector<double>& p, size_t c, std::vector<double>& out) const {
        const Geometry g = geometry(p, c);
        const PsfShape shape{g.sx, g.sy, g.len, g.ux, g.uy, g.integrate};
        window_profile(win_, shape, g.x, g.y, out);
    }

    // Residuals data - model, then one residual per length prior.
    void residuals(const std::vector<double>& p, std::vector<double>& r) const {
        r.assign(values_.size(), 0.0);
        for (size_t i = 0; i < values_.size(); ++i) r[i] = values_[i] - p[0];
        std::vector<double> prof;
        for (size_t c = 0; c < comps_.size(); ++c) {
            profile(p, c, prof);
            const double f = p[static_cast<size_t>(comp_flux_[c])];
            for (size_t i = 0; i < values_.size(); ++i) r[i] -= f * prof[i];
        }
        for (size_t c = 0; c < comps_.size(); ++c) {
            const FitComponent& k = comps_[c];
            if (!(k.trail && k.ref_length > 0.0)) continue;
            const double len = p[static_cast<size_t>(comp_len_[c])];
            r.push_back(k.pixel_noise * (len_start_[c] - len) / std::max(0.001, k.ref_length));
        }
    }

    // Weighted sum of squared residuals (the plain sum without a noise model).
    double chi2(const std::vector<double>& p) const {
        std::vector<double> r;
        residuals(p, r);
        double s = 0.0;
        for (size_t i = 0; i < r.size(); ++i) s += weight_[i] * r[i] * r[i];
        return s;
    }

    bool weighted() const { return noise_gain_ > 0.0; }

    // Weights 1 / variance of every residual under the noise model at p (the source's own
    // photons and the pixel noise; the length priors are in units of the pixel noise),
    // or 1 without a noise model.
    void update_weights(const std::vector<double>& p) {
        const size_t npix = values_.size();
        weight_.assign(npix + priors(), 1.0);
        if (!weighted()) return;
        std::vector<double> source(npix, 0.0), prof;
        for (size_t c = 0; c < comps_.size(); ++c) {
            profile(p, c, prof);
            const double f = p[static_cast<size_t>(comp_flux_[c])];
            for (size_t i = 0; i < npix; ++i) source[i] += f * prof[i];
        }
        for (size_t i = 0; i < npix; ++i) weight_[i] = 1.0 / (std::max(source[i], 0.0) / noise_gain_ + noise_var_);
        for (size_t i = npix; i < weight_.size(); ++i) weight_[i] = 1.0 / noise_var_;
    }

    // A centre that ended on the edge of the region it may move in: the source it was
    // drawn to lies beyond, and the fit has not found it.
    bool at_window_limit() const {
        for (size_t c = 0; c < comps_.size(); ++c) {
            if (comp_x_[c] < 0) continue;
            if (std::fabs(p_[static_cast<size_t>(comp_x_[c])] - x_start_[c]) > half_ - 0.01 ||
                std::fabs(p_[static_cast<size_t>(comp_y_[c])] - y_start_[c]) > half_ - 0.01)
                return true;
        }
        return false;
    }

    bool within_bounds(const std::vector<double>& p) const {
        const double g = half_;
        for (size_t c = 0; c < comps_.size(); ++c) {
            if (comp_x_[c] >= 0) {
                if (std::fabs(p[static_cast<size_t>(comp_x_[c])] - x_start_[c]) > g) return false;
                if (std::fabs(p[static_cast<size_t>(comp_y_[c])] - y_start_[c]) > g) return false;
            }
            if (comp_len_[c] >= 0) {
                const double len = p[static_cast<size_t>(comp_len_[c])];
                if (!(len >= 0.0 && len <= 2.0 * g)) return false;
            }
        }
        for (int s = 0; s < 2; ++s) {
            if (shape_param_[s] < 0) continue;
            const auto i = static_cast<size_t>(shape_param_[s]);
            for (size_t k = i; k < i + 2; ++k)
                if (!(p[k] >= 0.2 && p[k] <= g)) return false;
        }
        return true;
    }

    // Jacobian of the model (d model / d p, row per residual; central differences, which are
    // exact for the background and the fluxes) and the residuals at p. Only the components
    // that a parameter moves are evaluated again.
    void jacobian(const std::vector<double>& p, std::vector<double>& jac, std::vector<double>& r) const {
        const size_t n = p.size(), npix = values_.size();
        residuals(p, r);
        const size_t rows = r.size();
        jac.assign(rows * n, 0.0);
        std::vector<std::vector<double>> prof(comps_.size());
        for (size_t c = 0; c < comps_.size(); ++c) profile(p, c, prof[c]);
        std::vector<double> plus, minus, up, down;
        for (size_t a = 0; a < n; ++a) {
            const Param& par = params_[a];
            if (par.kind == Kind::Background) {
                for (size_t i = 0; i < npix; ++i) jac[i * n + a] = 1.0;
                continue;
            }
            if (par.kind == Kind::Flux) {
                const auto c = static_cast<size_t>(par.comp);
                for (size_t i = 0; i < npix; ++i) jac[i * n + a] = prof[c][i];
                continue;
            }
            const double h = 1e-4;
            up = p;
            down = p;
            up[a] += h;
            down[a] -= h;
            for (size_t c = 0; c < comps_.size(); ++c) {
                const bool moves = par.comp == static_cast<int>(c) ||
                                   (par.shape >= 0 && comps_[c].shape == par.shape);
                if (!moves) continue;
                profile(up, c, plus);
                profile(down, c, minus);
                const double f = p[static_cast<size_t>(comp_flux_[c])];
                for (size_t i = 0; i < npix; ++i) jac[i * n + a] += f * (plus[i] - minus[i]) / (2.0 * h);
            }
            if (par.kind == Kind::Length) {
                const auto c = static_cast<size_t>(par.comp);
                const FitComponent& k = comps_[c];
                if (k.ref_length > 0.0) {
                    // d model / d L of the prior row: the residual falls by noise/ref per px.
                    size_t row = npix;
                    for (size_t q = 0; q < c; ++q) row += (comps_[q].trail && comps_[q].ref_length > 0.0) ? 1 : 0;
                    jac[row * n + a] = k.pixel_noise / std::max(0.001, k.ref_length);
                }
            }
        }
    }

    void uncertainties() {
        const size_t n = p_.size();
        std::vector<double> jac, r;
        jacobian(p_, jac, r);
        const size_t rows = r.size();
        std::vector<double> normal(n * n, 0.0);
        for (size_t q = 0; q < rows; ++q)
            for (size_t a = 0; a < n; ++a)
                for (size_t b = 0; b < n; ++b) normal[a * n + b] += weight_[q] * jac[q * n + a] * jac[q * n + b];
        if (!cholesky(normal, n)) return;
        std::vector<double> inv(n * n, 0.0), col(n);
        for (size_t b = 0; b < n; ++b) {
            std::fill(col.begin(), col.end(), 0.0);
            col[b] = 1.0;
            cholesky_solve(normal, n, col);
            for (size_t a = 0; a < n; ++a) inv[a * n + b] = col[a];
        }
        double chi = 0.0;
        for (size_t q = 0; q < rows; ++q) chi += weight_[q] * r[q] * r[q];
        const double dof = std::max(1.0, static_cast<double>(rows) - static_cast<double>(n));
        const double scale = chi / dof;
        reduced_chi2_ = scale;
        auto root = [](double v) { return v > 0.0 ? std::sqrt(v) : 0.0; };

        // Model without the background, for the noise model.
        std::vector<double> source(values_.size(), 0.0);
        for (size_t i = 0; i < values_.size(); ++i) source[i] = values_[i] - p_[0] - r[i];

        for (size_t c = 0; c < comps_.size(); ++c) {
            FitComponent& k = comps_[c];
            const auto f = static_cast<size_t>(comp_flux_[c]);
            k.err_flux = root(inv[f * n + f] * scale);
            if (comp_len_[c] >= 0) {
                const auto il = static_cast<size_t>(comp_len_[c]);
                k.err_length = root(inv[il * n + il] * scale);
                k.err_angle = root(inv[(il + 1) * n + il + 1] * scale);
            }
            if (comp_x_[c] < 0) continue;
            const auto ix = static_cast<size_t>(comp_x_[c]), iy = static_cast<size_t>(comp_y_[c]);
            double vxx = inv[ix * n + ix] * scale, vyy = inv[iy * n + iy] * scale;
            double vxy = inv[ix * n + iy] * scale;
            if (k.gain > 0.0) {
                // Sandwich C J^T W V W J C with the per-pixel variances V of the component's
                // noise model (C when the fit was weighted by the same model).
                vxx = vxy = vyy = 0.0;
                const double noise2 = k.pixel_noise * k.pixel_noise;
                for (size_t q = 0; q < rows; ++q) {
                    double ax = 0.0, ay = 0.0;
                    for (size_t b = 0; b < n; ++b) {
                        ax += inv[ix * n + b] * jac[q * n + b];
                        ay += inv[iy * n + b] * jac[q * n + b];
                    }
                    ax *= weight_[q];
                    ay *= weight_[q];
                    const double var =
                        (q < values_.size() ? std::max(source[q], 0.0) / k.gain : 0.0) + noise2;
                    vxx += var * ax * ax;
                    vxy += var * ax * ay;
                    vyy += var * ay * ay;
                }
            }
            k.err_x = root(vxx);
            k.err_y = root(vyy);
            k.cov_xy = vxy;
            // The window's chi^2 dilutes a misfit at the source (a blend, a halo, a wrong
            // minimum) in the many pixels of sky around it; this one weighs each pixel's
            // residual by the information it gives on the position.
            double info = 0.0, sum = 0.0;
            for (size_t q = 0; q < values_.size(); ++q) {
                const double a = weight_[q] * (jac[q * n + ix] * jac[q * n + ix] + jac[q * n + iy] * jac[q * n + iy]);
                info += a;
                sum += a * weight_[q] * r[q] * r[q];
            }
            const double unit = k.gain > 0.0 ? 1.0 : scale;
            k.misfit = info > 0.0 && unit > 0.0 ? sum / info / unit : kNaN;
        }
    }

    std::vector<FitComponent>& comps_;
    PsfShape shapes_[2];
    double half_;
    std::vector<Param> params_;
    std::vector<double> p_;
    std::vector<int> comp_flux_, comp_x_, comp_y_, comp_len_;
    int shape_param_[2] = {-1, -1};
    std::vector<double> x_start_, y_start_, len_start_;
    PixelWindow win_;
    std::vector<double> values_;  // pixel values, parallel to the window's pixels
    std::vector<double> weight_;  // per residual: 1 / variance, or 1 without a noise model
    double noise_gain_ = 0.0;     // e-/ADU of the noise model; 0 = none (plain least squares)
    double noise_var_ = 0.0;      // pixel noise^2, ADU^2
    double reduced_chi2_ = kNaN;  // of the last uncertainties
};

}  // namespace

bool fit_model(const Image& image, double x0, double y0, int half_size, const PsfShape& shape_a,
               const PsfShape& shape_b, std::vector<FitComponent>& components, double& background,
               double* residual_rms, int max_iterations, double corridor,
               std::vector<double>* residuals, double* reduced_chi2) {
    if (residual_rms) *residual_rms = kNaN;
    if (reduced_chi2) *reduced_chi2 = kNaN;
    if (residuals) residuals->clear();
    const int64_t w = image.width, h = image.height;
    if (w <= 0 || h <= 0 || image.pixels.size() != static_cast<size_t>(w * h)) return false;
    if (components.empty() || half_size < 0 || !std::isfinite(x0) || !std::isfinite(y0) ||
        !std::isfinite(background) || std::fabs(x0) > 1e9 || std::fabs(y0) > 1e9)
        return false;
    ModelFit fit(shape_a, shape_b, components, half_size);
    if (!fit.setup(background)) return false;

    const int64_t cx = std::lround(x0), cy = std::lround(y0);
    const int64_t x_lo = std::max<int64_t>(0, cx - half_size), x_hi = std::min(w - 1, cx + half_size);
    const int64_t y_lo = std::max<int64_t>(0, cy - half_size), y_hi = std::min(h - 1, cy + half_size);
    if (x_lo > x_hi || y_lo > y_hi) return false;
    fit.set_window(x_lo, y_lo, static_cast<int>(x_hi - x_lo + 1), static_cast<int>(y_hi - y_lo + 1));
    const double len = shape_a.length >= 0.001 ? shape_a.length : 0.0;
    const double reach = 0.5 * len + corridor;
    for (int64_t y = y_lo; y <= y_hi; ++y) {
        for (int64_t x = x_lo; x <= x_hi; ++x) {
            if (corridor > 0.0) {
                const double dx = x - x0, dy = y - y0;
                const double s = std::clamp(dx * shape_a.ux + dy * shape_a.uy, -reach, reach);
                if (std::hypot(dx - s * shape_a.ux, dy - s * shape_a.uy) > corridor) continue;
            }
            fit.add_pixel(static_cast<int>(x - x_lo), static_cast<int>(y - y_lo),
                          image.pixels[static_cast<size_t>(y * w + x)]);
        }
    }
    if (fit.pixels() + fit.priors() <= fit.parameters()) return false;
    const bool converged = fit.run(max_iterations);
    fit.store(converged, background);
    if (residuals) fit.pixel_residuals(*residuals);
    if (reduced_chi2) *reduced_chi2 = fit.reduced_chi2();
    if (residual_rms) {
        const double ss = fit.sum_of_squares();
        if (std::isfinite(ss)) *residual_rms = std::sqrt(ss / static_cast<double>(fit.pixels()));
    }
    return converged;
}

}  // namespace orvane
