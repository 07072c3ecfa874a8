// The trail search's candidate fits: the trailed-PSF model fit, the tests against point
// sources, a gap along the trail and a star on it, and the capsule photometry that
// measures a trail.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "detect/detect.h"
#include "movers/model_fitter.h"
#include "movers/trail_internal.h"
#include "session/constants.h"

namespace orvane::trail {

namespace {

// Bilinear interpolation of the S/N image; false outside the image.
bool snr_bilinear(const SearchInput& in, double x, double y, double& v) {
    const int64_t w = in.image.width, h = in.image.height;
    if (!(x >= 0.0 && y >= 0.0 && x <= w - 1.0 && y <= h - 1.0)) return false;
    const int64_t x0 = std::min<int64_t>(static_cast<int64_t>(x), w - 2 < 0 ? 0 : w - 2);
    const int64_t y0 = std::min<int64_t>(static_cast<int64_t>(y), h - 2 < 0 ? 0 : h - 2);
    const int64_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double fx = x - static_cast<double>(x0), fy = y - static_cast<double>(y0);
    v = (1 - fx) * (1 - fy) * in.snr[in.index(x0, y0)] + fx * (1 - fy) * in.snr[in.index(x1, y0)] +
        (1 - fx) * fy * in.snr[in.index(x0, y1)] + fx * fy * in.snr[in.index(x1, y1)];
    return std::isfinite(v);
}

// A trail that fades out somewhere along its middle (a gap) is two sources, not one.
bool uniform_along(const SearchInput& in, double x, double y, double ux, double uy, double length) {
    double lowest = 1e300, sum = 0.0;
    int n = 0;
    for (double t = -0.4 * length; t <= 0.4 * length + 1e-9; t += 0.5) {
        double v = 0.0;
        if (!snr_bilinear(in, x + t * ux, y + t * uy, v)) continue;
        lowest = std::min(lowest, v);
        sum += v;
        ++n;
    }
    if (n == 0) return false;
    return !(lowest < 0.5 * (sum / n) - 2.5);
}

// Whether the line of a fitted trail goes on beyond one of its ends: the mean S/N along its
// axis just past an end (from 2 sigma beyond it, over max(4 sigma, L / 4)) holds at least a
// third of the mean along the trail and is clearly above the noise. The fit then measured a
// piece of a longer streak (its window or corridor cut the rest off), not a trail.
bool continues_beyond(const SearchInput& in, double x, double y, double ux, double uy, double length) {
    double inner = 0.0;
    int n_inner = 0;
    for (double t = -0.4 * length; t <= 0.4 * length + 1e-9; t += 0.5) {
        double v = 0.0;
        if (snr_bilinear(in, x + t * ux, y + t * uy, v)) {
            inner += v;
            ++n_inner;
        }
    }
    if (n_inner == 0) return false;
    inner /= n_inner;
    const double from = 0.5 * length + 2.0 * in.sigma, span = std::max(4.0 * in.sigma, 0.25 * length);
    for (const double side : {-1.0, 1.0}) {
        double sum = 0.0;
        int n = 0;
        for (double t = from; t <= from + span + 1e-9; t += 0.5) {
            double v = 0.0;
            if (snr_bilinear(in, x + side * t * ux, y + side * t * uy, v)) {
                sum += v;
                ++n;
            }
        }
        if (n > 0 && sum / n >= std::max(inner / 3.0, 2.0)) return true;
    }
    return false;
}

// The pixels a fit sees: the square of half-size `half` around (x0, y0), narrowed to the
// corridor along the segment of `shape` through that point.
struct FitView {
    double x0 = 0.0, y0 = 0.0;
    int half = 0;
    PsfShape shape;
    double corridor = 0.0;
};

bool fit_in(const Image& img, const FitView& v, const PsfShape& shape_b, std::vector<FitComponent>& comps,
            double& bg, double* rms, int iterations, std::vector<double>* residuals) {
    return fit_model(img, v.x0, v.y0, v.half, v.shape, shape_b, comps, bg, rms, iterations, v.corridor,
                     residuals);
}

// Whether both ends of a fitted trail lie, with 2 sigma to spare, inside the pixels the fit
// saw and inside the image, and its length is not held at the fitter's bound (twice the
// window's half-size): otherwise its length and centre are those of a piece.
bool ends_seen(const SearchInput& in, const FitView& v, const FitComponent& t) {
    if (!(t.fit_length < 2.0 * v.half - 1.0)) return false;  // held at the fitter's bound
    const double ua = v.shape.ux, va = v.shape.uy;
    const double reach =
        std::min(0.5 * v.shape.length + v.corridor, v.half / std::max(std::fabs(ua), std::fabs(va)));
    const double margin = 2.0 * in.sigma;
    for (const double side : {-1.0, 1.0}) {
        const double ex = t.x + side * 0.5 * t.fit_length * t.fit_cos;
        const double ey = t.y + side * 0.5 * t.fit_length * t.fit_sin;
        if (!(std::fabs((ex - v.x0) * ua + (ey - v.y0) * va) + margin <= reach)) return false;
        if (!(ex >= margin && ey >= margin && ex <= in.image.width - 1 - margin &&
              ey <= in.image.height - 1 - margin))
            return false;
    }
    return true;
}

// Whether a fitted trail's direction and length are known well enough for a trail
// measurement: three standard errors of the fit within 20 degrees and within half the length
// (2 px at least). A short faint trail, barely longer than the PSF, has a direction and a
// length the noise decides (its detection as a point source measures it better), and a
// trail record would hand the linker a motion that is not the mover's.
bool measured_well(const FitComponent& t) {
    constexpr double kMaxTurn = 20.0 * kDegToRad;
    return 3.0 * t.err_angle <= kMaxTurn && 3.0 * t.err_length <= std::max(0.5 * t.fit_length, 2.0);
}

// The point-source explanation of a fitted trail built from the detections on it: their
// residuals over the trail fit's pixels (empty when there is no such detection, or the fit
// could not start). k receives the number of point sources.
std::vector<double> point_source_residuals(const SearchInput& in, const FitView& view,
                                           const FitComponent& trail, double rough_flux,
                                           const std::vector<Detection>& detections, int& k) {
    const PsfShape point{in.sigma, in.sigma, 0.0, 1.0, 0.0, view.shape.pixel_integration};
    const double lx = std::lround(view.x0), ly = std::lround(view.y0);
    const int half = view.half;
    std::vector<FitComponent> comps;
    for (const Detection& d : detections) {
        if (!std::isfinite(d.x) || !std::isfinite(d.y)) continue;
        if (std::fabs(d.x - lx) > half || std::fabs(d.y - ly) > half) continue;
        if (segment_distance(d.x, d.y, trail.x, trail.y, trail.fit_cos, trail.fit_sin, trail.fit_length) >
            in.fwhm)
            continue;
        FitComponent c;
        c.x = d.x;
        c.y = d.y;
        c.flux = std::max(rough_flux, d.flux);
        c.shape = 1;
        comps.push_back(c);
    }
    k = static_cast<int>(comps.size());
    std::vector<double> residuals;
    if (comps.empty()) return residuals;
    if (comps.size() == 1) {
        // One detection on a trail: the trail is tried as two point sources along it.
        const FitComponent one = comps[0];
        comps.assign(2, one);
        const double q = 0.25 * trail.fit_length;
        for (int s = 0; s < 2; ++s) {
            const double sign = s == 0 ? -1.0 : 1.0;
            comps[static_cast<size_t>(s)].x = trail.x + sign * q * trail.fit_cos;
            comps[static_cast<size_t>(s)].y = trail.y + sign * q * trail.fit_sin;
            comps[static_cast<size_t>(s)].flux = 0.5 * one.flux;
        }
        k = 2;
    }
    double bg = in.background[in.index(static_cast<int64_t>(lx), static_cast<int64_t>(ly))];
    fit_in(in.image, view, point, comps, bg, nullptr, in.params.trail_fit_iter, &residuals);
    return residuals;
}

// The residuals of one point source at the fitted trail's centre over the trail fit's pixels.
std::vector<double> single_point_residuals(const SearchInput& in, const FitView& view,
                                           const FitComponent& trail) {
    const PsfShape point{in.sigma, in.sigma, 0.0, 1.0, 0.0, view.shape.pixel_integration};
    std::vector<FitComponent> comps(1);
    comps[0].x = trail.x;
    comps[0].y = trail.y;
    comps[0].flux = trail.flux;
    comps[0].shape = 1;
    double bg = in.background[in.index(std::lround(view.x0), std::lround(view.y0))];
    std::vector<double> residuals;
    fit_in(in.image, view, point, comps, bg, nullptr, in.params.trail_fit_iter, &residuals);
    return residuals;
}

// Whether point sources explain the pixels of a trail fit as well as the trail: true unless
// the trail's chi^2 is lower by more than `needed`. The squared residuals are in units of
// the noise, the larger of the sky's and the trail fit's own scatter (a star the Gaussian
// model fits poorly either way is no trail), and each is capped at 5 noise so that one
// defective pixel (a hot pixel or a cosmic ray on the trail, which a point source can take
// up) does not decide.
bool points_explain(const std::vector<double>& trail, const std::vector<double>& points, double noise,
                    double needed) {
    if (trail.empty() || trail.size() != points.size() || !(noise > 0.0)) return false;
    auto capped = [](const std::vector<double>& r, double s2) {
        double sum = 0.0;
        for (double v : r) sum += std::min(v * v, 25.0 * s2);
        return sum;
    };
    const double s2 = std::max(noise * noise, capped(trail, noise * noise) / static_cast<double>(trail.size()));
    const double chi_trail = capped(trail, s2) / s2, chi_points = capped(points, s2) / s2;
    if (!std::isfinite(chi_trail) || !std::isfinite(chi_points)) return false;
    return chi_points - chi_trail <= needed;
}

// The share of a trail's flux that falls within `radius` of (px, py): the part of its
// segment inside that circle over its length.
double share_within(double px, double py, double x, double y, double ux, double uy, double length,
                    double radius) {
    if (!(length > 0.0)) return std::hypot(px - x, py - y) <= radius ? 1.0 : 0.0;
    const double along = (px - x) * ux + (py - y) * uy;
    const double across = std::fabs((px - x) * uy - (py - y) * ux);
    if (!(across < radius)) return 0.0;
    const double chord = std::sqrt(radius * radius - across * across);
    const double lo = std::max(along - chord, -0.5 * length), hi = std::min(along + chord, 0.5 * length);
    return std::max(0.0, hi - lo) / length;
}

// A star lying on the trail: a detection close to it, brighter than most of the trail and
// as sharp as a star. The flux the trail itself puts into the detection's aperture is not
// the star's: on a short trail the detection of the trail holds nearly all of its flux.
bool star_on_trail(const SearchInput& in, const std::vector<Detection>& detections, double x, double y,
                   double ux, double uy, double length, double trail_flux) {
    const double radius = std::max(1.0, static_cast<double>(in.params.aperture_radius));
    const double reach = std::max(in.fwhm, static_cast<double>(in.params.aperture_radius));
    for (const Detection& d : detections) {
        if (!(segment_distance(d.x, d.y, x, y, ux, uy, length) <= reach)) continue;
        const double own = trail_flux * share_within(d.x, d.y, x, y, ux, uy, length, radius);
        if (d.flux - own > 0.8 * trail_flux && d.fwhm < 1.3 * in.fwhm) return true;
    }
    return false;
}

}  // namespace

CapsuleFlux capsule_photometry(const Image& image, const DetectionParams& params, double x, double y,
                               double ux, double uy, double length) {
    CapsuleFlux out;
    const int64_t w = image.width, h = image.height;
    const double r = std::max(1.0, static_cast<double>(params.aperture_radius));
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(ux) || !std::isfinite(uy) ||
        !(length >= 0.0) || length > 1e5)
        return out;
    const int64_t half = static_cast<int64_t>(std::ceil(r + 0.5 * length + 8.0)) + 1;
    const int64_t cx = std::lround(x), cy = std::lround(y);
    if (cx - half < 0 || cy - half < 0 || cx + half > w - 1 || cy + half > h - 1) return out;

    std::vector<double> sky;
    struct Weighted {
        double value, weight;
    };
    std::vector<Weighted> inside;
    for (int64_t j = cy - half; j <= cy + half; ++j) {
        for (int64_t i = cx - half; i <= cx + half; ++i) {
            const double v = image.pixels[static_cast<size_t>(j * w + i)];
            const double d = segment_distance(i, j, x, y, ux, uy, length);
            if (d >= r + 3.0 && d <= r + 8.0) sky.push_back(v);
            if (d > r + 1.0) continue;
            int in = 0;
            for (int b = -2; b <= 2; ++b)
                for (int a = -2; a <= 2; ++a)
                    in += segment_distance(i + 0.2 * a, j + 0.2 * b, x, y, ux, uy, length) <= r ? 1 : 0;
            if (in > 0) inside.push_back({v, in / 25.0});
        }
    }
    if (sky.size() < 10 || inside.empty()) return out;
    const ClipResult clip = sigma_clip(sky, 3.0, 10);
    if (!std::isfinite(clip.center)) return out;
    double flux = 0.0, area = 0.0, peak = -1e300;
    for (const Weighted& p : inside) {
        flux += p.weight * (p.value - clip.center);
        area += p.weight;
        peak = std::max(peak, p.value);
    }
    const double gain = params.gain > 0.0 ? params.gain : 1.0;
    const double var = (area / std::max(clip.count, 1) + 1.0) * area * clip.sigma * clip.sigma +
                       std::max(flux, 0.0) / gain;
    if (!(var > 0.0) || !std::isfinite(var) || !std::isfinite(flux)) return out;
    out.ok = true;
    out.flux = flux;
    out.error = std::sqrt(var);
    out.snr = flux / out.error;
    out.sky = clip.center;
    out.sky_sigma = clip.sigma;
    out.peak = peak;
    return out;
}

bool fit_candidate(const SearchInput& in, const Kernel& kernel, const Candidate& cand,
                   const std::vector<Detection>& detections, const std::vector<TrailMask>* mask,
                   TrailTiming& timing, Detection& out) {
    const Image& img = in.image;
    const int64_t w = img.width, h = img.height;
    const double sigma = in.sigma, len = kernel.length;
    const double kc = std::cos(kernel.angle), ks = std::sin(kernel.angle);
    const double cx = cand.x, cy = cand.y;

    // 1. The window must lie on the image.
    const int half = static_cast<int>(std::min(std::ceil(0.75 * len + 3.0 * sigma) + 2.0, double{kMaxFitHalf}));
    if (!(cx >= half && cx < w - 1 - half && cy >= half && cy < h - 1 - half)) return false;
    const int64_t lx = std::lround(cx), ly = std::lround(cy);

    // 2. Rough flux along the kernel's segment; no saturated pixel.
    double rough = 0.0, peak = -1e300;
    for (int64_t j = ly - half; j <= ly + half; ++j) {
        for (int64_t i = lx - half; i <= lx + half; ++i) {
            if (segment_distance(i, j, cx, cy, kc, ks, len) > 2.0 * sigma) continue;
            const size_t p = in.index(i, j);
            rough += img.pixels[p] - in.background[p];
            peak = std::max(peak, static_cast<double>(img.pixels[p]));
        }
    }
    if (!(peak < in.params.saturation)) {
        ++timing.saturated;
        return false;
    }
    if (!(rough > 0.0)) return false;

    // 3. Prescreen: the kernel's capsule must already hold a significant flux.
    const double min_snr = in.params.detect_sigma + 0.5;
    if (in.params.trail_prescreen) {
        const CapsuleFlux pre = capsule_photometry(img, in.params, cx, cy, kc, ks, len);
        if (!pre.ok || !(pre.snr >= min_snr)) {
            ++timing.prescreen_rejected;
            return false;
        }
    }

    // 4. The trailed-PSF fit.
    ++timing.fits;
    FitView view{cx, cy, half, PsfShape{sigma, sigma, len, kc, ks, sigma >= 1.2}, 3.0 * sigma + 3.0};
    std::vector<FitComponent> comps(1);
    comps[0].x = cx;
    comps[0].y = cy;
    comps[0].flux = rough;
    comps[0].trail = true;
    const double noise = in.noise[in.index(lx, ly)];
    comps[0].pixel_noise = noise;
    double bg = in.background[in.index(lx, ly)];
    double rms_trail = kNaN;
    std::vector<double> residuals;
    const int iterations = in.params.trail_fit_iter;
    if (!fit_in(img, view, view.shape, comps, bg, &rms_trail, iterations, &residuals)) return false;
    if (!(std::hypot(comps[0].x - cx, comps[0].y - cy) <= 0.5 * len + 2.0 * sigma)) return false;
    // A trail longer than the kernel's corridor is fitted again along the fitted segment (in a
    // larger window, up to the largest) until the fit sees both of its ends.
    for (int round = 0; !ends_seen(in, view, comps[0]); ++round) {
        const FitComponent t = comps[0];
        const int wider =
            static_cast<int>(std::min(std::ceil(0.75 * t.fit_length + 3.0 * sigma) + 2.0, double{kMaxFitHalf}));
        if (round == 3 || !(t.fit_length > view.shape.length || wider > view.half) || !(t.flux > 0.0)) {
            ++timing.unseen_ends;
            return false;
        }
        view = FitView{t.x, t.y, wider, PsfShape{sigma, sigma, t.fit_length, t.fit_cos, t.fit_sin, sigma >= 1.2},
                       view.corridor};
        if (!fit_in(img, view, view.shape, comps, bg, &rms_trail, iterations, &residuals)) return false;
    }
    const FitComponent trail = comps[0];
    if (trail.flux > 0.0 && continues_beyond(in, trail.x, trail.y, trail.fit_cos, trail.fit_sin, trail.fit_length)) {
        ++timing.unseen_ends;
        return false;
    }
    if (!(trail.flux > 0.0) || !(trail.fit_length >= 1.5 * in.fwhm) ||
        !(std::hypot(trail.x - cx, trail.y - cy) <= 0.5 * std::max(len, trail.fit_length) + 2.0 * sigma) ||
        masked(mask, trail.x, trail.y))
        return false;
    const double lf = trail.fit_length, ux = trail.fit_cos, uy = trail.fit_sin;
    if (!measured_well(trail)) return false;

    // 5. Point sources explaining the pixels as well. The detections on the trail: each
    // parameter costs 4 (the trail has 6, k point sources 3k + 1). One source at the trail's
    // centre: the trail's length and direction must earn 8 each, as the direction of a
    // trail fitted to a point source is free to follow the noise.
    int k = 0;
    const std::vector<double> by_detections = point_source_residuals(in, view, trail, rough, detections, k);
    if (k > 0 && points_explain(residuals, by_detections, noise, 24.0 - 4.0 * (3.0 * k + 1.0))) return false;
    if (points_explain(residuals, single_point_residuals(in, view, trail), noise, 16.0)) return false;

    // 6. No gap along the trail.
    if (!uniform_along(in, trail.x, trail.y, ux, uy, lf)) return false;

    // 7. The capsule's flux must be significant.
    const CapsuleFlux cap = capsule_photometry(img, in.params, trail.x, trail.y, ux, uy, lf);
    if (!cap.ok || !(cap.flux > 0.0) || !(cap.snr >= min_snr)) return false;

    // 8. No star on the trail.
    if (star_on_trail(in, detections, trail.x, trail.y, ux, uy, lf, cap.flux)) return false;

    out = Detection{};
    out.x = trail.x;
    out.y = trail.y;
    out.flux = cap.flux;
    out.fwhm = kFwhmPerSigma * std::sqrt(lf * lf / 12.0 + sigma * sigma);
    out.peak_snr = cap.sky_sigma > 0.0 ? (cap.peak - cap.sky) / cap.sky_sigma : 0.0;
    out.snr = cap.snr;
    out.peak = cap.peak;
    out.background = cap.sky;
    out.background_sigma = cap.sky_sigma;
    out.significance = cand.significance;
    out.px = static_cast<int32_t>(std::lround(trail.x));
    out.py = static_cast<int32_t>(std::lround(trail.y));
    out.fitted = true;
    // Fit RMS relative to the model's central pixel value, as for a point source.
    PsfShape fitted = view.shape;
    fitted.length = lf;
    fitted.ux = ux;
    fitted.uy = uy;
    const double amplitude = trail.flux * psf_profile(fitted, 0.0, 0.0);
    out.fit_rms = amplitude > 0.0 && std::isfinite(rms_trail) ? rms_trail / amplitude : 1.0;
    out.trail_length = lf;
    out.trail_angle = std::atan2(uy, ux);
    return true;
}

}  // namespace orvane::trail
