// The shift-and-stack search: set-up, the stacked search and its control on permuted
// frame times, the threshold, the confirmation of the candidates and of two-detection
// tracks, and the lines of the run log.
#include "movers/stack_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "movers/stack_internal.h"
#include "session/constants.h"
#include "session/run_log.h"

namespace orvane {

namespace stack {

namespace {

// Rate (arcsec/min) and position angle (degrees) of a reference-grid motion at p.
void sky_motion(const Search& s, Vec2 p, Vec2 v, double& rate, double& pa) {
    const Jacobian j = local_jacobian(s.frame_of(0).plate, p.x, p.y);
    const double vxi = j.dxi_dx * v.x + j.dxi_dy * v.y, veta = j.deta_dx * v.x + j.deta_dy * v.y;
    rate = std::hypot(vxi, veta);
    pa = std::fmod(std::atan2(vxi, veta) * kRadToDeg + 360.0, 360.0);
}

// The probe line: per frame, the probe's position, the S/N there, the largest S/N around
// it and the frame's stacking weight.
void probe_line(const Search& s) {
    const StackSettings& set = s.set;
    std::string text = "stack probe:";
    char buf[128];
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const Frame& f = s.frame_of(k);
        const SkyCoord at = set.probe.at(f.jd);
        const PixelCoord px = sky_to_pixel(f.plate, at.ra, at.dec);
        const Vec2 p{s.sf[k].to_ref.apply_u(px.x, px.y), s.sf[k].to_ref.apply_v(px.x, px.y)};
        double around = kNaN;
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                const double v = snr_at(s, k, {p.x + dx * s.plan.bin, p.y + dy * s.plan.bin});
                if (!(around >= v)) around = v;
            }
        std::snprintf(buf, sizeof buf, " [t=%.1f (%.0f,%.0f) u=%.1f max7=%.1f a=%.2g]", s.sf[k].t, px.x, px.y,
                      px.ok ? snr_at(s, k, p) : kNaN, px.ok ? around : kNaN, s.sf[k].weight);
        text += buf;
    }
    log_line(s.log, "%s", text.c_str());
}

void debug_lines(const Search& s) {
    const Plan& p = s.plan;
    const double mb = (4.0 * p.wb * p.hb * s.sf.size() + 8.0 * (p.wb + 2.0 * p.margin) * (p.hb + 2.0 * p.margin)) / 1048576.0;
    log_line(s.log, "stack dbg plan: reference image %zu, %dx%d px, FWHM max %.2f px, binning %d, margin %d, %zu rates and %zu slower, cost %.3g, %.0f MB",
             s.sf[0].frame + 1, p.width, p.height, p.fmax, p.bin, p.margin, p.rates.size(), p.still_rates.size(), p.cost, mb);
    for (const StackFrame& f : s.sf)
        log_line(s.log, "stack dbg image %zu: t %.1f min, FWHM %.2f px, noise %.1f ADU, weight %.2f, masked %.1f%%, %zu free",
                 f.frame + 1, f.t, f.fwhm, f.noise, f.weight, 100.0 * f.masked_fraction, f.free.size());
}

// The plain co-add of the stacking images (the stack at rate 0), binned grid, as an S/N
// over the frames that hold data at each pixel. Where some frames give nothing (the edge of
// a dithered frame, or a source masked on the frames where it was detected and left on the
// others) the co-add in units of all the frames would understate a stationary source
// there against the partial stacks around it, which gather its light on the same frames
// plus whatever the other frames hold along their path.
std::vector<float> still_stack(const Search& s) {
    std::vector<float> out(s.sf[0].snr.size(), 0.0f);
    std::vector<float> data(out.size(), 0.0f);  // sum of the squared factors of the frames with data
    for (const StackFrame& f : s.sf) {
        const auto f2 = static_cast<float>(f.factor * f.factor);
        for (size_t q = 0; q < out.size(); ++q) {
            out[q] += f.snr[q];
            data[q] += f.snr[q] != 0.0f ? f2 : 0.0f;
        }
    }
    for (size_t q = 0; q < out.size(); ++q) out[q] = data[q] > 0.0f ? out[q] / std::sqrt(data[q]) : 0.0f;
    return out;
}

// Whether a peak (frame times in `order`) is the partial stack of a stationary source: the
// plain co-add (an S/N over the frames with data there) reaches the peak's value within half
// a FWHM of one of the places the peak gathers. A source that moves stacks higher along its
// motion than at rate 0 (by 1.45 times at the slowest rate searched), a stationary one the
// other way round; without this test the partial stacks of faint stars at slow rates, offset
// from the stars, would be peaks, and in the control they would set the threshold. A mover
// lights each place on one frame only, so the co-add there stays near its single-frame S/N
// (at most that frame's, where no other frame has data), far below its stack.
bool stationary_residual(const Search& s, const std::vector<float>& still, const Peak& pk,
                         const std::vector<size_t>& order) {
    const Plan& p = s.plan;
    const Vec2 v = p.rates[static_cast<size_t>(pk.rate)];
    const int r = std::max(1, static_cast<int>(std::lround(0.5 * p.fmax / p.bin)));
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const double t = s.sf[order[k]].t;
        const long cx = std::lround(pk.x - p.margin + v.x * t / p.bin);
        const long cy = std::lround(pk.y - p.margin + v.y * t / p.bin);
        for (long y = std::max(0L, cy - r); y <= std::min<long>(p.hb - 1, cy + r); ++y)
            for (long x = std::max(0L, cx - r); x <= std::min<long>(p.wb - 1, cx + r); ++x)
                if (still[static_cast<size_t>(y) * p.wb + static_cast<size_t>(x)] >= pk.value) return true;
    }
    return false;
}

// The stacked search over the rate grid with the frame times in `order`: peaks and the
// number of resolution elements.
std::vector<Peak> stacked_peaks(const Search& s, const std::vector<float>& still, const std::vector<size_t>& order,
                                size_t keep, double* elements) {
    const Plan& p = s.plan;
    std::vector<const float*> images;
    std::vector<double> times;
    for (size_t k = 0; k < s.sf.size(); ++k) {
        images.push_back(s.sf[k].snr.data());
        times.push_back(s.sf[order[k]].t);
    }
    std::vector<Vec2> rates;
    for (const Vec2& v : p.still_rates) rates.push_back({v.x / p.bin, v.y / p.bin});
    for (const Vec2& v : p.rates) rates.push_back({v.x / p.bin, v.y / p.bin});
    std::vector<float> best;
    std::vector<int32_t> index;
    stack_best(images, times, rates, p.wb, p.hb, p.margin, best, index);
    const int ws = p.wb + 2 * p.margin, hs = p.hb + 2 * p.margin;
    if (elements) *elements = effective_elements(best, ws, hs, p.bin, p.fmax);
    const int half = static_cast<int>(std::lround(p.fmax / p.bin));
    std::vector<Peak> peaks = find_peaks(best, index, ws, hs, half, 3.5f, keep + 1000,
                                         static_cast<int32_t>(p.still_rates.size()));
    std::erase_if(peaks, [&](const Peak& pk) { return stationary_residual(s, still, pk, order); });
    if (peaks.size() > keep) peaks.resize(keep);
    return peaks;
}

// Whether the track of a control peak (frame times in `order`) passes within one FWHM of
// `track` on some frame.
bool touches(const Search& s, const Peak& pk, const std::vector<size_t>& order, const Line& track) {
    const Line c = peak_track(s.plan, pk);
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const Vec2 a = c.at(s.sf[order[k]].t), b = track.at(s.sf[k].t);
        if (std::hypot(a.x - b.x, a.y - b.y) < s.plan.fmax) return true;
    }
    return false;
}

// The peaks above `floor`: position, motion and the S/N of each image along the motion,
// with the frame times in `order`.
void debug_peaks(const Search& s, const char* what, const std::vector<Peak>& peaks, const std::vector<size_t>& order,
                 double floor) {
    const Plan& p = s.plan;
    for (const Peak& pk : peaks) {
        if (pk.value < floor) break;
        const Vec2 at{(pk.x - p.margin) * p.bin + 0.5 * (p.bin - 1), (pk.y - p.margin) * p.bin + 0.5 * (p.bin - 1)};
        const Vec2 v = p.rates[static_cast<size_t>(pk.rate)];
        double rate = 0.0, pa = 0.0;
        sky_motion(s, at, v, rate, pa);
        std::string values;
        char buf[32];
        for (size_t k = 0; k < s.sf.size(); ++k) {
            const double t = s.sf[order[k]].t;
            std::snprintf(buf, sizeof buf, " %.1f", snr_at(s, k, {at.x + v.x * t, at.y + v.y * t}));
            values += buf;
        }
        log_line(s.log, "stack dbg %s S=%.1f at (%.0f,%.0f) %.2f\"/min PA %.0f, S/N per image%s", what, pk.value, at.x,
                 at.y, rate, pa, values.c_str());
    }
}

}  // namespace

}  // namespace stack

void stack_search(std::vector<Frame>& frames, const RefCatalog& stars, const Settings& settings,
                  std::vector<Mover>& movers, std::vector<std::string>& log) {
    using namespace stack;
    const auto start = std::chrono::steady_clock::now();
    Search s(frames, stars, settings, log);
    if (!s.set.search && !s.set.pairs) return;
    if (!select_frames(s) || !make_plan(s)) return;
    prepare_images(s, movers);
    if (s.set.probe.set) probe_line(s);
    if (s.set.debug) debug_lines(s);
    const Plan& p = s.plan;
    std::vector<Mover> found;
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    if (!s.set.search) {
        pair_tracks(s, found);
        log_line(log, "stack: %zu frames, two-detection tracks only, %zu trilha(s), %.1f s", s.sf.size(), found.size(),
                 seconds());
        movers.insert(movers.end(), found.begin(), found.end());
        return;
    }

    std::vector<size_t> order(s.sf.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    double elements = 1.0;
    const std::vector<float> still = still_stack(s);
    const std::vector<Peak> peaks = stacked_peaks(s, still, order, 60, &elements);
    const std::vector<size_t> permuted = control_permutation(s.sf.size());
    const std::vector<Peak> control = stacked_peaks(s, still, permuted, 10, nullptr);
    const double trials = static_cast<double>(p.rates.size()) * elements;
    const double g = gaussian_threshold(s.set.far / trials);
    double c = control.empty() ? 0.0 : control.front().value;
    double threshold = std::max({g, c, s.set.min_snr});
    if (s.set.debug) {
        debug_peaks(s, "peak", peaks, order, 0.8 * threshold);
        debug_peaks(s, "control peak", control, permuted, 0.8 * threshold);
    }
    // A mover found here also stacks in the control on the frames that the permutation
    // leaves on its track: control peaks that touch a found track measure the mover, not the
    // noise, and give way to the next; the threshold falls and the search goes on below it.
    const size_t linked = s.tracks.size();
    std::vector<char> touched(control.size(), 0);
    for (size_t next = 0;;) {
        next = confirm_candidates(s, peaks, next, threshold, found);
        for (size_t i = 0; i < control.size(); ++i)
            for (size_t t = linked; t < s.tracks.size() && !touched[i]; ++t)
                touched[i] = touches(s, control[i], permuted, s.tracks[t]) ? 1 : 0;
        size_t i = 0;
        while (i < control.size() && touched[i]) ++i;
        const double c2 = i < control.size() ? control[i].value : control.empty() ? 0.0 : control.back().value;
        const double t2 = std::max({g, c2, s.set.min_snr});
        if (!(t2 < threshold)) break;
        c = c2;
        threshold = t2;
    }
    pair_tracks(s, found);
    log_line(log,
             "stack: %zu frames, %zu rates (%.2f\xE2\x80\x93%.2f\"/min, step %.3f\"/min, binning %d), N_eff %.2g, "
             "threshold %.2f (gauss %.2f, controle %.2f), %zu trilha(s), %.1f s",
             s.sf.size(), p.rates.size(), p.lowest, p.highest, p.step * p.scale, p.bin, trials, threshold, g, c,
             found.size(), seconds());
    movers.insert(movers.end(), found.begin(), found.end());
}

}  // namespace orvane
