// The linker's hypothesis loop: anchor pairs, predicted picks, the straight-line fit and
// the sequence of tests, and the movers made of the accepted tracks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "astrometry/plate.h"
#include "movers/link_internal.h"
#include "session/constants.h"

namespace orvane::link {

namespace {

// Outcome of one hypothesis test: a null reason means accepted, otherwise the reason and up to two
// values that go into the probe log.
struct Rejection {
    const char* reason = nullptr;  // nullptr: accepted
    double v1 = kNaN, v2 = kNaN;
};

Rejection reject(const char* reason, double v1 = kNaN, double v2 = kNaN) { return {reason, v1, v2}; }

// A hypothesis no better than the best one of its anchor: not tested further, not logged.
constexpr const char* kNotBetter = "not better";

// Searches for straight-line tracks over anchor pairs of frames. emit marks every pick of an
// accepted track as used, and pick, anchor_free and run skip used detections, so tracks accepted
// earlier take their detections away from later pairs and anchors.
class TrackSearch {
public:
    // Pairs keep at least one frame between the anchors (j >= i + 2). The stable sort puts the
    // widest spans first and keeps ascending i among equal spans, e.g. n = 5 gives (0,4), then
    // (0,3),(1,4), then (0,2),(1,3),(2,4). With fewer than 3 frames there are no pairs.
    explicit TrackSearch(LinkRun& run) : run_(run), n_(run.fd.size()) {
        for (size_t i = 0; i < n_; ++i)
            for (size_t j = i + 2; j < n_; ++j) pairs_.push_back({i, j});
        std::stable_sort(pairs_.begin(), pairs_.end(), [](const auto& p, const auto& q) {
            return p.second - p.first > q.second - q.first;
        });
        // One missed frame between the anchors is tolerated only when there are at least four
        // frames.
        misses_allowed_ = n_ >= 4 ? 1 : 0;
    }

    // For each pair and each free anchor a, every candidate b is tested against the best track so
    // far, and at most one mover per anchor is emitted.
    std::vector<Mover> run() {
        std::vector<Mover> movers;
        std::vector<int32_t> near;
        Track t;
        for (const auto& [i, j] : pairs_) {
            const FrameData& fi = run_.fd[i];
            const FrameData& fj = run_.fd[j];
            const double dt = fj.t - fi.t;
            // Written as a negation so that NaN times are skipped as well as non-increasing ones.
            if (!(dt > 0.0)) continue;
            // A second anchor lies within max_rate x dt of the first: when that reach is small
            // beside the field, a hash of frame j's free detections in cells of that size
            // narrows the loop (the order of the candidates does not change the result).
            const double reach = run_.set.max_rate * dt;
            // For example, an area of 10000 gives sqrt 100, so hashing is used for reaches of 0.01
            // up to just under 50.
            const bool hashed = reach >= 0.01 && reach < 0.5 * std::sqrt(fj.area);
            // Unhashed pairs still build an empty hash with a placeholder cell size of 1; it is
            // never visited.
            SkyHash reachable(hashed ? reach : 1.0);
            if (hashed)
                for (int32_t b : fj.free_list) reachable.add(fj.xi[static_cast<size_t>(b)], fj.eta[static_cast<size_t>(b)], b);
            reachable.build();
            for (size_t a = 0; a < fi.fixed.size(); ++a) {
                const auto ai = static_cast<int32_t>(a);
                if (!anchor_free(i, j, ai)) continue;
                const bool probe = probing(i, j, ai);
                // This only logs the fixed second anchor; the loop goes on.
                if (probe && fj.fixed[static_cast<size_t>(run_.probe_pick[j])])
                    probe_rejected(run_, i, j, "fixed 2nd anchor", kNaN, kNaN);
                // Where even the best conceivable track of this anchor would be a likely chance
                // alignment, none of its hypotheses can pass: the anchor is not tried (this
                // keeps fields crowded with free detections tractable).
                if (!probe && chance_alignments_floor(run_, i, j, ai, pairs_.size()) > run_.set.false_alarm)
                    continue;
                near.clear();
                // Probes iterate the full free list so that each of their candidates reaches the
                // logging.
                if (hashed && !probe) reachable.visit(fi.xi[a], fi.eta[a], [&](int32_t b) { near.push_back(b); });
                Track best;
                // nf 0 makes the first passing hypothesis better by the nf rule alone, so
                // best.picks is never read while it is empty.
                best.nf = 0;
                best.rms = 1e30;
                for (int32_t b : hashed && !probe ? near : fj.free_list) {
                    if (fj.used[static_cast<size_t>(b)]) {
                        if (probed(run_, i, j, ai, b)) probe_rejected(run_, i, j, "2nd anchor already used", kNaN, kNaN);
                        continue;
                    }
                    // test writes into t; because evaluate only accepts a track that beats best,
                    // best ends as the winner among all b.
                    const Rejection r = test(i, j, ai, b, dt, best, t);
                    if (r.reason == nullptr) best = t;
                }
                if (best.nf > 0) movers.push_back(emit(best));
            }
        }
        return movers;
    }

private:
    // Whether a is the probe pick of frame i and frame j has a probe pick.
    bool probing(size_t i, size_t j, int32_t a) const {
        return run_.probe_pick.size() == n_ && run_.probe_pick[i] == a && run_.probe_pick[j] >= 0;
    }

    // Whether detection a of frame i may anchor a hypothesis (probe lines for a probe pick).
    bool anchor_free(size_t i, size_t j, int32_t a) {
        const FrameData& fi = run_.fd[i];
        const bool probe = probing(i, j, a);
        if (fi.fixed[static_cast<size_t>(a)]) {
            if (probe) probe_rejected(run_, i, j, "fixed anchor", kNaN, kNaN);
            return false;
        }
        if (fi.used[static_cast<size_t>(a)]) {
            if (probe) probe_rejected(run_, i, j, "anchor already used", kNaN, kNaN);
            return false;
        }
        return true;
    }

    // Nearest free detection of frame k within the tolerance of (xi, eta), or -1.
    int32_t pick(size_t k, double xi, double eta) const {
        const FrameData& fk = run_.fd[k];
        int32_t best = -1;
        // Starts at tolerance squared. A detection exactly at the tolerance is still taken while
        // nothing has been found, and equal distances go to the lower index, so the result does
        // not depend on the grid's visit order.
        double best_d2 = run_.tolerance * run_.tolerance;
        fk.grid.visit(xi, eta, [&](int32_t d) {
            const auto u = static_cast<size_t>(d);
            if (fk.used[u]) return;
            const double ex = fk.xi[u] - xi, ey = fk.eta[u] - eta, d2 = ex * ex + ey * ey;
            if (d2 < best_d2 || (d2 == best_d2 && (best < 0 || d < best))) {
                best_d2 = d2;
                best = d;
            }
        });
        return best;
    }

    Rejection test(size_t i, size_t j, int32_t a, int32_t b, double dt, const Track& best, Track& t) {
        const bool probe = probed(run_, i, j, a, b);
        const Rejection r = evaluate(i, j, a, b, dt, best, t, probe);
        // kNotBetter is compared by pointer, so only this constant suppresses the log.
        if (probe && r.reason != nullptr && r.reason != kNotBetter) probe_rejected(run_, i, j, r.reason, r.v1, r.v2);
        return r;
    }

    Rejection evaluate(size_t i, size_t j, int32_t a, int32_t b, double dt, const Track& best,
                       Track& t, bool probe) {
        const LinkSettings& set = run_.set;
        const FrameData& fi = run_.fd[i];
        const FrameData& fj = run_.fd[j];
        const auto ua = static_cast<size_t>(a), ub = static_cast<size_t>(b);
        const double ms = set.motion_sigma;

        // 1. Motion between the anchors.
        const double vxi = (fj.xi[ub] - fi.xi[ua]) / dt, veta = (fj.eta[ub] - fi.eta[ua]) / dt;
        const double speed = std::sqrt(vxi * vxi + veta * veta);
        double extra = 0.0;
        if (set.extended) {
            const Frame& frame_i = run_.frame_of(i);
            const Frame& frame_j = run_.frame_of(j);
            const double wa = frame_i.detections[ua].fwhm * fi.scale;
            const double wb = frame_j.detections[ub].fwhm * fj.scale;
            // If either anchor looks extended (FWHM over 1.3 times the frame's seeing), the
            // anchors must be separated by at least half the wider FWHM.
            if (wa > 1.3 * frame_i.seeing || wb > 1.3 * frame_j.seeing) extra = 0.5 * std::fmax(wa, wb);
        }
        const double needed =
            std::fmax(std::sqrt(fi.sigma[ua] * fi.sigma[ua] + fj.sigma[ub] * fj.sigma[ub]) * ms, extra);
        // Example: sigmas 0.3 and 0.4 combine to 0.5, so with motion_sigma 3 the anchors must be
        // at least 1.5 apart. The negated test also rejects a NaN separation.
        if (speed < set.min_rate || speed > set.max_rate || !(speed * dt >= needed))
            return reject("motion unresolved/out of range", speed, speed * dt);

        // 2. Picks on the other frames; frames between the anchors first, as they decide.
        t.picks.assign(n_, -1);
        t.picks[i] = a;
        t.picks[j] = b;
        int misses = 0, nf = 2;
        std::vector<double>& pred_xi = pred_xi_;
        std::vector<double>& pred_eta = pred_eta_;
        pred_xi.assign(n_, kNaN);
        pred_eta.assign(n_, kNaN);
        // Predictions use the first anchor and the anchor-to-anchor velocity, not a fitted line.
        // Each pick found adds to nf.
        auto visit = [&](size_t k) {
            pred_xi[k] = fi.xi[ua] + vxi * (run_.fd[k].t - fi.t);
            pred_eta[k] = fi.eta[ua] + veta * (run_.fd[k].t - fi.t);
            t.picks[k] = pick(k, pred_xi[k], pred_eta[k]);
            if (t.picks[k] >= 0) ++nf;
            return t.picks[k] >= 0;
        };
        // Only frames between the anchors count as misses. A non-probe hypothesis stops at the
        // first miss beyond the allowance.
        for (size_t k = i + 1; k < j; ++k) {
            if (!visit(k)) ++misses;
            if (misses > misses_allowed_ && !probe) return reject("misses/frames within tolerance", misses, run_.tolerance);
        }
        // Frames outside the anchors are filled only if the inner frames passed (or when probing),
        // and a miss there is not counted.
        if (misses <= misses_allowed_ || probe)
            for (size_t k = 0; k < n_; ++k)
                if (k < i || k > j) visit(k);
        // At least three picks, anchors included, are needed for the fit below.
        if (misses > misses_allowed_ || nf < 3) {
            if (probe) probe_verification(run_, t.picks, pred_xi, pred_eta);
            return reject("misses/frames within tolerance", misses, run_.tolerance);
        }

        // 3. Straight-line fit and the significance of the motion.
        const MotionFit line = fit_line(t);
        if (!line.ok) return reject("motion not significant");
        if (!line.significant()) return reject("motion not significant", line.speed(), line.threshold);

        // 4. Brightness and scatter.
        double mlo = kNaN, mhi = kNaN, elo = 0.0, ehi = 0.0;
        for (size_t k = 0; k < n_; ++k) {
            if (t.picks[k] < 0) continue;
            const auto d = static_cast<size_t>(t.picks[k]);
            const double m = run_.fd[k].mag[d];
            if (!std::isfinite(m)) continue;
            // The NaN start makes the first finite magnitude set both ends; after that mlo tracks
            // the smallest magnitude and mhi the largest, each with its error.
            if (!(m >= mlo)) {
                mlo = m;
                elo = run_.fd[k].mag_err[d];
            }
            if (!(m <= mhi)) {
                mhi = m;
                ehi = run_.fd[k].mag_err[d];
            }
        }
        // Example: errors 0.1 and 0.1 give 3 * 0.141 + 1 ≈ 1.42 mag as the largest allowed spread.
        if (std::isfinite(mlo) && std::fabs(mlo - mhi) >= 3.0 * std::hypot(elo, ehi) + 1.0)
            return reject("inconsistent brightness (mlo, mhi)", mlo, mhi);
        // Example: a largest plate rms of 0.4 gives a limit of 1.0, and 0.8 gives 1.2. The negated
        // test also rejects a NaN rms.
        const double rms_limit = std::max(1.5 * run_.largest_plate_rms, 1.0);
        if (!(t.rms <= rms_limit)) return reject("rms", t.rms, rms_limit);

        // 5. Trails must run along the motion with the length it implies.
        double length = 0.0, expected = 0.0;
        if (!trails_agree(t, length, expected)) return reject("inconsistent trail", length, expected);

        // 6. Only a better hypothesis than the best so far goes on: chance alignments.
        const bool better = t.nf > best.nf || (t.nf == best.nf && t.rms < best.rms) ||
                            (t.nf == best.nf && t.rms == best.rms && b < best.picks[j]);
        if (!better) return reject(kNotBetter);
        ++run_.e_tests;
        const double e = chance_alignments(run_, i, j, a, b, t, pairs_.size());
        // A NaN E is rejected by the negated comparison.
        if (!(e <= set.false_alarm)) return reject("chance alignment E (E, α)", e, set.false_alarm);

        // 7. A stationary source explains the detections as well.
        ++run_.stationary_tests;
        // This test runs last: it does aperture photometry for each pick against every other
        // frame.
        if (stationary_source(run_, t)) return reject("stationary source", e, set.false_alarm);

        if (probe) probe_accepted(run_, i, j, t, e);
        // An empty reason means accepted.
        return {};
    }

    // The straight line through the picks; sets the track's line, nf and rms.
    MotionFit fit_line(Track& t) const {
        // Reuses a scratch buffer; it is mutable because fit_line is const.
        std::vector<MotionPoint>& points = points_;
        points.clear();
        for (size_t k = 0; k < n_; ++k) {
            if (t.picks[k] < 0) continue;
            const auto d = static_cast<size_t>(t.picks[k]);
            const FrameData& fk = run_.fd[k];
            points.push_back({fk.t, fk.xi[d], fk.eta[d], fk.sigma[d]});
        }
        t.nf = static_cast<int>(points.size());
        const MotionFit line = fit_motion(points, run_.set.motion_sigma);
        t.xi0 = line.xi0;
        t.eta0 = line.eta0;
        t.vxi = line.vxi;
        t.veta = line.veta;
        t.rms = line.rms;
        return line;
    }

    // Every trailed pick must have the length and direction that the fitted motion gives.
    bool trails_agree(const Track& t, double& length, double& expected) const {
        for (size_t k = 0; k < n_; ++k) {
            if (t.picks[k] < 0) continue;
            const Frame& f = run_.frame_of(k);
            const Detection& d = f.detections[static_cast<size_t>(t.picks[k])];
            if (!(d.trail_length > 0.0) || !(f.exposure > 0.0)) continue;
            const Jacobian jac = local_jacobian(f.plate, d.x, d.y);
            const double det = jac.dxi_dx * jac.deta_dy - jac.dxi_dy * jac.deta_dx;
            // Inverting the local Jacobian turns the fitted sky-plane velocity into a pixel
            // velocity at the detection.
            const double px = (jac.deta_dy * t.vxi - jac.dxi_dy * t.veta) / det;
            const double py = (-jac.deta_dx * t.vxi + jac.dxi_dx * t.veta) / det;
            length = d.trail_length;
            // Example: a pixel rate of (3, 4) is 5, and with an exposure of 120 the expected
            // length is 10; lengths from 5 to 15 pass, since max(0.5 * 10, 2) = 5.
            expected = std::hypot(px, py) * f.exposure / 60.0;
            // Trail angles have no sign, so the difference is folded modulo pi and then to the
            // range 0 to pi/2 (a difference of 170° counts as 10°).
            double turn = std::fmod(std::fabs(d.trail_angle - std::atan2(py, px)), kPi);
            turn = std::min(turn, kPi - turn);
            if (!(std::fabs(length - expected) <= std::max(0.5 * expected, 2.0)) || !(turn <= 20.0 * kDegToRad))
                return false;
        }
        return true;
    }

    Mover emit(const Track& t) {
        Mover m;
        // Sized by all frames, while fd holds the linked frames only; fd.frame maps from one to
        // the other.
        m.detections.assign(run_.frames.size(), -1);
        for (size_t k = 0; k < n_; ++k) {
            if (t.picks[k] < 0) continue;
            const auto d = static_cast<size_t>(t.picks[k]);
            FrameData& fd = run_.fd[k];
            // Marking the pick used takes it out of every later hypothesis.
            fd.used[d] = 1;
            const Frame& f = run_.frames[fd.frame];
            const Detection& det = f.detections[d];
            m.detections[fd.frame] = t.picks[k];
            Measurement meas;
            meas.frame = static_cast<int32_t>(fd.frame);
            meas.x = det.x;
            meas.y = det.y;
            const SkyCoord sky = pixel_to_sky(f.plate, det.x, det.y);
            meas.ra = sky.ra;
            meas.dec = sky.dec;
            meas.mag = det.flux > 0.0 ? f.plate.zero_point - 2.5 * std::log10(det.flux) : kNaN;
            meas.flux = det.flux;
            meas.peak_snr = det.peak_snr;
            meas.snr = det.snr;
            meas.fwhm = det.fwhm * fd.scale;
            meas.jd = f.jd;
            if (det.trail_length > 0.0) {
                meas.trail_length = det.trail_length;
                meas.trail_cos = std::cos(det.trail_angle);
                meas.trail_sin = std::sin(det.trail_angle);
            }
            m.measurements.push_back(std::move(meas));
        }
        m.rate = std::hypot(t.vxi, t.veta);
        // The angle runs from +eta toward +xi, wrapped into [0, 360); e.g. vxi = 1, veta = 0 gives
        // 90.
        m.position_angle = std::fmod(std::atan2(t.vxi, t.veta) * kRadToDeg + 360.0, 360.0);
        return m;
    }

    LinkRun& run_;
    size_t n_;
    // Anchor frame pairs, ordered widest span first.
    std::vector<std::pair<size_t, size_t>> pairs_;
    std::vector<double> pred_xi_, pred_eta_;  // predicted positions of the current hypothesis
    mutable std::vector<MotionPoint> points_;  // picks of the current hypothesis
    int misses_allowed_ = 0;
};

}  // namespace

// Fits xi and eta separately against t by least squares with columns [1, t]. tau works out to sqrt
// of the sum of (t - mean)², so the threshold is motion_sigma times the slope's standard error,
// using the larger of the residual rms and the rms of the point sigmas. Example: times 0, 1, 2
// give tau ≈ 1.414, and a sigma of 0.5 gives a threshold of about 0.354 * motion_sigma.
MotionFit fit_motion(const std::vector<MotionPoint>& points, double motion_sigma) {
    MotionFit out;
    const size_t n = points.size();
    // With fewer than two points the default-constructed fit is returned.
    if (n < 2) return out;
    std::vector<double> a, bxi, beta;
    double sum_t = 0.0, sum_t2 = 0.0, sum_s2 = 0.0;
    for (const MotionPoint& p : points) {
        a.push_back(1.0);
        a.push_back(p.t);
        bxi.push_back(p.xi);
        beta.push_back(p.eta);
        sum_t += p.t;
        sum_t2 += p.t * p.t;
        sum_s2 += p.sigma * p.sigma;
    }
    std::vector<double> cx, ce;
    if (!solve_least_squares(a, n, 2, bxi, cx) || !solve_least_squares(a, n, 2, beta, ce)) return out;
    out.xi0 = cx[0];
    out.vxi = cx[1];
    out.eta0 = ce[0];
    out.veta = ce[1];
    double ss = 0.0;
    for (const MotionPoint& p : points)
        ss += std::pow(p.xi - out.xi0 - out.vxi * p.t, 2) + std::pow(p.eta - out.eta0 - out.veta * p.t, 2);
    const double nd = static_cast<double>(n);
    // With n - 2 degrees of freedom, two points fit exactly and give an rms of 0.
    out.rms = n > 2 ? std::sqrt(ss / (nd - 2.0)) : 0.0;
    const double tau = std::sqrt(std::max(0.0, (nd * sum_t2 - sum_t * sum_t) / nd));
    out.threshold = tau > 0.0 ? std::max(out.rms, std::sqrt(sum_s2 / nd)) / tau * motion_sigma
                              : std::numeric_limits<double>::infinity();
    out.ok = std::isfinite(out.rms) && std::isfinite(out.speed());
    return out;
}

// Each call builds a fresh search over the run's current used flags.
std::vector<Mover> link_tracks(LinkRun& run) { return TrackSearch(run).run(); }

}  // namespace orvane::link
