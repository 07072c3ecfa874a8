// The trail search's candidates: the pixels whose best line response looks like a trail,
// grouped into 8-connected components, and the tests that keep a component as a candidate
// (size, masked positions, detections that already explain it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "movers/trail_internal.h"
#include "session/cancel.h"

namespace orvane::trail {

namespace {

// The S/N values along kernel k centred on pixel i: their median and largest value.
void line_values(const SearchInput& in, const Kernel& k, size_t i, std::vector<float>& scratch,
                 double& median, double& largest) {
    scratch.clear();
    const float* c = &in.snr[i];
    for (std::ptrdiff_t off : k.offsets) scratch.push_back(c[off]);
    largest = *std::max_element(scratch.begin(), scratch.end());
    const size_t n = scratch.size(), mid = n / 2;
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid), scratch.end());
    const double upper = scratch[mid];
    if (n % 2 == 1) {
        median = upper;
    } else {
        const double lower = *std::max_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid));
        median = 0.5 * (lower + upper);
    }
}

// Candidate pixel flags (1), one byte per pixel.
std::vector<uint8_t> candidate_pixels(const SearchInput& in, const std::vector<Kernel>& bank,
                                      const ResponseMaps& maps) {
    const double limit = in.params.detect_sigma + 1.0;
    std::vector<uint8_t> flags(maps.kernel.size(), 0);
    std::vector<float> scratch;
    for (size_t i = 0; i < flags.size(); ++i) {
        if (i % (size_t(1) << 20) == 0) check_cancel();
        const int32_t k = maps.kernel[i];
        if (k < 0) continue;
        const double u = maps.unclipped[i];
        if (!(maps.clipped[i] > limit) || !(u > 1.1 * in.snr_at(i))) continue;
        double median = 0.0, largest = 0.0;
        line_values(in, bank[static_cast<size_t>(k)], i, scratch, median, largest);
        if (median * bank[static_cast<size_t>(k)].scale >= 0.5 * u && 1.1 * largest - 3.0 <= u)
            flags[i] = 1;
    }
    return flags;
}

// A detection that accounts for a component centred at (x, y) with the given largest
// unclipped response and kernel length: a well-fitted point source on the centroid, or a
// source bright enough that the component may be its halo.
bool explained(const SearchInput& in, const std::vector<Detection>& detections, double x, double y,
               double largest_u, double length) {
    for (const Detection& d : detections) {
        const double dist = std::hypot(d.x - x, d.y - y);
        if (!std::isfinite(dist)) continue;
        if (dist < 1.0 && d.fitted && d.fwhm < 1.15 * in.fwhm && d.fit_rms < in.params.max_fit_rms)
            return true;
        if (d.snr > 3.0 * largest_u &&
            dist < std::max(2.0 * std::log10(d.snr), 3.0) * in.fwhm + 0.5 * length)
            return true;
    }
    return false;
}

}  // namespace

std::vector<Candidate> trail_candidates(const SearchInput& in, const std::vector<Kernel>& bank,
                                        const ResponseMaps& maps,
                                        const std::vector<Detection>& detections,
                                        const std::vector<TrailMask>* mask, TrailTiming& timing) {
    const int64_t w = in.image.width, h = in.image.height;
    const double limit = in.params.detect_sigma + 1.0;
    std::vector<uint8_t> flags = candidate_pixels(in, bank, maps);  // 1 candidate, 2 visited
    std::vector<Candidate> out;
    std::vector<size_t> queue;
    for (size_t start = 0; start < flags.size(); ++start) {
        if (flags[start] != 1) continue;
        // Breadth-first walk over the 8-connected candidate pixels.
        queue.assign(1, start);
        flags[start] = 2;
        double sw = 0.0, sx = 0.0, sy = 0.0, largest_snr = -1e300, largest_u = -1e300;
        size_t seed = start;
        for (size_t q = 0; q < queue.size(); ++q) {
            const size_t i = queue[q];
            const int64_t x = static_cast<int64_t>(i % static_cast<size_t>(w));
            const int64_t y = static_cast<int64_t>(i / static_cast<size_t>(w));
            const double wgt = maps.clipped[i] - limit;
            sw += wgt;
            sx += wgt * static_cast<double>(x);
            sy += wgt * static_cast<double>(y);
            largest_snr = std::max(largest_snr, static_cast<double>(in.snr_at(i)));
            if (maps.unclipped[i] > largest_u) {
                largest_u = maps.unclipped[i];
                seed = i;
            }
            for (int64_t dy = -1; dy <= 1; ++dy) {
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const int64_t nx = x + dx, ny = y + dy;
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const size_t j = in.index(nx, ny);
                    if (flags[j] != 1) continue;
                    flags[j] = 2;
                    queue.push_back(j);
                }
            }
        }
        ++timing.components;
        const int32_t kernel = maps.kernel[seed];
        const double length = bank[static_cast<size_t>(kernel)].length;
        const double count = static_cast<double>(queue.size());
        if (count < 6.0 || count < 0.25 * length || !(largest_u >= 1.1 * largest_snr) || !(sw > 0.0))
            continue;
        Candidate c;
        c.seed = seed;
        c.kernel = kernel;
        c.x = sx / sw;
        c.y = sy / sw;
        c.ratio = largest_u / std::max(0.001, largest_snr);
        c.significance = maps.clipped[seed];
        const double ux = std::cos(bank[static_cast<size_t>(kernel)].angle);
        const double uy = std::sin(bank[static_cast<size_t>(kernel)].angle);
        double lo = 1e300, hi = -1e300;
        for (size_t i : queue) {
            const double t = static_cast<double>(i % static_cast<size_t>(w)) * ux +
                             static_cast<double>(i / static_cast<size_t>(w)) * uy;
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
        // A component longer than the largest fit window is a trail no fit can measure (a
        // streak across the image): left out and counted, whatever lies near its centre.
        if (hi - lo > 2.0 * kMaxFitHalf) {
            ++timing.unseen_ends;
            continue;
        }
        if (masked(mask, c.x, c.y) || explained(in, detections, c.x, c.y, largest_u, length)) continue;
        out.push_back(c);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return a.ratio > b.ratio; });
    timing.candidates = static_cast<int32_t>(out.size());
    return out;
}

}  // namespace orvane::trail
