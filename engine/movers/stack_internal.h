// Working state of one shift-and-stack search, shared by its files.
//
// Geometry is done on the reference grid: the pixel coordinates of the reference frame
// (zero-based, pixel centres at whole numbers). Every other frame is registered onto it by
// an affine map fitted through the plate solutions. Times are minutes since the first frame
// of the search; motions are reference-grid pixels per minute. A stacking image is the
// reference grid binned by `bin`: binned pixel X covers grid columns X*bin ... X*bin+bin-1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "astrometry/plate.h"
#include "detect/detect.h"
#include "movers/psf_profile.h"
#include "movers/track_probe.h"
#include "session/session.h"

namespace orvane::stack {

struct Vec2 {
    double x = 0.0;
    double y = 0.0;
};

// Settings of the search, read once per run (defaults in read_stack_settings).
struct StackSettings {
    bool search = true;            // stack_search
    bool pairs = false;            // pair_tracks
    double clip = 6.0;             // stack_clip
    double min_rate = 0.0;         // arcsec/min: the larger of min_rate and stack_min_rate
    double max_rate = 1.0;         // arcsec/min: the smaller of max_rate and stack_max_rate
    double far = 0.01;             // stack_far
    double frame_snr = 3.0;        // stack_frame_snr
    double frame_snr_extra = 0.0;  // stack_frame_snr_extra: added to frame_snr for free positions
    int min_frames = 3;            // stack_min_frames, at least 2
    bool fixed_pos = false;        // stack_fixed_pos
    double budget = 4e9;           // stack_budget, pixel additions (clamped, see kMinBudget)
    double min_snr = 0.0;          // stack_min_snr
    double loo = 3.0;              // stack_loo
    bool debug = false;            // stack_debug
    TrackProbe probe;              // stack_probe
    DetectionParams params;        // background mesh, saturation, aperture radius, gain
};

// Bounds of the budget: below, the search would be too coarse to find anything; above, a
// run could take hours.
inline constexpr double kMinBudget = 1e8;
inline constexpr double kMaxBudget = 1e11;
// Largest memory for the stacking images of all frames together, bytes.
inline constexpr double kMaxImageBytes = 2.0 * 1024 * 1024 * 1024;

// Settings as read, and the lines for values that had to be clamped.
StackSettings read_stack_settings(const Settings& settings, std::vector<std::string>& log);

// One frame of the search.
struct StackFrame {
    size_t frame = 0;             // index in the session's frames
    double t = 0.0;               // minutes since the first frame of the search
    double fwhm = 0.0;            // px
    PsfShape shape;               // Gaussian PSF of the forced photometry
    double aperture_ratio = 1.0;  // aperture flux / PSF flux
    double noise = 1.0;           // median background noise, ADU
    double weight = 1.0;          // stacking weight (expected S/N of a source of fixed brightness)
    double factor = 1.0;          // weight / sqrt(sum of the squared weights of all frames)
    AffineTransform to_frame;     // reference grid -> this frame's pixels
    AffineTransform to_ref;       // this frame's pixels -> reference grid
    // S/N image on the binned reference grid: factor * min(clip, S/N); exactly 0 where the
    // frame has no data or the pixel is masked (stationary sources, saturation).
    std::vector<float> snr;
    std::vector<int32_t> free;    // free detections: not stationary, no star, no trail, no mover
    double masked_fraction = 0.0;
};

// The rate range, the rate grid and the stacking geometry.
struct Plan {
    double scale = 1.0;     // mean plate scale of the reference frame, arcsec/px
    double span = 0.0;      // T, minutes
    double fmax = 0.0;      // largest frame FWHM, px
    double lowest = 0.0;    // arcsec/min
    double highest = 0.0;
    double vmin = 0.0;      // px/min
    double vmax = 0.0;
    double step = 0.0;      // rate step, px/min
    int bin = 1;
    int width = 0, height = 0;  // reference frame, px
    int wb = 0, hb = 0;         // binned
    int margin = 0;             // binned px on each side of the stacked image
    std::vector<Vec2> rates;    // px/min on the reference grid
    // Slower motions (|v| < vmin, zero included), stacked as the competing explanation of a
    // source that does not move: a pixel whose best sum comes from one of them is no peak.
    std::vector<Vec2> still_rates;
    double cost = 0.0;          // pixel additions of the search by the budget rule
};

// Binning and rate step under the budget: the cost is the nominal number of rates,
// pi (vmax^2 - vmin^2) / step^2, times pixels times frames; binning by 2, 3 or 4 divides it
// by bin^2; past 4 the step grows by factors of 1.25 until the cost fits.
struct BudgetChoice {
    int bin = 1;
    double step = 0.0;
    double cost = 0.0;
};
BudgetChoice fit_budget(double vmin, double vmax, double step, double pixels, size_t frames, double budget);

// Rate vectors covering vmin <= |v| <= vmax with spacing about `step`: rings spaced at most
// `step` apart, each with points at most `step` apart along it.
std::vector<Vec2> rate_grid(double vmin, double vmax, double step);
// Rate vectors with |v| < vmin at the same spacing, zero first.
std::vector<Vec2> still_rate_grid(double vmin, double step);

// A straight track on the reference grid: position p0 at t = 0 and motion v.
struct Line {
    Vec2 p0, v;
    Vec2 at(double t) const { return {p0.x + v.x * t, p0.y + v.y * t}; }
};

struct Search {
    std::vector<Frame>& frames;
    const RefCatalog& stars;
    StackSettings set;
    std::vector<std::string>& log;
    std::vector<StackFrame> sf;  // frames of the search in time order; the first is the reference
    Plan plan;
    std::vector<std::vector<char>> used;  // per session frame and detection: serves a mover
    std::vector<std::vector<char>> still;  // per session frame and detection: stationary
    std::vector<Line> tracks;             // tracks already reported (linked and found here)

    Search(std::vector<Frame>& f, const RefCatalog& s, const Settings& settings, std::vector<std::string>& l)
        : frames(f), stars(s), set(read_stack_settings(settings, l)), log(l) {}

    const Frame& frame_of(size_t k) const { return frames[sf[k].frame]; }
};

// Frames of the search: solved, not stacked, with a time, a usable plate and a measurable
// FWHM, of the size and scale most frames share; sorted by time, registered on the
// reference grid. False (with a log line) when too few remain or they span no time.
bool select_frames(Search& s);

// Rate range, budget, binning and rate grid. False (with a log line) when nothing can be
// searched.
bool make_plan(Search& s);

// S/N images, stacking weights, free detections, the detections and tracks of `movers`.
void prepare_images(Search& s, const std::vector<Mover>& movers);

// S/N of frame k at reference-grid position p (bilinear, clipped, without the weight);
// 0 outside the frame's data.
double snr_at(const Search& s, size_t k, Vec2 p);
// True when p lies on frame k and its nearest stacking pixel is masked.
bool masked_at(const Search& s, size_t k, Vec2 p);
// Whether reference-grid position p lies on frame k, at least `border` px inside.
bool on_frame(const Search& s, size_t k, Vec2 p, double border = 0.0);

// ---- Stacking -----------------------------------------------------------------------

// Adds the images (wb x hb each) shifted by lround(rate * time) binned pixels, for every
// rate, into a stacked image of (wb + 2 margin) x (hb + 2 margin); each stacked pixel keeps
// its best sum and the index of that rate (the first one on ties). Returns the number of
// pixel additions (rates x images x wb x hb).
double stack_best(const std::vector<const float*>& images, const std::vector<double>& times,
                  const std::vector<Vec2>& rates, int wb, int hb, int margin, std::vector<float>& best,
                  std::vector<int32_t>& index);

struct Peak {
    int x = 0, y = 0;  // stacked pixel
    float value = 0.0f;
    int32_t rate = 0;
};

// Pixels whose value is at least `floor` and not below any value within `half` pixels, and
// whose rate index is at least `first` (the peak's rate is then counted from `first`),
// best first, at most `keep`.
std::vector<Peak> find_peaks(const std::vector<float>& best, const std::vector<int32_t>& index, int ws,
                             int hs, int half, float floor, size_t keep, int32_t first = 0);

// Resolution elements of the stacked image: 4 x (non-zero pixels on a 2-pixel grid) x bin^2
// / fmax^2, at least 1.
double effective_elements(const std::vector<float>& best, int ws, int hs, int bin, double fmax);

// The value g with erfc(g / sqrt 2) / 2 = p, by 100 bisection steps on [0, 40].
double gaussian_threshold(double p);

// A permutation of n time-sorted frames that moves every frame and keeps as few frames as
// possible on one straight line of (index, new index), so that no real motion stacks.
std::vector<size_t> control_permutation(size_t n);

// ---- Confirmation -----------------------------------------------------------------

// Forced photometry: a PSF fit (fixed shape, free or fixed position) at (x, y) on the frame.
struct Forced {
    bool ok = false;
    double x = kNaN, y = kNaN;  // fitted position, frame px
    double flux = kNaN;         // PSF flux, ADU
    double err = kNaN;
    double snr = kNaN;
    double dist = kNaN;         // fitted position from the prediction, px
    double noise = kNaN;        // residual rms, ADU
};
Forced forced_photometry(const Search& s, size_t k, double x, double y, bool free_position);

// Whether a forced measurement sits on a masked pixel of its own frame: its light is that of
// a star, a saturated or sharp pixel or a mover already found, not of the candidate; it
// does not count as a detection (carried to the other frames it would also make a moving
// candidate look stationary).
bool masked_on_own_frame(const Search& s, size_t k, const Forced& f);

// Stacked candidates from peaks[first] on, in decreasing value while above `threshold`:
// confirmed ones become movers. Returns the index of the first peak not examined.
size_t confirm_candidates(Search& s, const std::vector<Peak>& peaks, size_t first, double threshold,
                          std::vector<Mover>& out);

// The track of a peak of a search with the frame times of `order`, at time 0 (for the
// control search, the track of the permuted times is peak position + rate x permuted time).
Line peak_track(const Plan& p, const Peak& pk);

// Two-detection tracks confirmed by forced photometry on the other frames.
void pair_tracks(Search& s, std::vector<Mover>& out);

// Whether a track coincides (within 2 fmax at every frame time) with one already reported.
bool duplicate(const Search& s, const Line& track);

// A measurement of mover track on frame k: the free detection within reach of the forced
// position when there is one (marked used, its index returned in `det`), else the forced
// fit itself. `remarks` is the text of both kinds, ", forced" is added for the second.
Measurement make_measurement(Search& s, size_t k, const Forced& f, const std::string& remarks, int32_t& det);

// The mover of these measurements (time order), rate and angle from their straight-line fit.
Mover make_mover(Search& s, std::vector<Measurement> meas, const std::vector<int32_t>& dets,
                 const std::vector<size_t>& frames_k);

// Line through reference-grid positions at times t, weighted; false with fewer than two
// distinct times.
bool fit_line(const std::vector<double>& t, const std::vector<Vec2>& p, const std::vector<double>& w, Line& out,
              double* slope_sigma = nullptr);

}  // namespace orvane::stack
