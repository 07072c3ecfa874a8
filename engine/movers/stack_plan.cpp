// Shift-and-stack set-up: the settings, the frames of the search with their registration on
// the reference grid, the rate range, the budget rule and the rate grid.
#include <algorithm>
#include <cmath>

#include "movers/psf_estimate.h"
#include "movers/stack_internal.h"
#include "session/constants.h"
#include "session/run_log.h"
#include "session/settings.h"

namespace orvane::stack {

namespace {

// A number setting; a value that is not finite reads as the default.
double number(const Settings& s, const char* key, double def) {
    // Any value that is not finite, NaN included, falls back to the default, so every later range
    // check sees a finite number.
    const double v = setting_number(s, key, def);
    return std::isfinite(v) ? v : def;
}

// Largest number of rates the grid may hold, whatever the budget.
constexpr double kMaxRates = 1e5;

// Approximate count of grid rates: the area of the ring between vmin and vmax in rate space,
// divided by the area one rate covers. For example, vmin 0, vmax 1 px/min and step 0.1 give
// π·1/0.01 ≈ 314 rates.
double nominal_rates(double vmin, double vmax, double step) {
    return kPi * (vmax * vmax - vmin * vmin) / (step * step);
}

}  // namespace

StackSettings read_stack_settings(const Settings& s, std::vector<std::string>& log) {
    StackSettings out;
    out.search = number(s, "stack_search", 1.0) != 0.0;
    out.pairs = number(s, "pair_tracks", 0.0) != 0.0;
    out.clip = number(s, "stack_clip", 6.0);
    if (!(out.clip > 0.0)) out.clip = 6.0;
    const double min_rate = number(s, "min_rate", 0.0);
    // stack_min_rate defaults to min_rate, so it can only raise the lower limit, never lower it.
    out.min_rate = std::max(min_rate, number(s, "stack_min_rate", min_rate));
    // The smaller of the two limits wins. With neither key set, max_rate defaults to 100 and
    // stack_max_rate to 1, so the limit is 1.
    out.max_rate = std::min(number(s, "max_rate", 100.0), number(s, "stack_max_rate", 1.0));
    out.far = number(s, "stack_far", 0.01);
    // The false-alarm rate must lie strictly between 0 and 1; stack_search later divides it by the
    // number of trials to get the Gaussian threshold.
    if (!(out.far > 0.0) || out.far >= 1.0) out.far = 0.01;
    out.frame_snr = number(s, "stack_frame_snr", 3.0);
    out.frame_snr_extra = std::max(0.0, number(s, "stack_frame_snr_extra", 0.0));
    // The value is clamped to 2..1000 and then truncated. select_frames still asks for at least 3
    // frames.
    out.min_frames = static_cast<int>(std::clamp(number(s, "stack_min_frames", 3.0), 2.0, 1000.0));
    out.fixed_pos = number(s, "stack_fixed_pos", 0.0) != 0.0;
    out.min_snr = number(s, "stack_min_snr", 0.0);
    out.loo = number(s, "stack_loo", 3.0);
    out.debug = number(s, "stack_debug", 0.0) != 0.0;
    const double budget = number(s, "stack_budget", 4e9);
    out.budget = std::clamp(budget, kMinBudget, kMaxBudget);
    // The clamp is reported only when a search or the pair tracks would actually use the budget.
    if (out.budget != budget && (out.search || out.pairs))
        log_line(log, "stack: stack_budget %.3g out of range, %.3g used", budget, out.budget);
    out.probe = read_track_probe(s, "stack_probe");
    out.params = make_detection_params(s);
    return out;
}

// The cost is rates × pixels × frames. When it exceeds the budget, the smallest binning from 2 to
// 4 that fits is chosen, else 4, and the step then grows by 1.25 until the cost fits. For example,
// a cost 20 times the budget gives bin 4 and 1.25 times the budget; one step of 1.25 divides the
// rate count by 1.5625 and brings the cost to 0.8 times the budget.
BudgetChoice fit_budget(double vmin, double vmax, double step, double pixels, size_t frames, double budget) {
    BudgetChoice c;
    c.step = step;
    const double per_rate = pixels * static_cast<double>(frames);
    c.cost = nominal_rates(vmin, vmax, step) * per_rate;
    if (c.cost > budget) {
        c.bin = 4;
        for (int b = 2; b <= 4; ++b)
            if (c.cost / (b * b) <= budget) {
                c.bin = b;
                break;
            }
        c.cost /= c.bin * c.bin;
        // The cost falls by 1.25^2 per step: a few hundred steps reach any budget.
        for (int i = 0; i < 1000 && c.cost > budget; ++i) {
            c.step *= 1.25;
            c.cost = nominal_rates(vmin, vmax, c.step) * per_rate / (c.bin * c.bin);
        }
    }
    // Caps the number of rates at kMaxRates even when the budget allows more. The cost is
    // recomputed so that it matches the final step.
    for (int i = 0; i < 1000 && nominal_rates(vmin, vmax, c.step) > kMaxRates; ++i) {
        c.step *= 1.25;
        c.cost = nominal_rates(vmin, vmax, c.step) * per_rate / (c.bin * c.bin);
    }
    return c;
}

// Builds concentric rings with radii evenly spaced from vmin to vmax, each holding ceil(2πr/step)
// points and at least 1. For example, vmin 1, vmax 2 and step 0.5 give 3 rings at radii 1, 1.5 and
// 2, with 13, 19 and 26 points. The -1e-9 keeps an exact integer from rounding up. Invalid input
// returns an empty grid.
std::vector<Vec2> rate_grid(double vmin, double vmax, double step) {
    std::vector<Vec2> out;
    if (!(step > 0.0) || !(vmax >= vmin) || !(vmin >= 0.0)) return out;
    const int rings = 1 + static_cast<int>(std::ceil((vmax - vmin) / step - 1e-9));
    for (int i = 0; i < rings; ++i) {
        // A single ring, when vmin equals vmax, sits at vmin; the guard avoids dividing by zero.
        const double r = rings == 1 ? vmin : vmin + (vmax - vmin) * i / (rings - 1);
        const int n = std::max(1, static_cast<int>(std::ceil(kTwoPi * r / step - 1e-9)));
        const double offset = (i % 2) * 0.5;  // alternate rings staggered by half a step
        for (int j = 0; j < n; ++j) {
            const double a = kTwoPi * (j + offset) / n;
            out.push_back({r * std::cos(a), r * std::sin(a)});
        }
    }
    return out;
}

// Covers the rates slower than vmin: the origin plus rings at vmin·i/rings for i below rings, so
// no ring reaches vmin. For example, vmin 1 and step 0.4 give radii 1/3 and 2/3 with 6 and 11
// points. stacked_peaks places these rates ahead of plan.rates.
std::vector<Vec2> still_rate_grid(double vmin, double step) {
    std::vector<Vec2> out{{0.0, 0.0}};
    if (!(step > 0.0) || !(vmin > 0.0)) return out;
    const int rings = static_cast<int>(std::ceil(vmin / step - 1e-9));
    for (int i = 1; i < rings; ++i) {
        const double r = vmin * i / rings;
        const int n = std::max(1, static_cast<int>(std::ceil(kTwoPi * r / step - 1e-9)));
        for (int j = 0; j < n; ++j) out.push_back({r * std::cos(kTwoPi * j / n), r * std::sin(kTwoPi * j / n)});
    }
    return out;
}

namespace {

// Mean of the two pixel scales. FWHM and rate conversions divide by it, for example seeing / scale
// gives pixels.
double frame_scale(const Frame& f) { return 0.5 * (pixel_scale_x(f.plate) + pixel_scale_y(f.plate)); }

// Affine map from the pixels of plate `from` to the pixels of plate `to` through the sky,
// fitted on a 5 x 5 grid over a width x height image. False when the plates do not overlap.
bool fit_registration(const PlateSolution& from, const PlateSolution& to, int width, int height,
                      AffineTransform& out) {
    // Samples a 5 x 5 grid over the image. Points that do not map onto the target plate are
    // dropped, and the affine fit has rows [1, x, y].
    std::vector<double> a, bx, by;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) {
            const double x = (width - 1) * i / 4.0, y = (height - 1) * j / 4.0;
            const SkyCoord sky = pixel_to_sky(from, x, y);
            const PixelCoord p = sky_to_pixel(to, sky.ra, sky.dec);
            if (!p.ok || !std::isfinite(p.x) || !std::isfinite(p.y)) continue;
            a.insert(a.end(), {1.0, x, y});
            bx.push_back(p.x);
            by.push_back(p.y);
        }
    std::vector<double> cx, cy;
    // At least 6 of the 25 points must survive, so each 3-coefficient fit is overdetermined.
    if (bx.size() < 6 || !solve_least_squares(a, bx.size(), 3, bx, cx) ||
        !solve_least_squares(a, by.size(), 3, by, cy))
        return false;
    out = {cx[0], cx[1], cx[2], cy[0], cy[1], cy[2]};
    return true;
}

// The frame's FWHM (px) and PSF: the PSF of its reference stars, else its seeing.
bool frame_psf(const Frame& f, const DetectionParams& params, StackFrame& sf) {
    // Without a measured PSF, the frame falls back on its seeing, converted to pixels, as a round
    // PSF with an aperture ratio of 1.
    const FramePsf psf = estimate_frame_psf(f, params.saturation, params.aperture_radius);
    if (psf.ok) {
        sf.shape = psf.shape;
        sf.aperture_ratio = psf.aperture_ratio;
        sf.fwhm = 0.5 * (psf.shape.sigma_x + psf.shape.sigma_y) * kFwhmPerSigma;
    } else {
        sf.fwhm = f.seeing / frame_scale(f);
        sf.shape.sigma_x = sf.shape.sigma_y = sf.fwhm / kFwhmPerSigma;
        sf.aperture_ratio = 1.0;
    }
    // A FWHM outside 0.5 to 100 px rejects the frame.
    return std::isfinite(sf.fwhm) && sf.fwhm > 0.5 && sf.fwhm < 100.0;
}

bool same_geometry(const Frame& a, const Frame& b) {
    return a.width == b.width && a.height == b.height && std::fabs(frame_scale(a) / frame_scale(b) - 1.0) <= 0.02;
}

}  // namespace

// Frames are filtered, sorted by time, and kept only when they share the most common geometry,
// have a usable PSF and can be registered. s.sf ends up ordered by time, so entry 0 is the
// earliest frame and the reference, and every t counts minutes from it.
bool select_frames(Search& s) {
    std::vector<size_t> eligible;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const Frame& f = s.frames[i];
        if (!f.solved || f.stacked) continue;
        const char* why = nullptr;
        if (!std::isfinite(f.jd)) why = "no valid observation time";
        else if (!(frame_scale(f) > 0.0) || !std::isfinite(frame_scale(f)) || !std::isfinite(f.plate.ra0) ||
                 !std::isfinite(f.plate.dec0))
            why = "unusable plate solution";
        else if (f.width < 16 || f.height < 16 ||
                 f.pixels.size() != static_cast<size_t>(f.width) * static_cast<size_t>(f.height))
            why = "image too small";
        if (why) {
            log_line(s.log, "stack: image %zu left out: %s", i + 1, why);
            continue;
        }
        eligible.push_back(i);
    }
    // Frames with equal times keep their input order.
    std::stable_sort(eligible.begin(), eligible.end(),
                     [&](size_t a, size_t b) { return s.frames[a].jd < s.frames[b].jd; });

    // The size and scale that most frames share (the earliest such frame on ties).
    size_t best = 0, best_count = 0;
    for (size_t c = 0; c < eligible.size(); ++c) {
        size_t count = 0;
        for (size_t o : eligible) count += same_geometry(s.frames[eligible[c]], s.frames[o]) ? 1 : 0;
        // The strict comparison keeps the earliest frame when counts tie.
        if (count > best_count) {
            best_count = count;
            best = c;
        }
    }
    for (size_t i : eligible) {
        const Frame& f = s.frames[i];
        if (!same_geometry(s.frames[eligible[best]], f)) {
            log_line(s.log, "stack: image %zu left out: size or pixel scale differs from image %zu", i + 1,
                     eligible[best] + 1);
            continue;
        }
        StackFrame sf;
        sf.frame = i;
        if (!frame_psf(f, s.set.params, sf)) {
            log_line(s.log, "stack: image %zu left out: no measurable FWHM", i + 1);
            continue;
        }
        s.sf.push_back(sf);
    }
    const size_t needed = static_cast<size_t>(std::max(3, s.set.min_frames));
    if (s.sf.size() < needed) {
        log_line(s.log, "stack: %zu usable image(s), at least %zu needed; search skipped", s.sf.size(), needed);
        return false;
    }
    const Frame& ref = s.frame_of(0);
    // k advances only when the frame is kept, since erase shifts the next frame into slot k. The
    // reference itself gets identity maps.
    for (size_t k = 0; k < s.sf.size();) {
        StackFrame& sf = s.sf[k];
        const Frame& f = s.frame_of(k);
        // Converts days to minutes.
        sf.t = (f.jd - ref.jd) * 1440.0;
        if (k == 0) {
            sf.to_frame = sf.to_ref = AffineTransform{};
        } else if (!fit_registration(ref.plate, f.plate, ref.width, ref.height, sf.to_frame) ||
                   !fit_registration(f.plate, ref.plate, f.width, f.height, sf.to_ref)) {
            log_line(s.log, "stack: image %zu left out: it does not overlap image %zu", sf.frame + 1, s.sf[0].frame + 1);
            s.sf.erase(s.sf.begin() + static_cast<std::ptrdiff_t>(k));
            continue;
        }
        ++k;
    }
    if (s.sf.size() < needed) {
        log_line(s.log, "stack: %zu usable image(s), at least %zu needed; search skipped", s.sf.size(), needed);
        return false;
    }
    // The last frame is the latest, so its t is the span; make_plan divides by it.
    if (!(s.sf.back().t > 1e-3)) {
        log_line(s.log, "stack: the images span no time; search skipped");
        return false;
    }
    return true;
}

bool make_plan(Search& s) {
    Plan& p = s.plan;
    const Frame& ref = s.frame_of(0);
    p.scale = frame_scale(ref);
    p.span = s.sf.back().t;
    p.width = ref.width;
    p.height = ref.height;
    p.fmax = 0.0;
    for (const StackFrame& f : s.sf) p.fmax = std::max(p.fmax, f.fwhm);
    // The slowest rate must carry a mover 1.5 FWHM over the span. For example, fmax 3 px, scale
    // 1.5"/px and a span of 60 min give 0.1125"/min.
    p.lowest = std::max(1.5 * p.fmax * p.scale / p.span, s.set.min_rate);
    // Faster than the image diagonal per span, a mover is on too few frames to stack.
    const double fastest = std::hypot(p.width, p.height) * p.scale / p.span;
    p.highest = std::min(s.set.max_rate, fastest);
    if (!(p.highest > p.lowest)) {
        log_line(s.log, "stack: no rate to search (%.3g to %.3g\"/min); search skipped", p.lowest, p.highest);
        return false;
    }
    p.vmin = p.lowest / p.scale;
    p.vmax = p.highest / p.scale;
    const double pixels = static_cast<double>(p.width) * p.height;
    // The starting step moves the track by √2·fmax pixels over the whole span.
    const BudgetChoice c = fit_budget(p.vmin, p.vmax, std::sqrt(2.0) * p.fmax / p.span, pixels, s.sf.size(),
                                      s.set.budget);
    p.step = c.step;
    p.bin = c.bin;
    p.cost = c.cost;
    // Memory of the stacking images and of the two planes of the stacked image.
    for (;; ++p.bin) {
        p.wb = (p.width + p.bin - 1) / p.bin;
        p.hb = (p.height + p.bin - 1) / p.bin;
        // The margin holds the largest shift over the span in binned pixels, capped near half the
        // larger binned side.
        p.margin = static_cast<int>(std::min(std::ceil(p.span * p.vmax / p.bin) + 2.0,
                                             std::max(p.wb, p.hb) / 2.0 + 2.0));
        const double stacked = (p.wb + 2.0 * p.margin) * (p.hb + 2.0 * p.margin);
        // Counts 4 bytes per binned pixel of each frame, plus 8 bytes per stacked pixel for its
        // two planes.
        const double bytes = 4.0 * p.wb * p.hb * static_cast<double>(s.sf.size()) + 8.0 * stacked;
        if (bytes <= kMaxImageBytes) break;
        if (p.bin == 4) {
            log_line(s.log, "stack: %zu images of %dx%d px need %.0f MB even binned by 4; search skipped",
                     s.sf.size(), p.width, p.height, bytes / 1048576.0);
            return false;
        }
        // Rescales the cost to the next, coarser binning.
        p.cost *= (p.bin * p.bin) / static_cast<double>((p.bin + 1) * (p.bin + 1));
    }
    p.rates = rate_grid(p.vmin, p.vmax, p.step);
    p.still_rates = still_rate_grid(p.vmin, p.step);
    // An empty grid ends the search as failed.
    return !p.rates.empty();
}

}  // namespace orvane::stack
