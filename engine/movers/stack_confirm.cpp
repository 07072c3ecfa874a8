// Confirmation of the stacked candidates: the leave-one-out test over epochs, forced
// photometry on every frame, the stationary-source test and duplicates; and the movers
// made of the confirmed tracks (shared with the two-detection tracks).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "movers/model_fitter.h"
#include "movers/stack_internal.h"
#include "session/constants.h"
#include "session/run_log.h"

namespace orvane::stack {

bool fit_line(const std::vector<double>& t, const std::vector<Vec2>& p, const std::vector<double>& w, Line& out,
              double* slope_sigma) {
    double sw = 0.0, st = 0.0, sx = 0.0, sy = 0.0;
    for (size_t i = 0; i < t.size(); ++i) {
        sw += w[i];
        st += w[i] * t[i];
        sx += w[i] * p[i].x;
        sy += w[i] * p[i].y;
    }
    if (!(sw > 0.0)) return false;
    const double tm = st / sw, xm = sx / sw, ym = sy / sw;
    double stt = 0.0, stx = 0.0, sty = 0.0;
    for (size_t i = 0; i < t.size(); ++i) {
        const double dt = t[i] - tm;
        stt += w[i] * dt * dt;
        stx += w[i] * dt * (p[i].x - xm);
        sty += w[i] * dt * (p[i].y - ym);
    }
    if (!(stt > 1e-12)) return false;
    out.v = {stx / stt, sty / stt};
    out.p0 = {xm - out.v.x * tm, ym - out.v.y * tm};
    if (slope_sigma) *slope_sigma = 1.0 / std::sqrt(stt);
    return std::isfinite(out.p0.x + out.p0.y + out.v.x + out.v.y);
}

namespace {

// Sky level and noise around (cx, cy) from the annulus between radii r_in and r_out (px):
// the mean and standard deviation of the pixels within 3 sigma of the clipped median (a
// mean, not a median, whose steps of one ADU would bias faint fluxes), and the number of
// pixels used. False when fewer than 50 remain.
bool annulus_sky(const Frame& f, long cx, long cy, double r_in, double r_out, double& level, double& sigma,
                 size_t& count) {
    std::vector<double> ring;
    const long r = static_cast<long>(std::ceil(r_out));
    for (long j = std::max(0L, cy - r); j <= std::min<long>(f.height - 1, cy + r); ++j)
        for (long i = std::max(0L, cx - r); i <= std::min<long>(f.width - 1, cx + r); ++i) {
            const double d2 = static_cast<double>((i - cx) * (i - cx) + (j - cy) * (j - cy));
            if (d2 >= r_in * r_in && d2 <= r_out * r_out) ring.push_back(f.pixels[static_cast<size_t>(j) * f.width + i]);
        }
    const ClipResult clip = sigma_clip(ring, 3.0, 5);
    if (!(clip.sigma > 0.0) || !std::isfinite(clip.center)) return false;
    double sum = 0.0, sum2 = 0.0;
    count = 0;
    for (double v : ring)
        if (std::fabs(v - clip.center) <= 3.0 * clip.sigma) sum += v, sum2 += v * v, ++count;
    if (count < 50) return false;
    level = sum / static_cast<double>(count);
    sigma = std::sqrt(std::max(0.0, sum2 / static_cast<double>(count) - level * level) * count / (count - 1.0));
    return sigma > 0.0;
}

}  // namespace

// Forced photometry at (x, y) on frame k. The position, when free, comes from a fit of the
// frame's PSF with its own background over the window of half-size max(3, ceil(FWHM)). The
// flux is then the linear PSF fit at that position over the same window with the sky fixed
// at its level in an annulus of 2-4 FWHM: a background fitted within a window of a few FWHM
// takes up much of the source's light and leaves about 0.7 of the SNR an ideal fit reaches.
// Its variance: the sky noise over the window, the error of the annulus level, and the
// source's own photon noise.
Forced forced_photometry(const Search& s, size_t k, double x, double y, bool free_position) {
    Forced out;
    const Frame& f = s.frame_of(k);
    const StackFrame& sf = s.sf[k];
    const int h = std::max(3, static_cast<int>(std::ceil(sf.fwhm)));
    if (!(x >= h && y >= h && x <= f.width - 1 - h && y <= f.height - 1 - h)) return out;
    const long cx = std::lround(x), cy = std::lround(y);
    double level = 0.0, sigma = 0.0;
    size_t ring = 0;
    const double r_in = std::max(h + 2.0, 2.0 * sf.fwhm);
    if (!annulus_sky(f, cx, cy, r_in, r_in + 2.0 * sf.fwhm, level, sigma, ring)) return out;
    double fx = x, fy = y;
    if (free_position) {
        double sum = 0.0;
        for (long j = cy - h; j <= cy + h; ++j)
            for (long i = cx - h; i <= cx + h; ++i) sum += f.pixels[static_cast<size_t>(j) * f.width + i] - level;
        FitComponent c;
        c.x = x;
        c.y = y;
        c.position_free = true;
        // A start above zero: with no flux the position would have no gradient.
        c.flux = std::max(sum, 2.0 * sigma * std::sqrt(4.0 * kPi) * sf.shape.sigma_x);
        std::vector<FitComponent> comps{c};
        double background = level;
        if (!fit_model(f, x, y, h, sf.shape, sf.shape, comps, background, nullptr, 40, 0.0)) return out;
        fx = comps[0].x;
        fy = comps[0].y;
        if (!std::isfinite(fx) || !std::isfinite(fy)) return out;
    }
    const long gx = std::lround(fx), gy = std::lround(fy);
    if (!(gx >= h && gy >= h && gx <= f.width - 1 - h && gy <= f.height - 1 - h)) return out;
    PixelWindow win;
    win.x_lo = static_cast<double>(gx - h);
    win.y_lo = static_cast<double>(gy - h);
    win.nx = win.ny = 2 * h + 1;
    for (int j = 0; j < win.ny; ++j)
        for (int i = 0; i < win.nx; ++i) win.ix.push_back(i), win.iy.push_back(j);
    std::vector<double> t;
    window_profile(win, sf.shape, fx, fy, t);
    double st = 0.0, stt = 0.0, sd = 0.0;
    for (size_t q = 0; q < t.size(); ++q) {
        const size_t px = static_cast<size_t>(gy - h + win.iy[q]) * f.width + static_cast<size_t>(gx - h + win.ix[q]);
        st += t[q];
        stt += t[q] * t[q];
        sd += t[q] * (f.pixels[px] - level);
    }
    if (!(stt > 0.0)) return out;
    const double flux = sd / stt;
    double photons = 0.0;  // sum of t^2 x the source's own variance, ADU^2
    if (s.set.params.gain > 0.0)
        for (double v : t) photons += v * v * std::max(0.0, flux * v) / s.set.params.gain;
    const double var = (sigma * sigma * stt + photons) / (stt * stt) +
                       (st / stt) * (st / stt) * sigma * sigma / static_cast<double>(ring);
    out.x = fx;
    out.y = fy;
    out.flux = flux;
    out.err = std::sqrt(var);
    out.snr = flux / out.err;
    out.dist = std::hypot(fx - x, fy - y);
    out.noise = sigma;
    out.ok = std::isfinite(out.snr);
    return out;
}

bool masked_on_own_frame(const Search& s, size_t k, const Forced& f) {
    const AffineTransform& a = s.sf[k].to_ref;
    return f.ok && masked_at(s, k, {a.apply_u(f.x, f.y), a.apply_v(f.x, f.y)});
}

bool duplicate(const Search& s, const Line& track) {
    for (const Line& o : s.tracks) {
        bool near = true;
        for (const StackFrame& sf : s.sf) {
            const Vec2 a = track.at(sf.t), b = o.at(sf.t);
            if (!(std::hypot(a.x - b.x, a.y - b.y) < 2.0 * s.plan.fmax)) {
                near = false;
                break;
            }
        }
        if (near) return true;
    }
    return false;
}

Measurement make_measurement(Search& s, size_t k, const Forced& f, const std::string& remarks, int32_t& det) {
    const StackFrame& sf = s.sf[k];
    const Frame& fr = s.frame_of(k);
    const double scale = 0.5 * (pixel_scale_x(fr.plate) + pixel_scale_y(fr.plate));
    // A detection whose PSF fit was not accepted sits at its centroid: the forced fit is the
    // better measurement then.
    det = -1;
    double reach = std::max(1.0, 0.35 * sf.fwhm);
    for (int32_t d : sf.free) {
        const Detection& cand = fr.detections[static_cast<size_t>(d)];
        const double dist = std::hypot(cand.x - f.x, cand.y - f.y);
        if (cand.fitted && !s.used[sf.frame][static_cast<size_t>(d)] && dist < reach) {
            reach = dist;
            det = d;
        }
    }
    Measurement m;
    m.frame = static_cast<int32_t>(sf.frame);
    m.jd = fr.jd;
    if (det >= 0) {
        const Detection& d = fr.detections[static_cast<size_t>(det)];
        s.used[sf.frame][static_cast<size_t>(det)] = 1;
        m.x = d.x;
        m.y = d.y;
        m.flux = d.flux;
        m.peak_snr = d.peak_snr;
        m.snr = d.snr;
        m.fwhm = d.fwhm * scale;
        m.remarks = remarks;
    } else {
        m.x = f.x;
        m.y = f.y;
        m.flux = f.flux * sf.aperture_ratio;
        m.peak_snr = f.flux / (kTwoPi * sf.shape.sigma_x * sf.shape.sigma_y) / sf.noise;
        m.snr = f.snr;
        m.fwhm = sf.fwhm * scale;
        m.remarks = remarks + ", forced";
    }
    const SkyCoord sky = pixel_to_sky(fr.plate, m.x, m.y);
    m.ra = sky.ra;
    m.dec = sky.dec;
    m.mag = m.flux > 0.0 ? fr.plate.zero_point - 2.5 * std::log10(m.flux) : kNaN;
    return m;
}

Mover make_mover(Search& s, std::vector<Measurement> meas, const std::vector<int32_t>& dets,
                 const std::vector<size_t>& frames_k) {
    Mover m;
    m.detections.assign(s.frames.size(), -1);
    std::vector<double> t, w;
    std::vector<Vec2> sky;
    const PlateSolution& ref = s.frame_of(0).plate;
    for (size_t i = 0; i < meas.size(); ++i) {
        const StackFrame& sf = s.sf[frames_k[i]];
        if (dets[i] >= 0) m.detections[sf.frame] = dets[i];
        if (!on_near_side(meas[i].ra, meas[i].dec, ref.ra0, ref.dec0)) continue;
        const StandardCoord p = sky_to_standard(meas[i].ra, meas[i].dec, ref.ra0, ref.dec0);
        t.push_back(sf.t);
        sky.push_back({p.xi, p.eta});
        w.push_back(1.0);
    }
    Line motion;
    if (fit_line(t, sky, w, motion)) {
        m.rate = std::hypot(motion.v.x, motion.v.y);
        m.position_angle = std::fmod(std::atan2(motion.v.x, motion.v.y) * kRadToDeg + 360.0, 360.0);
    }
    m.measurements = std::move(meas);
    return m;
}

namespace {

// Leave-one-out over epochs: frames taken while the object moves less than 1.5 FWHM form
// one epoch. With fewer than three epochs (a slow object over a short run) each frame is
// its own group, so that slow movers are not lost; at least three groups are needed.
bool leave_one_out(const Search& s, const Line& track) {
    const double speed = std::max(1e-9, std::hypot(track.v.x, track.v.y));
    const double gap = 1.5 * s.plan.fmax / speed;
    std::vector<double> signal, variance;
    std::vector<int> epoch(s.sf.size(), 0);
    for (size_t k = 1; k < s.sf.size(); ++k) epoch[k] = epoch[k - 1] + (s.sf[k].t - s.sf[k - 1].t > gap ? 1 : 0);
    const bool by_epoch = epoch.back() >= 2;
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const Vec2 p = track.at(s.sf[k].t);
        if (!on_frame(s, k, p) || masked_at(s, k, p)) continue;
        const size_t g = by_epoch ? static_cast<size_t>(epoch[k]) : k;
        if (signal.size() <= g) signal.resize(g + 1, 0.0), variance.resize(g + 1, 0.0);
        const double w = s.sf[k].weight;
        signal[g] += w * std::min(s.set.clip, snr_at(s, k, p));
        variance[g] += w * w;
    }
    size_t groups = 0, strongest = 0;
    double top = -1e300;
    for (size_t g = 0; g < signal.size(); ++g) {
        if (!(variance[g] > 0.0)) continue;
        ++groups;
        const double z = signal[g] / std::sqrt(variance[g]);
        if (z > top) top = z, strongest = g;
    }
    if (groups < 3) return false;
    double sum = 0.0, var = 0.0;
    for (size_t g = 0; g < signal.size(); ++g)
        if (g != strongest) sum += signal[g], var += variance[g];
    return var > 0.0 && sum / std::sqrt(var) >= s.set.loo;
}

struct TrackMeasures {
    Line track;                 // refined when the positions are free
    std::vector<Forced> forced; // per frame of the search
    std::vector<char> counted;
    size_t count = 0;
};

std::vector<Forced> measure_along(const Search& s, const Line& track, bool free_position) {
    std::vector<Forced> out(s.sf.size());
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const Vec2 p = track.at(s.sf[k].t);
        const AffineTransform& a = s.sf[k].to_frame;
        out[k] = forced_photometry(s, k, a.apply_u(p.x, p.y), a.apply_v(p.x, p.y), free_position);
    }
    return out;
}

// Forced photometry along the track. With free positions, a first pass refines the track
// through the positions it measured (SNR >= 2 within one FWHM of the prediction) and a
// second pass measures along the refined track; a frame counts when its SNR reaches the
// frame limit, its position lies within 0.6 FWHM (at least 1 px) of the prediction and not
// on a masked pixel.
TrackMeasures measure_track(const Search& s, const Line& grid_track) {
    TrackMeasures m;
    m.track = grid_track;
    const bool free_position = !s.set.fixed_pos;
    m.forced = measure_along(s, m.track, free_position);
    if (free_position) {
        std::vector<double> t, w;
        std::vector<Vec2> p;
        for (size_t k = 0; k < s.sf.size(); ++k) {
            const Forced& f = m.forced[k];
            if (!f.ok || !(f.snr >= 2.0) || !(f.dist <= s.plan.fmax) || masked_on_own_frame(s, k, f)) continue;
            t.push_back(s.sf[k].t);
            p.push_back({s.sf[k].to_ref.apply_u(f.x, f.y), s.sf[k].to_ref.apply_v(f.x, f.y)});
            w.push_back(f.snr * f.snr);
        }
        // The stacked peak places the track within half a FWHM at every frame (the rate
        // step): a refined track that leaves that band follows noise bumps, not the object.
        Line refined;
        bool within = t.size() >= 3 && fit_line(t, p, w, refined);
        for (size_t k = 0; k < s.sf.size() && within; ++k) {
            const Vec2 a = refined.at(s.sf[k].t), b = grid_track.at(s.sf[k].t);
            within = std::hypot(a.x - b.x, a.y - b.y) <= 0.5 * s.plan.fmax * s.plan.bin;
        }
        if (within) {
            m.track = refined;
            m.forced = measure_along(s, m.track, true);
        }
    }
    const double limit = s.set.frame_snr + (free_position ? s.set.frame_snr_extra : 0.0);
    m.counted.assign(s.sf.size(), 0);
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const Forced& f = m.forced[k];
        const bool near = !free_position || f.dist <= std::max(1.0, 0.6 * s.sf[k].fwhm);
        m.counted[k] = f.ok && f.snr >= limit && near && !masked_on_own_frame(s, k, f) ? 1 : 0;
        m.count += m.counted[k];
    }
    return m;
}

enum class Stationary { No, Yes, Untested };

// Whether the measured positions are better explained by a stationary source: carried to
// the frames on which the track has moved at least `away` FWHM from them, they show a
// source there (combined S/N of 3 or more), or most of them fall where a source is masked.
// A position masked on at least two and at least half of the frames it is carried to lies
// on a source seen there (a star, a mover already found), fainter on its own frame: that
// measurement may hold the source's light and is set aside in `doubtful`; the candidate is
// stationary when half of its tested measurements are. A position masked on fewer frames
// tells nothing: a mask of one frame (a cosmic ray, a hot pixel, a source detected once)
// would otherwise reject every mover whose path it touches. Untested when the track never
// moves that far.
Stationary stationary_test(const Search& s, const TrackMeasures& m, double away, std::vector<char>& doubtful) {
    double sws = 0.0, sww = 0.0;
    size_t tested = 0, on_masks = 0;
    doubtful.assign(s.sf.size(), 0);
    for (size_t i = 0; i < s.sf.size(); ++i) {
        if (!m.counted[i]) continue;
        const Forced& f = m.forced[i];
        const Vec2 p{s.sf[i].to_ref.apply_u(f.x, f.y), s.sf[i].to_ref.apply_v(f.x, f.y)};
        double ws = 0.0, ww = 0.0;
        int frames = 0, masked = 0;
        for (size_t j = 0; j < s.sf.size(); ++j) {
            if (j == i) continue;
            const Vec2 c = m.track.at(s.sf[j].t);
            if (std::hypot(c.x - p.x, c.y - p.y) < away * std::max(s.sf[i].fwhm, s.sf[j].fwhm)) continue;
            ++frames;
            if (masked_at(s, j, p)) {
                ++masked;
                continue;
            }
            const double wj = s.sf[j].weight;
            ws += wj * (on_frame(s, j, p) ? snr_at(s, j, p) : 0.0);
            ww += wj * wj;
        }
        if (frames == 0) continue;
        ++tested;
        if (masked >= 2 && 2 * masked >= frames) {
            doubtful[i] = 1;
            ++on_masks;
            continue;
        }
        sws += ws;
        sww += ww;
    }
    if (tested == 0) return Stationary::Untested;
    if (2 * on_masks >= tested) return Stationary::Yes;
    return sww > 0.0 && sws / std::sqrt(sww) >= 3.0 ? Stationary::Yes : Stationary::No;
}

// A free position: not stationary by the test at 2.5 FWHM; a slow track that never moves
// that far is tested at 1.5 FWHM (the least motion the search looks for over the run), and
// one that does not move even that far cannot be told from a stationary source. The
// doubtful measurements of a free track no longer count.
bool position_free(const Search& s, TrackMeasures& m) {
    std::vector<char> doubtful;
    Stationary st = stationary_test(s, m, 2.5, doubtful);
    if (st == Stationary::Untested) st = stationary_test(s, m, 1.5, doubtful);
    if (st != Stationary::No) return false;
    for (size_t k = 0; k < doubtful.size(); ++k)
        if (doubtful[k] && m.counted[k]) m.counted[k] = 0, --m.count;
    return true;
}

void log_rejection(Search& s, double value, const char* why, const TrackMeasures* m) {
    if (!s.set.debug) return;
    if (!m) {
        log_line(s.log, "stack dbg reject S=%.1f: %s", value, why);
        return;
    }
    std::string text;
    char buf[96];
    std::snprintf(buf, sizeof buf, "stack dbg reject S=%.1f: %s (%zu measurements)", value, why, m->count);
    text = buf;
    if (std::string(why) == "too few forced measurements")
        for (size_t k = 0; k < s.sf.size(); ++k) {
            const Forced& f = m->forced[k];
            std::snprintf(buf, sizeof buf, " [q%zu ok %d snr %.2f \xCE\x94 %.2f px]", s.sf[k].frame + 1,
                          static_cast<int>(m->counted[k]), f.snr, f.dist);
            text += buf;
        }
    log_line(s.log, "%s", text.c_str());
}

}  // namespace

Line peak_track(const Plan& p, const Peak& pk) {
    Line track;
    track.p0 = {(pk.x - p.margin) * p.bin + 0.5 * (p.bin - 1), (pk.y - p.margin) * p.bin + 0.5 * (p.bin - 1)};
    track.v = p.rates[static_cast<size_t>(pk.rate)];
    return track;
}

size_t confirm_candidates(Search& s, const std::vector<Peak>& peaks, size_t first, double threshold,
                          std::vector<Mover>& out) {
    size_t next = first;
    for (; next < peaks.size() && peaks[next].value > threshold; ++next) {
        const Peak& pk = peaks[next];
        const Line track = peak_track(s.plan, pk);
        if (!leave_one_out(s, track)) {
            log_rejection(s, pk.value, "epochs/LOO", nullptr);
            continue;
        }
        TrackMeasures m = measure_track(s, track);
        const char* why = nullptr;
        const auto enough = [&] { return m.count >= static_cast<size_t>(s.set.min_frames); };
        if (!enough()) why = "too few forced measurements";
        else if (!position_free(s, m)) why = "position not free";
        else if (!enough()) why = "too few forced measurements";
        else if (duplicate(s, m.track)) why = "duplicate";
        if (why) {
            log_rejection(s, pk.value, why, &m);
            continue;
        }
        std::vector<Measurement> meas;
        std::vector<int32_t> dets;
        std::vector<size_t> ks;
        for (size_t k = 0; k < s.sf.size(); ++k) {
            if (!m.counted[k]) continue;
            int32_t d = -1;
            meas.push_back(make_measurement(s, k, m.forced[k], "synthetic tracking", d));
            dets.push_back(d);
            ks.push_back(k);
        }
        Mover mv = make_mover(s, std::move(meas), dets, ks);
        log_line(s.log, "stack: candidate SNR %.1f, %.2f\"/min PA %.0f\xC2\xB0, %zu forced measurements (SNR \xE2\x89\xA5 %.0f)",
                 pk.value, mv.rate, mv.position_angle, mv.measurements.size(), s.set.frame_snr);
        s.tracks.push_back(m.track);
        out.push_back(std::move(mv));
    }
    return next;
}

}  // namespace orvane::stack
