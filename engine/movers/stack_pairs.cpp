// Two-detection tracks: a pair of free detections on two frames, too few for linking, is
// confirmed when forced photometry at the positions its motion predicts on the other frames
// finds the object there, and the pair is unlikely to be a chance alignment.
#include <algorithm>
#include <cmath>

#include "movers/stack_internal.h"
#include "session/run_log.h"

namespace orvane::stack {

namespace {

// At most this many detection pairs are tested per run: a field crowded with free
// detections must not make the search quadratic without bound.
constexpr long kMaxPairTests = 200000;

struct FreeDet {
    int32_t d = -1;
    Vec2 p;  // reference grid
    double mag = kNaN;
};

// Free detections of every frame of the search, sorted by column on the reference grid.
std::vector<std::vector<FreeDet>> free_detections(const Search& s) {
    std::vector<std::vector<FreeDet>> out(s.sf.size());
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const Frame& f = s.frame_of(k);
        for (int32_t d : s.sf[k].free) {
            const Detection& det = f.detections[static_cast<size_t>(d)];
            FreeDet fd;
            fd.d = d;
            fd.p = {s.sf[k].to_ref.apply_u(det.x, det.y), s.sf[k].to_ref.apply_v(det.x, det.y)};
            fd.mag = f.plate.zero_point - 2.5 * std::log10(det.flux);
            out[k].push_back(fd);
        }
        std::sort(out[k].begin(), out[k].end(), [](const FreeDet& a, const FreeDet& b) { return a.p.x < b.p.x; });
    }
    return out;
}

double distance(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

struct PairTest {
    std::vector<size_t> frames;  // frames of the forced photometry
    double snr = 0.0;            // combined forced S/N
    double snr_rest = 0.0;       // the same without the strongest frame
    double mag = kNaN;           // magnitude of the combined forced flux on the first frame's scale
};

// The frames on which the pair's motion predicts a position that is clear of both
// detections, well predicted, and on unmasked data of the frame.
std::vector<size_t> forced_frames(const Search& s, size_t i, size_t j, const Line& line, Vec2 a, Vec2 b) {
    const double fmax = s.plan.fmax, dt = s.sf[j].t - s.sf[i].t;
    const double e = std::max(0.1 * fmax, 0.15 / s.plan.scale);  // position error of one detection, px
    std::vector<size_t> out;
    for (size_t k = 0; k < s.sf.size(); ++k) {
        if (k == i || k == j) continue;
        const double tk = s.sf[k].t;
        const Vec2 q = line.at(tk);
        if (distance(q, a) < 1.5 * fmax || distance(q, b) < 1.5 * fmax) continue;
        if (e * std::max(std::fabs(tk - s.sf[i].t), std::fabs(tk - s.sf[j].t)) / dt > 0.35 * fmax) continue;
        if (!on_frame(s, k, q, s.sf[k].fwhm + 3.0) || masked_at(s, k, q)) continue;
        out.push_back(k);
    }
    return out;
}

// Forced photometry at fixed predicted positions (unbiased S/N), combined.
PairTest test_pair(const Search& s, const Line& line, std::vector<size_t> frames) {
    PairTest out;
    double sum = 0.0, var = 0.0, top = -1e300, top_flux = 0.0, top_var = 0.0, wsum = 0.0, wflux = 0.0;
    const double zp0 = s.frame_of(0).plate.zero_point;
    bool zero_points = std::isfinite(zp0);
    for (size_t k : frames) {
        const Vec2 q = line.at(s.sf[k].t);
        const AffineTransform& a = s.sf[k].to_frame;
        const Forced f = forced_photometry(s, k, a.apply_u(q.x, q.y), a.apply_v(q.x, q.y), false);
        if (!f.ok) continue;
        out.frames.push_back(k);
        sum += f.flux;
        var += f.err * f.err;
        if (f.snr > top) top = f.snr, top_flux = f.flux, top_var = f.err * f.err;
        const double zp = s.frame_of(k).plate.zero_point;
        zero_points = zero_points && std::isfinite(zp);
        const double scaled = f.flux * s.sf[k].aperture_ratio * std::pow(10.0, 0.4 * (zp0 - zp));
        const double w = 1.0 / (f.err * f.err);
        wsum += w;
        wflux += w * scaled;
    }
    if (!(var > 0.0)) return out;
    out.snr = sum / std::sqrt(var);
    out.snr_rest = var - top_var > 0.0 ? (sum - top_flux) / std::sqrt(var - top_var) : 0.0;
    if (zero_points && wflux > 0.0) out.mag = zp0 - 2.5 * std::log10(wflux / wsum);
    return out;
}

// The mover of a confirmed pair: the two detections and the forced measurements (free
// positions unless they are fixed) that reach the frame limit near their prediction.
Mover pair_mover(Search& s, size_t i, const FreeDet& a, size_t j, const FreeDet& b, const Line& line,
                 const std::vector<size_t>& frames) {
    std::vector<std::pair<size_t, Forced>> parts;
    for (auto [k, det] : {std::pair{i, a}, std::pair{j, b}}) {
        Forced f;
        const Detection& d = s.frame_of(k).detections[static_cast<size_t>(det.d)];
        f.x = d.x;
        f.y = d.y;
        parts.push_back({k, f});
    }
    const bool free_position = !s.set.fixed_pos;
    for (size_t k : frames) {
        const Vec2 q = line.at(s.sf[k].t);
        const AffineTransform& af = s.sf[k].to_frame;
        const Forced f = forced_photometry(s, k, af.apply_u(q.x, q.y), af.apply_v(q.x, q.y), free_position);
        const bool near = !free_position || f.dist <= std::max(1.0, 0.6 * s.sf[k].fwhm);
        if (f.ok && f.snr >= s.set.frame_snr && near && !masked_on_own_frame(s, k, f)) parts.push_back({k, f});
    }
    std::sort(parts.begin(), parts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Measurement> meas;
    std::vector<int32_t> dets;
    std::vector<size_t> ks;
    for (const auto& [k, f] : parts) {
        int32_t d = -1;
        meas.push_back(make_measurement(s, k, f, "forced phot", d));
        dets.push_back(d);
        ks.push_back(k);
    }
    return make_mover(s, std::move(meas), dets, ks);
}

}  // namespace

void pair_tracks(Search& s, std::vector<Mover>& out) {
    const Plan& p = s.plan;
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < s.sf.size(); ++i)
        for (size_t j = i + 1; j < s.sf.size(); ++j)
            if (p.vmax * (s.sf[j].t - s.sf[i].t) > 2.0 * p.fmax) pairs.push_back({i, j});
    if (pairs.empty()) return;
    const std::vector<std::vector<FreeDet>> free = free_detections(s);
    const double area = static_cast<double>(p.width) * p.height;
    long tested = 0;
    for (const auto& [i, j] : pairs) {
        const double dt = s.sf[j].t - s.sf[i].t;
        const double rlo = p.vmin * dt, rhi = p.vmax * dt;
        const auto& fi = free[i];
        const auto& fj = free[j];
        const double na = static_cast<double>(fi.size());
        const double nb = std::min(static_cast<double>(fj.size()), fj.size() / area * kPi * (rhi * rhi - rlo * rlo));
        std::vector<char>& used_i = s.used[s.sf[i].frame];
        std::vector<char>& used_j = s.used[s.sf[j].frame];
        for (const FreeDet& a : fi) {
            const auto lo = std::lower_bound(fj.begin(), fj.end(), a.p.x - rhi,
                                             [](const FreeDet& d, double x) { return d.p.x < x; });
            for (auto it = lo; it != fj.end() && it->p.x <= a.p.x + rhi; ++it) {
                if (used_i[static_cast<size_t>(a.d)]) break;
                const FreeDet& b = *it;
                const double dist = distance(a.p, b.p);
                if (used_j[static_cast<size_t>(b.d)] || dist < rlo || dist > rhi) continue;
                if (std::isfinite(a.mag) && std::isfinite(b.mag) && !(std::fabs(a.mag - b.mag) <= 1.5)) continue;
                if (++tested > kMaxPairTests) {
                    log_line(s.log, "stack: more than %ld detection pairs; two-detection tracks cut short", kMaxPairTests);
                    return;
                }
                Line line;
                line.v = {(b.p.x - a.p.x) / dt, (b.p.y - a.p.y) / dt};
                line.p0 = {a.p.x - line.v.x * s.sf[i].t, a.p.y - line.v.y * s.sf[i].t};
                std::vector<size_t> frames = forced_frames(s, i, j, line, a.p, b.p);
                if (frames.empty()) continue;
                // The S/N images first: pairs with nothing at the predictions are not fitted.
                double pre = 0.0, w2 = 0.0;
                for (size_t k : frames) {
                    pre += s.sf[k].weight * snr_at(s, k, line.at(s.sf[k].t));
                    w2 += s.sf[k].weight * s.sf[k].weight;
                }
                if (pre / std::sqrt(w2) < 1.5) continue;
                const PairTest t = test_pair(s, line, std::move(frames));
                if (t.frames.empty()) continue;
                const double chance = 0.5 * std::erfc(t.snr / std::sqrt(2.0));
                const double e = na * nb * chance * static_cast<double>(pairs.size());
                if (s.set.debug)
                    log_line(s.log, "stack dbg pair %zu-%zu: forced SNR %.1f, N_a %.0f N_b %.1f E %.2g",
                             s.sf[i].frame + 1, s.sf[j].frame + 1, t.snr, na, nb, e);
                const double pair_mag = std::isfinite(a.mag) && std::isfinite(b.mag) ? 0.5 * (a.mag + b.mag) : kNaN;
                const bool bright_ok = !std::isfinite(t.mag) || !std::isfinite(pair_mag) || std::fabs(t.mag - pair_mag) <= 1.5;
                if (!(t.snr >= 3.0) || !(e <= s.set.far) || (t.frames.size() >= 2 && t.snr_rest < 1.0) || !bright_ok ||
                    duplicate(s, line))
                    continue;
                Mover mv = pair_mover(s, i, a, j, b, line, t.frames);
                log_line(s.log, "2-detection track (frames %zu and %zu) confirmed: forced SNR %.1f, E %.2g, %zu measurements",
                         s.sf[i].frame + 1, s.sf[j].frame + 1, t.snr, e, mv.measurements.size());
                s.tracks.push_back(line);
                out.push_back(std::move(mv));
            }
        }
    }
}

}  // namespace orvane::stack
