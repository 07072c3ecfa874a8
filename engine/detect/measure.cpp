// Measurement of one source: annulus background, centroid, Levenberg-Marquardt PSF fit
// (circular Gaussian or Moffat with fixed beta) and sub-sampled aperture photometry.
#include <algorithm>
#include <cmath>
#include <limits>

#include "detect/detect_internal.h"
#include "session/constants.h"

namespace orvane {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A fitted width at this share of the trials' upper limit (3 h) or more has run into it.
constexpr double kWidthLimitShare = 0.95;

bool image_ok(const Image& img) {
    return img.width > 0 && img.height > 0 &&
           img.pixels.size() ==
               static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
}

inline double pix(const Image& img, int32_t k, int32_t j) {
    return img.pixels[static_cast<size_t>(j) * static_cast<size_t>(img.width) +
                      static_cast<size_t>(k)];
}

struct FitPixel {
    double k, j, v;
};

// Model parameters in the order A, B, x0, y0, width.
struct Psf {
    double beta;  // > 1: Moffat, else Gaussian

    // The profile g at squared distance r2 for width w.
    double profile(double r2, double w) const {
        if (beta > 1.0) return std::pow(1.0 + r2 / (w * w), -beta);
        return std::exp(-0.5 * r2 / (w * w));
    }

    // Value of f = B + A g and its derivatives wrt (A, B, x0, y0, w), given the profile
    // g of the pixel for these parameters.
    double eval(const double p[5], double k, double j, double g, double d[5]) const {
        const double dx = k - p[2];
        const double dy = j - p[3];
        const double r2 = dx * dx + dy * dy;
        const double w = p[4];
        const double A = p[0];
        double common, dw;
        if (beta > 1.0) {
            const double a2 = w * w;
            const double u = 1.0 + r2 / a2;
            const double gu = g / u;  // u^(-beta-1)
            common = A * 2.0 * beta * gu / a2;  // d f / d x0 = common * dx
            dw = A * 2.0 * beta * r2 * gu / (a2 * w);
        } else {
            const double s2 = w * w;
            common = A * g / s2;
            dw = A * g * r2 / (s2 * w);
        }
        d[0] = g;
        d[1] = 1.0;
        d[2] = common * dx;
        d[3] = common * dy;
        d[4] = dw;
        return p[1] + A * g;
    }

    // Sum of squared residuals; the profile of every pixel goes to `g`.
    double chi2(const double p[5], const std::vector<FitPixel>& px, double* g) const {
        double s = 0.0;
        for (size_t i = 0; i < px.size(); ++i) {
            const FitPixel& q = px[i];
            const double dx = q.k - p[2];
            const double dy = q.j - p[3];
            g[i] = profile(dx * dx + dy * dy, p[4]);
            const double r = q.v - (p[1] + p[0] * g[i]);
            s += r * r;
        }
        return s;
    }
};

// Solves the 5x5 system in place by Gaussian elimination with partial pivoting.
bool solve5(double a[5][5], double b[5], double x[5]) {
    for (int c = 0; c < 5; ++c) {
        int piv = c;
        for (int r = c + 1; r < 5; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
        if (!(std::fabs(a[piv][c]) >= 1e-300)) return false;
        if (piv != c) {
            for (int q = 0; q < 5; ++q) std::swap(a[c][q], a[piv][q]);
            std::swap(b[c], b[piv]);
        }
        for (int r = c + 1; r < 5; ++r) {
            const double f = a[r][c] / a[c][c];
            if (f == 0.0) continue;
            for (int q = c; q < 5; ++q) a[r][q] -= f * a[c][q];
            b[r] -= f * b[c];
        }
    }
    for (int r = 4; r >= 0; --r) {
        double s = b[r];
        for (int q = r + 1; q < 5; ++q) s -= a[r][q] * x[q];
        x[r] = s / a[r][r];
    }
    return true;
}

struct FitResult {
    bool converged = false;
    double p[5] = {0, 0, 0, 0, 0};
    double chi2 = 0.0;
};

// Damped Gauss-Newton on chi^2 = sum (value - model)^2.
FitResult lm_fit(const Psf& psf, const std::vector<FitPixel>& px, const double start[5],
                 int32_t h) {
    FitResult res;
    double p[5];
    std::copy(start, start + 5, p);
    // Profiles of the pixels at the current parameters and at the trial ones.
    thread_local std::vector<double> profile_now, profile_trial;
    profile_now.resize(px.size());
    profile_trial.resize(px.size());
    double chi = psf.chi2(p, px, profile_now.data());
    if (!std::isfinite(chi)) return res;
    double lambda = 0.001;
    for (int iter = 0; iter < 60; ++iter) {
        // Normal matrix (upper triangle) and gradient, summed pixel by pixel.
        double n00 = 0, n01 = 0, n02 = 0, n03 = 0, n04 = 0, n11 = 0, n12 = 0, n13 = 0, n14 = 0;
        double n22 = 0, n23 = 0, n24 = 0, n33 = 0, n34 = 0, n44 = 0;
        double g0 = 0, g1 = 0, g2 = 0, g3 = 0, g4 = 0;
        for (size_t i = 0; i < px.size(); ++i) {
            const FitPixel& q = px[i];
            double d[5];
            const double r = q.v - psf.eval(p, q.k, q.j, profile_now[i], d);
            g0 += d[0] * r; n00 += d[0] * d[0]; n01 += d[0] * d[1]; n02 += d[0] * d[2];
            n03 += d[0] * d[3]; n04 += d[0] * d[4];
            g1 += d[1] * r; n11 += d[1] * d[1]; n12 += d[1] * d[2]; n13 += d[1] * d[3];
            n14 += d[1] * d[4];
            g2 += d[2] * r; n22 += d[2] * d[2]; n23 += d[2] * d[3]; n24 += d[2] * d[4];
            g3 += d[3] * r; n33 += d[3] * d[3]; n34 += d[3] * d[4];
            g4 += d[4] * r; n44 += d[4] * d[4];
        }
        const double n[5][5] = {{n00, n01, n02, n03, n04},
                                {n01, n11, n12, n13, n14},
                                {n02, n12, n22, n23, n24},
                                {n03, n13, n23, n33, n34},
                                {n04, n14, n24, n34, n44}};
        const double g[5] = {g0, g1, g2, g3, g4};

        bool taken = false;
        double trial[5];
        double trial_chi = kInf;
        for (int attempt = 0; attempt < 10; ++attempt) {
            double m[5][5];
            double rhs[5];
            for (int a = 0; a < 5; ++a) {
                for (int b = 0; b < 5; ++b) m[a][b] = n[a][b];
                m[a][a] *= 1.0 + lambda;
                rhs[a] = g[a];
            }
            double step[5];
            if (!solve5(m, rhs, step)) return res;  // singular: not accepted
            for (int a = 0; a < 5; ++a) trial[a] = p[a] + step[a];
            trial[4] = std::fabs(trial[4]);
            trial_chi = (trial[4] > 0.2 && trial[4] < 3.0 * h)
                            ? psf.chi2(trial, px, profile_trial.data())
                            : kInf;
            if (trial_chi < chi) {
                taken = true;
                break;
            }
            lambda *= 10.0;
        }
        if (!taken) {  // no damping helped: the current parameters stand
            res.converged = true;
            std::copy(p, p + 5, res.p);
            res.chi2 = chi;
            return res;
        }
        const double dchi = chi - trial_chi;
        const double dpos = std::fabs(trial[2] - p[2]) + std::fabs(trial[3] - p[3]);
        const double prev = chi;
        std::copy(trial, trial + 5, p);
        profile_now.swap(profile_trial);
        chi = trial_chi;
        if (dchi < 1e-8 * prev || dpos < 1e-5) {
            res.converged = true;
            std::copy(p, p + 5, res.p);
            res.chi2 = chi;
            return res;
        }
        lambda = std::max(1e-9, 0.3 * lambda);
    }
    return res;  // no convergence in 60 iterations
}

// Local background: the sigma-clipped annulus (3 + R) ... (8 + R) px around pixel (c, r).
// False when the annulus holds fewer than 10 pixels. A clipped spread of 0 reads as 1.
struct AnnulusBackground {
    double level = 0.0;  // ADU
    double sigma = 1.0;  // ADU
    int32_t count = 0;   // pixels after clipping
};

bool annulus_background(const Image& img, int32_t c, int32_t r, int32_t R, AnnulusBackground& out) {
    const int32_t W = img.width, H = img.height;
    const int32_t ri = 3 + R;
    const int32_t ro = 8 + R;
    thread_local std::vector<uint16_t> ann;
    thread_local detail::ClipScratch scratch;
    ann.resize(static_cast<size_t>((2 * ro + 1) * (2 * ro + 1)));
    size_t n = 0;
    for (int32_t dy = -ro; dy <= ro; ++dy) {
        const int32_t j = r + dy;
        if (j < 0 || j >= H) continue;
        const uint16_t* row = img.pixels.data() + static_cast<size_t>(j) * static_cast<size_t>(W);
        for (int32_t dx = std::max(-ro, -c); dx <= std::min(ro, W - 1 - c); ++dx) {
            const int32_t d2 = dx * dx + dy * dy;
            if (d2 < ri * ri || d2 > ro * ro) continue;
            ann[n++] = row[c + dx];
        }
    }
    ann.resize(n);
    if (ann.size() < 10) return false;
    const ClipResult clip = detail::sigma_clip_u16(ann, 3.0, 10, scratch);
    out.level = clip.center;
    out.sigma = clip.sigma > 0.0 ? clip.sigma : 1.0;
    out.count = clip.count;
    return true;
}

// Intensity-weighted centroid of the pixels above the background within `radius` of the
// current centre, starting at (c, r), at most three passes; a pass whose centre moves
// farther than `radius` from the start is not taken. `width` is the second-moment radius
// (0.5 px when the moments are too small). False when no pixel has a positive weight.
struct Centroid {
    double x = 0.0, y = 0.0;  // pixels
    double width = 0.5;       // pixels
};

bool centroid(const Image& img, int32_t c, int32_t r, double radius, double background,
              Centroid& out) {
    const int32_t W = img.width, H = img.height;
    const int32_t half = static_cast<int32_t>(std::ceil(radius));
    double cxp = c;
    double cyp = r;
    double mxx = 0.0, myy = 0.0, msum = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        const int32_t ic = static_cast<int32_t>(std::lround(cxp));
        const int32_t jc = static_cast<int32_t>(std::lround(cyp));
        double sw = 0.0, swx = 0.0, swy = 0.0, sxx = 0.0, syy = 0.0;
        for (int32_t j = std::max(0, jc - half); j <= std::min(H - 1, jc + half); ++j) {
            for (int32_t k = std::max(0, ic - half); k <= std::min(W - 1, ic + half); ++k) {
                const double dx = k - cxp;
                const double dy = j - cyp;
                if (dx * dx + dy * dy > radius * radius) continue;
                const double w = pix(img, k, j) - background;
                if (!(w > 0.0)) continue;
                sw += w;
                swx += w * k;
                swy += w * j;
                sxx += w * dx * dx;
                syy += w * dy * dy;
            }
        }
        if (!(sw > 0.0)) return false;
        msum = sw;
        mxx = sxx;
        myy = syy;
        const double nx = swx / sw;
        const double ny = swy / sw;
        if (std::hypot(nx - c, ny - r) > radius) break;
        cxp = nx;
        cyp = ny;
    }
    const double rad = 0.5 * (mxx / msum + myy / msum);
    out.x = cxp;
    out.y = cyp;
    out.width = rad > 0.25 ? std::sqrt(rad) : 0.5;
    return true;
}

// Outcome of the PSF fit.
enum class PsfFit {
    rejected,        // no fit: the centroid stands
    accepted,        // position, width and amplitude measured
    width_at_limit,  // the width ran into the limit of the trials: position only
};

// PSF fit (Gaussian, or Moffat with the configured beta) over the box of half-size h about
// the start pixel, from the centroid and the amplitude A0. Accepted when it converges to
// finite values with a positive amplitude, a width above 0.25 px and a centre inside the box
// within 1.5 px of the centroid: then fills x, y, fwhm, fitted and fit_rms of `out` and sets
// the fitted amplitude `A`. A fit whose width ran into the upper limit of the trials (a
// flat-topped star, saturated on the image or on a photographic plate, wider than the box)
// has not measured the star's width or amplitude, only its centre (better than the centroid
// on such a star): then only x and y are filled.
PsfFit fit_psf(const Image& img, int32_t c, int32_t r, const DetectionParams& params,
               int32_t R, double radius, double background, double A0, const Centroid& cen,
               Detection& out, double& A) {
    const int32_t W = img.width, H = img.height;
    const Psf psf{params.psf_beta > 1.0 ? params.psf_beta : 0.0};
    const double w0 = std::min(cen.width, static_cast<double>(R));
    double start[5] = {A0, background, cen.x, cen.y, w0};
    if (psf.beta > 1.0)
        start[4] = w0 * kFwhmPerSigma / (2.0 * std::sqrt(std::pow(2.0, 1.0 / psf.beta) - 1.0));
    const int32_t h = std::max<int32_t>(
        2, static_cast<int32_t>(std::min(radius + 1.0, static_cast<double>(R + 1))));
    std::vector<FitPixel> fp;
    fp.reserve(static_cast<size_t>((2 * h + 1) * (2 * h + 1)));
    for (int32_t j = std::max(0, r - h); j <= std::min(H - 1, r + h); ++j)
        for (int32_t k = std::max(0, c - h); k <= std::min(W - 1, c + h); ++k)
            fp.push_back({static_cast<double>(k), static_cast<double>(j), pix(img, k, j)});
    if (fp.size() <= 8) return PsfFit::rejected;

    const FitResult fit = lm_fit(psf, fp, start, h);
    if (!fit.converged) return PsfFit::rejected;
    const double* p = fit.p;
    const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) &&
                        std::isfinite(p[3]) && std::isfinite(p[4]) && std::isfinite(fit.chi2);
    const bool valid =
        finite && p[0] > 0.0 && std::fabs(p[2] - c) < h && std::fabs(p[3] - r) < h;
    if (!(valid && p[4] > 0.25 && std::hypot(p[2] - cen.x, p[3] - cen.y) < 1.5))
        return PsfFit::rejected;
    out.x = p[2];
    out.y = p[3];
    if (p[4] >= kWidthLimitShare * 3.0 * h) return PsfFit::width_at_limit;
    A = p[0];
    out.fwhm = psf.beta > 1.0 ? 2.0 * p[4] * std::sqrt(std::pow(2.0, 1.0 / psf.beta) - 1.0)
                              : kFwhmPerSigma * p[4];
    out.fitted = true;
    const double rms = std::sqrt(fit.chi2 / static_cast<double>(fp.size()));
    out.fit_rms = rms / std::max(1e-9, A);
    return PsfFit::accepted;
}

// Aperture photometry of radius R about (x, y) with 5 x 5 sub-samples per pixel: the
// background-subtracted flux (ADU) and the aperture's area in pixels (`area`).
double aperture_flux(const Image& img, double x, double y, int32_t R, double background,
                     double& area) {
    const int32_t W = img.width, H = img.height;
    const int32_t ix = static_cast<int32_t>(std::floor(x));
    const int32_t iy = static_cast<int32_t>(std::floor(y));
    const double R2 = static_cast<double>(R) * R;
    double n = 0.0;
    double flux = 0.0;
    for (int32_t j = std::max(0, iy - (R + 1)); j <= std::min(H - 1, iy + R + 2); ++j) {
        for (int32_t k = std::max(0, ix - (R + 1)); k <= std::min(W - 1, ix + R + 2); ++k) {
            int inside = 0;
            for (int b = 0; b < 5; ++b) {
                const double sy = (j - 0.4) + 0.2 * b - y;
                for (int a = 0; a < 5; ++a) {
                    const double sx = (k - 0.4) + 0.2 * a - x;
                    if (sx * sx + sy * sy <= R2 + 1e-9) ++inside;
                }
            }
            if (inside == 0) continue;
            const double f = inside / 25.0;
            n += f;
            flux += f * (pix(img, k, j) - background);
        }
    }
    area = n;
    return flux;
}

}  // namespace

bool measure_source(const Image& img, int32_t c, int32_t r, const DetectionParams& params,
                    double radius_limit, Detection& out) {
    out = Detection{};
    out.x = out.y = out.flux = out.fwhm = out.peak_snr = out.snr = 0.0;
    out.fit_rms = out.peak = out.background = out.background_sigma = out.significance = 0.0;
    if (!image_ok(img)) return false;
    if (c < 0 || r < 0 || c >= img.width || r >= img.height) return false;
    if (!(radius_limit >= 0.0)) return false;  // NaN or negative: no centroid radius
    const int32_t R = std::max<int32_t>(1, params.aperture_radius);

    // 1. Local background in the annulus.
    AnnulusBackground bg;
    if (!annulus_background(img, c, r, R, bg)) return false;

    // 2. Centroid within the radius limit (at most the aperture radius).
    const double radius = std::min(radius_limit, static_cast<double>(R));
    Centroid cen;
    if (!centroid(img, c, r, radius, bg.level, cen)) return false;

    // 3. Initial amplitude.
    const double raw = pix(img, c, r);
    const double A0 = raw - bg.level;
    if (!(A0 > 0.0)) return false;

    // 4. PSF fit, else the centroid with its second-moment width. A fit whose width ran
    // into its limit keeps its centre, but the star counts as not fitted (fit rms 1.0): its
    // width is the moment width, and it stays out of every PSF statistics.
    double A = A0;
    const PsfFit fit = fit_psf(img, c, r, params, R, radius, bg.level, A0, cen, out, A);
    if (fit != PsfFit::accepted) {
        if (fit == PsfFit::rejected) {
            out.x = cen.x;
            out.y = cen.y;
        }
        out.fwhm = kFwhmPerSigma * cen.width;
        out.fitted = false;
        out.fit_rms = 1.0;
        A = A0;
    }

    // 5. Aperture photometry and its noise: background noise over the aperture and the
    // annulus estimate, and photon noise of the flux.
    double n = 0.0;
    const double flux = aperture_flux(img, out.x, out.y, R, bg.level, n);
    const double G = params.gain > 0.0 ? params.gain : 1.0;
    const double sb = bg.sigma;
    const double var = (n / std::max(1.0, static_cast<double>(bg.count)) + 1.0) * n * sb * sb +
                       std::max(0.0, flux) / G;
    out.flux = flux;
    out.snr = (flux > 0.0 && var > 0.0) ? flux / std::sqrt(var) : 0.0;
    out.peak_snr = A / sb;
    out.peak = raw;
    out.background = bg.level;
    out.background_sigma = sb;
    out.px = c;
    out.py = r;
    return true;
}

bool measure_near(const Image& img, double x, double y, const DetectionParams& params,
                  Detection& out) {
    if (!image_ok(img)) return false;
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const int32_t W = img.width;
    const int32_t H = img.height;
    // Positions far off the image cannot reach any pixel; keep the integer conversion safe.
    const double lim = 1e7;
    if (std::fabs(x) > lim || std::fabs(y) > lim) return false;
    const int32_t cx = static_cast<int32_t>(std::lround(x));
    const int32_t cy = static_cast<int32_t>(std::lround(y));
    const int32_t R = std::max<int32_t>(1, params.aperture_radius);
    const int32_t Hw = R + 3;
    const int32_t side = 2 * Hw + 1;

    // Smoothed values of the window cells (NaN where there is none).
    std::vector<double> sm(static_cast<size_t>(side) * side, kNaN);
    std::vector<double> vals;
    vals.reserve(sm.size());
    for (int32_t wy = 0; wy < side; ++wy) {
        const int32_t j = cy - Hw + wy;
        if (j < 1 || j > H - 2) continue;
        for (int32_t wx = 0; wx < side; ++wx) {
            const int32_t k = cx - Hw + wx;
            if (k < 1 || k > W - 2) continue;
            const double v = (pix(img, k - 1, j - 1) + 2.0 * pix(img, k, j - 1) +
                              pix(img, k + 1, j - 1) + 2.0 * pix(img, k - 1, j) +
                              4.0 * pix(img, k, j) + 2.0 * pix(img, k + 1, j) +
                              pix(img, k - 1, j + 1) + 2.0 * pix(img, k, j + 1) +
                              pix(img, k + 1, j + 1)) /
                             16.0;
            sm[static_cast<size_t>(wy) * side + wx] = v;
            vals.push_back(v);
        }
    }
    if (vals.empty()) return false;
    const double u = median_of(vals);

    struct Max {
        int32_t k, j;
        double v;  // smoothed value - u
    };
    std::vector<Max> maxima;
    for (int32_t wy = 0; wy < side; ++wy) {
        for (int32_t wx = 0; wx < side; ++wx) {
            const double v = sm[static_cast<size_t>(wy) * side + wx];
            if (std::isnan(v)) continue;
            bool is_max = true;
            for (int32_t dy = -1; dy <= 1 && is_max; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    const int32_t qx = wx + dx;
                    const int32_t qy = wy + dy;
                    if (qx < 0 || qy < 0 || qx >= side || qy >= side) continue;
                    const double q = sm[static_cast<size_t>(qy) * side + qx];
                    if (std::isnan(q)) continue;
                    if (!(v > q)) {
                        is_max = false;
                        break;
                    }
                }
            }
            if (is_max) maxima.push_back({cx - Hw + wx, cy - Hw + wy, v - u});
        }
    }
    if (maxima.empty()) return false;
    double F = -kInf;
    for (const Max& m : maxima) F = std::max(F, m.v);

    int chosen = -1;
    double best = kInf;
    for (size_t i = 0; i < maxima.size(); ++i) {
        const double d = std::hypot(maxima[i].k - x, maxima[i].j - y);
        if (d > R || maxima[i].v < 0.1 * F) continue;
        if (d < best) {
            best = d;
            chosen = static_cast<int>(i);
        }
    }
    if (chosen < 0) return false;
    const Max& ch = maxima[static_cast<size_t>(chosen)];

    double nearest = 1e9;
    for (size_t i = 0; i < maxima.size(); ++i) {
        if (static_cast<int>(i) == chosen) continue;
        if (!(maxima[i].v > 0.25 * ch.v)) continue;
        nearest = std::min(nearest, std::hypot(maxima[i].k - ch.k, maxima[i].j - ch.j));
    }
    const double b = std::max(2.0, nearest / 2.0 + 0.5);

    int32_t sk = ch.k, sj = ch.j;
    double sv = -1.0;
    for (int32_t j = ch.j - 1; j <= ch.j + 1; ++j) {
        if (j < 0 || j >= H) continue;
        for (int32_t k = ch.k - 1; k <= ch.k + 1; ++k) {
            if (k < 0 || k >= W) continue;
            const double v = pix(img, k, j);
            if (v > sv) {
                sv = v;
                sk = k;
                sj = j;
            }
        }
    }
    if (!measure_source(img, sk, sj, params, b, out)) return false;
    return out.flux > 0.0 && out.peak_snr >= 2.0;
}

}  // namespace orvane
