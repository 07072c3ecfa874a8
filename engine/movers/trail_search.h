// The search for trails of fast movers on one frame: a bank of straight-line kernels run
// over the S/N image of the matched-filtered frame, candidates from the strongest line-like
// responses, a fit of each with the trailed-PSF model, tests against simpler explanations
// (point sources, a bright star's halo, a gap along the trail, a star on the trail), a
// capsule-shaped aperture, and the replacement of the detections along an accepted trail
// by one trail Detection.
//
// The search runs either at once after a frame's detection (the early search) or after all
// plates are solved (the late search, run_trail_stage), from the frame's DeferredTrailInput.
//
// Units: pixel coordinates (zero-based, pixel centres at integers), lengths in pixels,
// angles in radians (atan2 of the direction in pixel coordinates), fluxes in ADU, S/N values
// in units of the filtered image's noise, times in seconds of a steady clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "session/session.h"

namespace orvane {

// Where the time of one search went, and what it counted.
struct TrailTiming {
    double kernels_s = 0.0;        // kernel bank, its statistics and the response maps
    int32_t kernels = 0;
    double components_s = 0.0;     // candidate pixels, components, mask and explanation tests
    int32_t components = 0;
    int32_t candidates = 0;
    double fits_s = 0.0;
    int32_t fits = 0;              // fits started
    int32_t prescreen_rejected = 0;
    int32_t saturated = 0;         // candidates left out for a saturated pixel on their line
    int32_t unseen_ends = 0;       // trails left out: the fit cannot see both of their ends
                                   // (longer than its largest window, or running off the image)
    double replacement_s = 0.0;
    int32_t trails = 0;
    // Added by the late search's driver.
    double deferred_s = 0.0;
    int32_t masked = 0;
};

// A position where no candidate may lie (its centroid within `radius` px of (x, y)).
struct TrailMask {
    double x = 0.0, y = 0.0, radius = 0.0;
};

// S/N image of a matched-filtered frame: filtered / (max(noise, 1e-6) * noise_factor) at
// every pixel; a value that is not finite (a frame without any usable background box)
// counts as 0.
std::vector<float> trail_snr_image(const std::vector<float>& filtered, const std::vector<float>& noise,
                                   double noise_factor);

// The search over one frame. `snr` is trail_snr_image of its filtered image, `background`
// and `noise` its background planes (all width * height), sigma the matched-filter width.
// Without `absorbed`, `detections` becomes the detections not absorbed by a trail plus the
// trails, by decreasing flux; with it, `detections` is left alone, absorbed[k] is set for
// each detection that lies along a trail, and the trails are only returned. Returns the
// trail detections either way.
std::vector<Detection> trail_search(const Image& image, const DetectionParams& params,
                                    const std::vector<float>& background,
                                    const std::vector<float>& noise, double sigma,
                                    const std::vector<float>& snr, std::vector<Detection>& detections,
                                    TrailTiming& timing, const std::vector<TrailMask>* mask = nullptr,
                                    std::vector<char>* absorbed = nullptr);

// The early search: at once on the frame from a holder that detect_frame just filled,
// rewriting the frame's detection list. Does nothing when the holder is not filled.
void trail_search_now(Frame& frame, const DetectionParams& params, const DeferredTrailInput& held,
                      TrailTiming& timing);

// Keeps of a filled holder only what the late search needs and cannot make again: its S/N
// image as 16-bit half-precision floats (2 bytes per pixel instead of the 12 of the three
// float planes; values beyond +-65504 are held at that limit). The background planes are
// made again from the frame's pixels when the search runs.
void compact_trail_input(DeferredTrailInput& held);

// The late search on one frame from its holder (full or compact): runs only when the holder
// is filled, trail detection is on and the holder's image has width * height values.
// Searches a copy of the detections; `absorbed` receives one flag per detection (all clear
// without trails). Returns the new trail detections.
std::vector<Detection> deferred_trail_search(const Frame& frame, const Settings& settings,
                                             const DeferredTrailInput& held,
                                             const std::vector<TrailMask>& mask,
                                             std::vector<char>& absorbed, TrailTiming& timing);

// The log's lines for the trails a search left out unmeasured (saturated, or with an end
// the fit cannot see); none when there were none.
void log_trails_left_out(std::vector<std::string>& log, size_t image_number, const TrailTiming& timing);

// The late trail search over all frames once the plates are solved: masks the detections
// known to be stationary (a reference star of `stars` or a detection of another solved
// frame within max(seeing, 3") of them), searches each solved frame that has a filled
// holder, gives status 3 to the detections a trail absorbed (never to a plate star), appends
// the trails with status 0, and releases each holder. The trails left out unmeasured are
// logged, and with trail_debug one timing line per searched frame.
void run_trail_stage(std::vector<Frame>& frames, const RefCatalog& stars, const Settings& settings,
                     std::vector<DeferredTrailInput>& holders, bool trail_debug,
                     std::vector<std::string>& log);

}  // namespace orvane
