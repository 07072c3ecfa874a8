// Working data of one trail search, shared by its files: the kernel bank, the response
// maps, the candidates and the capsule photometry.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/detect.h"
#include "movers/trail_search.h"
#include "session/session.h"

namespace orvane::trail {

// The most kernels a bank may hold (the kernel index of the maps is 16 bits).
inline constexpr size_t kMaxKernels = 30000;

// One straight-line kernel: the pixels along a segment of `length` px at `angle`.
struct Kernel {
    double length = 0.0;
    double angle = 0.0;
    double scale = 1.0;  // response per unit of mean S/N: 1 / noise of the line mean
    double cap = 0.0;    // S/N values are clipped here in the clipped response
    int32_t reach = 0;   // largest |dx| or |dy| of the points
    int32_t margin = 0;  // the kernel is run on pixels at least this far from every edge
    std::vector<int32_t> dx, dy;
    std::vector<std::ptrdiff_t> offsets;  // dy * width + dx
};

// The inputs of a search and its derived sizes.
struct SearchInput {
    const Image& image;
    const DetectionParams& params;
    const std::vector<float>& background;
    const std::vector<float>& noise;
    const std::vector<float>& snr;
    double sigma = 0.0;  // matched-filter width, px
    double fwhm = 0.0;   // 2.3548 sigma

    float snr_at(size_t i) const { return snr[i]; }
    size_t index(int64_t x, int64_t y) const {
        return static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x);
    }
};

// Per pixel: the best kernel (-1 for none), its clipped and unclipped responses.
struct ResponseMaps {
    std::vector<int16_t> kernel;
    std::vector<float> clipped;
    std::vector<float> unclipped;
};

// A group of candidate pixels that may be a trail.
struct Candidate {
    size_t seed = 0;       // pixel with the largest unclipped response
    int32_t kernel = 0;    // its best kernel
    double ratio = 0.0;    // largest unclipped response / largest own S/N
    double x = 0.0, y = 0.0;  // centroid weighted by the clipped response above the limit
    double significance = 0.0;  // clipped response at the seed
};

// The largest half-size of a fit window, px: a trail longer than about twice this cannot be
// measured.
inline constexpr int kMaxFitHalf = 60;

// Kernel lengths and angles for a filter width and a longest trail, with their pixels on an
// image of width x height; empty when the first length exceeds the longest or the bank
// would exceed kMaxKernels (`count` receives the number counted). A kernel too long for
// the image keeps no pixels and is never run.
std::vector<Kernel> kernel_bank(double sigma, double max_length, int32_t width, int32_t height,
                                int32_t aperture_radius, size_t& count);

// Scale and cap of every kernel from the noise of its line mean and the clipped line means
// of a coarse grid of quiet positions.
void normalise_kernels(const SearchInput& in, std::vector<Kernel>& bank);

// Best kernel and responses of every pixel whose own S/N is at least the trail gate.
ResponseMaps response_maps(const SearchInput& in, const std::vector<Kernel>& bank);

// Candidate pixels grouped into components; the components that pass the size, mask and
// explanation tests, by decreasing quality ratio. A component longer than the largest fit
// window is counted in timing.unseen_ends and left out.
std::vector<Candidate> trail_candidates(const SearchInput& in, const std::vector<Kernel>& bank,
                                        const ResponseMaps& maps,
                                        const std::vector<Detection>& detections,
                                        const std::vector<TrailMask>* mask, TrailTiming& timing);

// Whether (x, y) lies within a mask triple (none without a mask).
inline bool masked(const std::vector<TrailMask>* mask, double x, double y) {
    if (!mask) return false;
    for (const TrailMask& m : *mask)
        if (std::hypot(m.x - x, m.y - y) < m.radius) return true;
    return false;
}

// Fits one candidate and runs its tests; true with the trail detection in `out`. A fit
// whose centre lands on a masked position is a stationary source.
bool fit_candidate(const SearchInput& in, const Kernel& kernel, const Candidate& cand,
                   const std::vector<Detection>& detections, const std::vector<TrailMask>* mask,
                   TrailTiming& timing, Detection& out);

// Distance of (x, y) from the segment of length `length` through (cx, cy) along (ux, uy).
inline double segment_distance(double x, double y, double cx, double cy, double ux, double uy,
                               double length) {
    const double dx = x - cx, dy = y - cy;
    const double h = 0.5 * length;
    const double t = std::clamp(dx * ux + dy * uy, -h, h);
    return std::hypot(dx - t * ux, dy - t * uy);
}

// Result of capsule photometry.
struct CapsuleFlux {
    bool ok = false;
    double flux = 0.0;
    double error = 0.0;
    double snr = 0.0;
    double sky = 0.0;
    double sky_sigma = 0.0;
    double peak = 0.0;  // highest raw pixel inside the capsule
};

// Flux inside the capsule of radius max(1, aperture radius) around the segment of length
// `length` through (x, y) along (ux, uy), above the sigma-clipped sky between 3 and 8 px
// beyond it. Fails when its window leaves the image or the sky has fewer than 10 pixels.
CapsuleFlux capsule_photometry(const Image& image, const DetectionParams& params, double x, double y,
                               double ux, double uy, double length);

}  // namespace orvane::trail
