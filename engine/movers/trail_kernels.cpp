// The trail search's kernel bank, its normalisation against the frame's own line noise, and
// the per-pixel best-kernel maps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "detect/detect.h"
#include "movers/trail_internal.h"
#include "session/cancel.h"
#include "session/constants.h"

namespace orvane::trail {

namespace {

// The noise of the mean of the S/N values along a kernel, in units of one value: the
// matched filter correlates the noise of pixels d apart by exp(-d^2 / (4 sigma^2)). Pairs
// farther apart than 12 sigma add nothing a double can hold.
double line_noise(const Kernel& k, double sigma) {
    // The S/N values are taken to have unit variance, so the variance of their sum is m plus twice
    // the correlation of every pair. A pixel listed twice has ex = ey = 0 and counts as fully
    // correlated.
    const size_t m = k.dx.size();
    const double reach = 12.0 * sigma + 2.0;
    const double inv = 1.0 / (4.0 * sigma * sigma);
    const double step = m > 1 ? k.length / static_cast<double>(m - 1) : 1.0;
    double sum = static_cast<double>(m);  // each point with itself
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = i + 1; j < m; ++j) {
            // Points are stored in order along the line, so once the spacing j - i times `step`
            // passes the reach, every later j is farther still and the inner loop can stop.
            if (static_cast<double>(j - i) * step > reach) break;
            const double ex = k.dx[i] - k.dx[j], ey = k.dy[i] - k.dy[j];
            sum += 2.0 * std::exp(-(ex * ex + ey * ey) * inv);
        }
    }
    // Standard deviation of the mean of m values. With no correlation this is sqrt(m) / m; for m =
    // 16 that gives 0.25. A kernel with no points must not reach here.
    return std::sqrt(sum) / static_cast<double>(m);
}

}  // namespace

std::vector<Kernel> kernel_bank(double sigma, double max_length, int32_t width, int32_t height,
                                int32_t aperture_radius, size_t& count) {
    // Set first, so every early return reports zero kernels.
    count = 0;
    std::vector<Kernel> bank;
    // These negated comparisons also reject NaN.
    if (!(sigma > 0.0) || !std::isfinite(sigma) || !(max_length > 0.0) || width <= 0 || height <= 0)
        return bank;
    const double first = std::max(2.0 * kFwhmPerSigma * sigma, 4.0);
    std::vector<std::pair<double, int64_t>> lengths;  // length, number of angles
    double total = 0.0;
    for (double len = first; len <= max_length + 1e-9 && std::isfinite(len); len *= 2.0) {
        // There are enough angles that the end of the line, len/2 from the centre, moves by at
        // most sigma between neighbouring angles (len/2 * pi/n <= sigma). For len 8 and sigma 1
        // that is ceil(4 pi) = 13 angles.
        const double n = std::max(4.0, std::ceil(kPi * len / (2.0 * sigma)));
        total += n;
        // The length that overflows is still added to `total`, so the test below empties the whole
        // bank rather than cutting it short.
        if (total > static_cast<double>(kMaxKernels)) break;
        lengths.emplace_back(len, static_cast<int64_t>(n));
    }
    // Capped at kMaxKernels + 1, so a value above kMaxKernels tells the caller the bank
    // overflowed.
    count = static_cast<size_t>(std::min(total, static_cast<double>(kMaxKernels) + 1.0));
    if (total > static_cast<double>(kMaxKernels) || lengths.empty()) return bank;

    // Beyond the kernel's reach, a pixel must keep at least this many more pixels (at least 2)
    // from every edge.
    const int32_t edge = std::max(2, aperture_radius + 1);
    bank.reserve(count);
    for (const auto& [len, n_angles] : lengths) {
        for (int64_t a = 0; a < n_angles; ++a) {
            Kernel k;
            k.length = len;
            // Angles cover [0, pi) only, because a centred segment at angle + pi covers the same
            // pixels.
            k.angle = static_cast<double>(a) * kPi / static_cast<double>(n_angles);
            const double c = std::cos(k.angle), s = std::sin(k.angle);
            // A kernel whose line cannot lie inside the image is kept empty.
            const double half = 0.5 * len;
            if (half * std::max(std::fabs(c), std::fabs(s)) - 1.0 >
                0.5 * static_cast<double>(std::min(width, height))) {
                // A margin this large fails every row and column test, and the empty offsets are
                // skipped as well.
                k.margin = std::max(width, height);
                bank.push_back(std::move(k));
                continue;
            }
            // n + 1 points spaced len/n <= 1 px apart, from -half to +half. For len 4: t = -2, -1,
            // 0, 1, 2. Near the diagonal, rounding can repeat a pixel.
            const int64_t n = static_cast<int64_t>(std::ceil(len));
            for (int64_t i = 0; i <= n; ++i) {
                const double t = static_cast<double>(i) * len / static_cast<double>(n) - half;
                const auto dx = static_cast<int32_t>(std::lround(t * c));
                const auto dy = static_cast<int32_t>(std::lround(t * s));
                k.dx.push_back(dx);
                k.dy.push_back(dy);
                // A flat offset from the centre pixel. This is only valid while the margin keeps
                // every point inside the image, so the offset never wraps to another row.
                k.offsets.push_back(static_cast<std::ptrdiff_t>(dy) * width + dx);
                k.reach = std::max({k.reach, std::abs(dx), std::abs(dy)});
            }
            k.margin = k.reach + edge;
            bank.push_back(std::move(k));
        }
    }
    return bank;
}

void normalise_kernels(const SearchInput& in, std::vector<Kernel>& bank) {
    const int64_t w = in.image.width, h = in.image.height;
    // Example: detect_sigma 5 gives limit 6, so the cap becomes 9 times the line noise.
    const double limit = in.params.detect_sigma + 1.0;
    std::vector<double> samples;
    for (Kernel& k : bank) {
        if (k.offsets.empty()) continue;
        const double s = line_noise(k, in.sigma);
        const double m = static_cast<double>(k.offsets.size());
        const double cap0 = limit * 1.5 * s;
        samples.clear();
        // Samples come from a 5 px grid over the area the kernel can run on. A position is quiet
        // only if no kernel pixel exceeds S/N 4.
        for (int64_t y = k.margin; y < h - k.margin; y += 5) {
            check_cancel();
            for (int64_t x = k.margin; x < w - k.margin; x += 5) {
                const float* c = &in.snr[in.index(x, y)];
                double sum = 0.0;
                bool quiet = true;
                for (std::ptrdiff_t off : k.offsets) {
                    const double v = c[off];
                    if (v > 4.0) {
                        quiet = false;
                        break;
                    }
                    sum += std::min(v, cap0);
                }
                if (quiet) samples.push_back(sum / m);
            }
        }
        double noise = s;
        // The measured scatter replaces the model noise only with more than 50 samples and only
        // when it is larger, so the scale is never above 1/s.
        if (samples.size() > 50) {
            const double r = robust_sigma(samples);
            if (r > s) noise = r;
        }
        k.scale = 1.0 / noise;
        k.cap = limit * 1.5 * noise;
    }
}

ResponseMaps response_maps(const SearchInput& in, const std::vector<Kernel>& bank) {
    const int64_t w = in.image.width, h = in.image.height;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    ResponseMaps maps;
    maps.kernel.assign(n, -1);
    maps.clipped.assign(n, 0.0f);
    maps.unclipped.assign(n, 0.0f);
    // The gate is tested with a negated comparison below, so NaN S/N pixels are skipped too.
    const float gate = static_cast<float>(in.params.trail_gate);
    // Per kernel, in bank order: its first and last column, cap and response per unit sum.
    struct Use {
        // This fits in 16 bits because the bank holds at most kMaxKernels = 30000 kernels.
        int16_t index;
        int64_t x0, x1;
        float cap, per_sum;
        const std::ptrdiff_t* off;
        size_t m;
    };
    std::vector<Use> row_kernels;
    for (int64_t y = 0; y < h; ++y) {
        check_cancel();
        row_kernels.clear();
        for (size_t kk = 0; kk < bank.size(); ++kk) {
            const Kernel& k = bank[kk];
            // This keeps only kernels whose margin admits this row and leaves at least one column.
            if (k.offsets.empty() || y < k.margin || y >= h - k.margin || w - k.margin <= k.margin) continue;
            row_kernels.push_back({static_cast<int16_t>(kk), k.margin, w - k.margin, static_cast<float>(k.cap),
                                   static_cast<float>(k.scale / static_cast<double>(k.offsets.size())),
                                   k.offsets.data(), k.offsets.size()});
        }
        if (row_kernels.empty()) continue;
        const float* row = &in.snr[in.index(0, y)];
        for (int64_t x = 0; x < w; ++x) {
            if (!(row[x] >= gate)) continue;
            const float* c = row + x;
            int16_t best = -1;
            float best_c = 0.0f, best_u = 0.0f;
            for (const Use& k : row_kernels) {
                if (x < k.x0 || x >= k.x1) continue;
                // Two partial sums each, so that the additions do not wait for each other.
                float s0 = 0.0f, s1 = 0.0f, t0 = 0.0f, t1 = 0.0f;
                const std::ptrdiff_t* o = k.off;
                size_t p = 0;
                for (; p + 2 <= k.m; p += 2) {
                    const float a = c[o[p]], b = c[o[p + 1]];
                    s0 += a;
                    s1 += b;
                    t0 += std::min(a, k.cap);
                    t1 += std::min(b, k.cap);
                }
                if (p < k.m) {
                    const float a = c[o[p]];
                    s0 += a;
                    t0 += std::min(a, k.cap);
                }
                const float sum = s0 + s1, clipped = t0 + t1;
                // The response is the line mean times the kernel's scale, i.e. the mean in units
                // of its line noise.
                const float cr = clipped * k.per_sum, ur = sum * k.per_sum;
                // A kernel wins by beating the best clipped response by more than 2%, or by coming
                // within 2% below it with a larger unclipped response. Example: best_c 10, cr 9.9,
                // higher ur: the kernel changes but best_c stays 10. The outcome depends on bank
                // order.
                if (best < 0 || cr > 1.02f * best_c || (cr >= 0.98f * best_c && ur > best_u)) {
                    best_c = best < 0 ? cr : std::max(best_c, cr);
                    best_u = ur;
                    best = k.index;
                }
            }
            // No kernel could run at this pixel, so the pixel keeps kernel -1 and zero responses.
            if (best < 0) continue;
            const size_t i = in.index(x, y);
            maps.kernel[i] = best;
            maps.clipped[i] = best_c;
            maps.unclipped[i] = best_u;
        }
    }
    return maps;
}

}  // namespace orvane::trail
