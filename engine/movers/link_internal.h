// Working state of one linking run, shared by the linker's files.
//
// Geometry is done on one tangent plane (standard coordinates xi, eta in arcsec about the
// first eligible frame's tangent point) and times in minutes since that frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "movers/track_probe.h"
#include "session/run_log.h"
#include "session/session.h"

namespace orvane::link {

// Settings of the linker, read once per run.
struct LinkSettings {
    double motion_sigma = 5.0;  // at least 1
    bool stat_blend = true;
    double min_rate = 0.0;      // arcsec/min
    double max_rate = 100.0;    // arcsec/min
    double false_alarm = 0.05;
    bool extended = true;
    bool mag_e = false;
    bool trail_e = true;
    bool trail_debug = false;
    TrackProbe probe;  // link_probe
    double gain = 1.0;
    double saturation = 60000.0;
    double aperture_radius = 4.0;
};

LinkSettings read_link_settings(const Settings& settings);

// Spatial hash of points of a plane (the tangent plane, or an image) in square cells; a
// lookup visits the 3 x 3 cells around a position, so every point within one cell size of
// it is seen. Points are added, then build() lays the cells out in one flat table (open
// addressing) for the lookups.
class SkyHash {
public:
    explicit SkyHash(double cell = 1.0) : cell_(cell) {}
    void add(double xi, double eta, int32_t id);
    void build();
    template <class F>
    void visit(double xi, double eta, F&& f) const {
        int64_t cx, cy;
        if (slots_.empty() || !cell_of(xi, eta, cx, cy)) return;
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dx = -1; dx <= 1; ++dx) {
                const Slot* s = find(key(cx + dx, cy + dy));
                if (!s) continue;
                for (uint32_t k = s->begin; k < s->end; ++k) f(ids_[k]);
            }
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t begin = 0, end = 0;  // ids_[begin, end); end == 0: empty slot
    };
    bool cell_of(double xi, double eta, int64_t& cx, int64_t& cy) const;
    static uint64_t key(int64_t cx, int64_t cy) {
        return static_cast<uint64_t>(static_cast<uint32_t>(cy)) ^ (static_cast<uint64_t>(cx) << 32);
    }
    static uint64_t mix(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return k;
    }
    const Slot* find(uint64_t k) const {
        for (uint64_t i = mix(k) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.end == 0) return nullptr;
            if (s.key == k) return &s;
        }
    }
    double cell_ = 1.0;
    std::vector<std::pair<uint64_t, int32_t>> pending_;
    std::vector<int32_t> ids_;
    std::vector<Slot> slots_;
    uint64_t mask_ = 0;
};

// Working arrays of one eligible frame, parallel to its detection list.
struct FrameData {
    size_t frame = 0;     // index in the session's frames
    double t = 0.0;       // minutes since the first eligible frame
    double scale = 0.0;   // mean plate scale, arcsec/px
    double area = 1.0;    // square arcsec, at least 1
    int32_t free_count = 0;
    double sigma_lo = 0.0, sigma_hi = 0.0;  // smallest and largest position sigma of the free
    std::vector<double> xi, eta, mag, mag_err, sigma;
    std::vector<char> fixed, used;
    std::vector<int32_t> free_list;  // non-fixed detections, ascending
    SkyHash grid;                    // non-fixed detections, cells of the linking tolerance
};

// One hypothesis: its picks and the straight line fitted through them.
struct Track {
    std::vector<int32_t> picks;  // per eligible frame: detection index or -1
    int nf = 0;
    double rms = 1e30;
    double xi0 = 0.0, eta0 = 0.0;  // fitted position at t = 0, arcsec
    double vxi = 0.0, veta = 0.0;  // fitted motion, arcsec/min
};

// Aperture fluxes of the stationary test: at a pick's position carried to another frame
// (flux_j, err_j) and at the pick on its own frame (flux_i).
struct PhotometryPair {
    double flux_j = kNaN, err_j = kNaN, flux_i = kNaN;
    bool ok = false;
};

struct LinkRun {
    std::vector<Frame>& frames;
    const RefCatalog& stars;
    LinkSettings set;
    std::vector<std::string>& log;
    std::vector<FrameData> fd;  // eligible frames in time order
    double ra0 = 0.0, dec0 = 0.0;
    double jd0 = 0.0;
    double largest_plate_rms = 0.0;
    double tolerance = 1.5;
    std::vector<int32_t> probe_pick;  // per eligible frame: probe detection or -1
    long e_tests = 0, stationary_tests = 0;
    std::unordered_map<uint64_t, int32_t> mag_counts;                  // C(k, m) memo
    std::unordered_map<uint64_t, PhotometryPair> stationary_memo;

    LinkRun(std::vector<Frame>& f, const RefCatalog& s, const Settings& settings,
            std::vector<std::string>& l)
        : frames(f), stars(s), set(read_link_settings(settings)), log(l) {}

    const Frame& frame_of(size_t k) const { return frames[fd[k].frame]; }
    Frame& frame_of(size_t k) { return frames[fd[k].frame]; }
};

// One position of a source on the tangent plane at a time (minutes), with its sigma (arcsec).
struct MotionPoint {
    double t, xi, eta, sigma;
};

// Least-squares straight line xi = xi0 + vxi t, eta = eta0 + veta t through two or more
// points, with the scatter about it (rms of the 2-D residuals over n - 2 degrees of
// freedom; 0 for two points) and the significance threshold of its speed: motion_sigma x
// max(rms, root mean square sigma) / tau, tau the root of the summed squared time
// deviations (infinite when all times are equal). ok is false when the fit fails.
struct MotionFit {
    bool ok = false;
    double xi0 = 0.0, eta0 = 0.0, vxi = 0.0, veta = 0.0;
    double rms = kNaN;
    double threshold = kNaN;  // arcsec/min
    double speed() const { return std::hypot(vxi, veta); }
    bool significant() const { return ok && speed() >= threshold; }
};
MotionFit fit_motion(const std::vector<MotionPoint>& points, double motion_sigma);

// Whether two magnitudes agree within `allowance`; an unknown magnitude agrees with any.
inline bool magnitudes_agree(double a, double b, double allowance) {
    if (!std::isfinite(a) || !std::isfinite(b)) return true;
    return std::fabs(a - b) < allowance;
}

// Whether a detection of magnitude m2 (error e2) can be a source of magnitude m (error e) seen
// again: within 3 x their combined error + 1 mag, the other's error counting at most as much
// as the source's own (a far fainter, far less certain detection is not the source again).
inline bool seen_again(double m, double e, double m2, double e2) {
    return magnitudes_agree(m, m2, 3.0 * std::hypot(e, std::min(e2, e)) + 1.0);
}

// Setup: eligible frames, deblending, working arrays and the stationary flags. False when
// fewer than three frames can be linked. Frames and detections left out for bad values
// are logged.
bool prepare(LinkRun& run);

// The probe positions and their lines (link_probe).
void probe_frames(LinkRun& run);

// Probe lines of one hypothesis (anchor frames i, j in eligible order).
bool probed(const LinkRun& run, size_t i, size_t j, int32_t a, int32_t b);
void probe_rejected(LinkRun& run, size_t i, size_t j, const char* reason, double v1, double v2);
void probe_accepted(LinkRun& run, size_t i, size_t j, const Track& track, double e);
// Picks, probe picks and the distance of each probe pick from the prediction (xi, eta).
void probe_verification(LinkRun& run, const std::vector<int32_t>& picks,
                        const std::vector<double>& pred_xi, const std::vector<double>& pred_eta);

// Hypothesis loop over all anchor pairs; returns the accepted tracks as movers.
std::vector<Mover> link_tracks(LinkRun& run);

// Expected number of chance alignments for anchors a (frame i), b (frame j) and the track.
double chance_alignments(LinkRun& run, size_t i, size_t j, int32_t a, int32_t b, const Track& track,
                         size_t pairs);

// A floor under chance_alignments() for every hypothesis anchored on a (frame i) with its
// second anchor on frame j: when it exceeds the false-alarm level, no such hypothesis can
// pass and the anchor need not be tried.
double chance_alignments_floor(LinkRun& run, size_t i, size_t j, int32_t a, size_t pairs);

// True when the track's detections are better explained by a stationary source.
bool stationary_source(LinkRun& run, const Track& track);

}  // namespace orvane::link
