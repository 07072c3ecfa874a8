// The stacking loop, the peaks of the stacked image and the statistics of the threshold.
//
// The stacked image is worked in tiles small enough to stay in the processor's cache with
// the parts of the frames they need, so that every rate re-reads them from the cache: per
// tile and rate, the first frame is copied, the others are added row by row, and the best
// value of each pixel is kept.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "movers/stack_internal.h"
#include "session/cancel.h"

namespace orvane::stack {

namespace {

constexpr int kTileWidth = 512;
constexpr int kTileHeight = 32;

// acc[i] += src[i], eight at a time so that the compiler uses vector instructions.
void add_row(float* __restrict acc, const float* __restrict src, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int u = 0; u < 8; ++u) acc[i + u] += src[i + u];
    for (; i < n; ++i) acc[i] += src[i];
}

void keep_best(const float* __restrict acc, float* __restrict best, int32_t* __restrict index, int32_t rate,
               int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int u = 0; u < 8; ++u) {  // branch-free: a mask of all ones where acc is higher
            const int32_t higher = -static_cast<int32_t>(acc[i + u] > best[i + u]);
            index[i + u] = (index[i + u] & ~higher) | (rate & higher);
            best[i + u] = std::max(best[i + u], acc[i + u]);
        }
    for (; i < n; ++i)
        if (acc[i] > best[i]) {
            best[i] = acc[i];
            index[i] = rate;
        }
}

// Rows of the part of one shifted image that falls into a tile: stacked rows [y0, y1) and
// columns [x0, x1), the image pixel of stacked pixel (X, Y) being (X - ox, Y - oy).
struct Overlap {
    int x0, x1, y0, y1, ox, oy;
};

Overlap overlap(int tx, int ty, int tw, int th, int ox, int oy, int wb, int hb) {
    return {std::max(tx, ox), std::min(tx + tw, ox + wb), std::max(ty, oy), std::min(ty + th, oy + hb), ox, oy};
}

}  // namespace

double stack_best(const std::vector<const float*>& images, const std::vector<double>& times,
                  const std::vector<Vec2>& rates, int wb, int hb, int margin, std::vector<float>& best,
                  std::vector<int32_t>& index) {
    const int ws = wb + 2 * margin, hs = hb + 2 * margin;
    const size_t n = std::min(images.size(), times.size());
    best.assign(static_cast<size_t>(ws) * hs, -std::numeric_limits<float>::infinity());
    index.assign(best.size(), -1);
    if (n == 0 || rates.empty() || wb <= 0 || hb <= 0) return 0.0;
    std::vector<int> ox(rates.size() * n), oy(rates.size() * n);
    for (size_t r = 0; r < rates.size(); ++r)
        for (size_t k = 0; k < n; ++k) {
            const double dx = std::clamp(std::round(rates[r].x * times[k]), -1e8, 1e8);
            const double dy = std::clamp(std::round(rates[r].y * times[k]), -1e8, 1e8);
            ox[r * n + k] = margin - static_cast<int>(dx);
            oy[r * n + k] = margin - static_cast<int>(dy);
        }
    std::vector<float> acc(static_cast<size_t>(kTileWidth) * kTileHeight);
    for (int ty = 0; ty < hs; ty += kTileHeight)
        for (int tx = 0; tx < ws; tx += kTileWidth) {
            check_cancel();
            const int tw = std::min(kTileWidth, ws - tx), th = std::min(kTileHeight, hs - ty);
            for (size_t r = 0; r < rates.size(); ++r) {
                // The first image is copied into the tile (zeros where it does not reach).
                const Overlap o0 = overlap(tx, ty, tw, th, ox[r * n], oy[r * n], wb, hb);
                for (int y = 0; y < th; ++y) {
                    float* row = &acc[static_cast<size_t>(y) * tw];
                    const int Y = ty + y;
                    if (Y < o0.y0 || Y >= o0.y1 || o0.x0 >= o0.x1) {
                        std::fill(row, row + tw, 0.0f);
                        continue;
                    }
                    std::fill(row, row + (o0.x0 - tx), 0.0f);
                    std::memcpy(row + (o0.x0 - tx), images[0] + static_cast<size_t>(Y - o0.oy) * wb + (o0.x0 - o0.ox),
                                sizeof(float) * static_cast<size_t>(o0.x1 - o0.x0));
                    std::fill(row + (o0.x1 - tx), row + tw, 0.0f);
                }
                for (size_t k = 1; k < n; ++k) {
                    const Overlap o = overlap(tx, ty, tw, th, ox[r * n + k], oy[r * n + k], wb, hb);
                    if (o.x0 >= o.x1) continue;
                    for (int Y = o.y0; Y < o.y1; ++Y)
                        add_row(&acc[static_cast<size_t>(Y - ty) * tw + (o.x0 - tx)],
                                images[k] + static_cast<size_t>(Y - o.oy) * wb + (o.x0 - o.ox), o.x1 - o.x0);
                }
                for (int y = 0; y < th; ++y) {
                    const size_t at = static_cast<size_t>(ty + y) * ws + tx;
                    keep_best(&acc[static_cast<size_t>(y) * tw], &best[at], &index[at], static_cast<int32_t>(r), tw);
                }
            }
        }
    return static_cast<double>(rates.size()) * static_cast<double>(n) * wb * hb;
}

std::vector<Peak> find_peaks(const std::vector<float>& best, const std::vector<int32_t>& index, int ws, int hs,
                             int half, float floor, size_t keep, int32_t first) {
    std::vector<Peak> out;
    half = std::max(1, half);
    for (int y = 0; y < hs; ++y)
        for (int x = 0; x < ws; ++x) {
            const float v = best[static_cast<size_t>(y) * ws + x];
            if (!(v >= floor)) continue;
            // Not below any value around; on a plateau of equal values the first pixel in
            // row order stands for all.
            bool top = true;
            for (int j = std::max(0, y - half); j <= std::min(hs - 1, y + half) && top; ++j)
                for (int i = std::max(0, x - half); i <= std::min(ws - 1, x + half); ++i) {
                    const float o = best[static_cast<size_t>(j) * ws + i];
                    if (o > v || (o == v && (j < y || (j == y && i < x)))) {
                        top = false;
                        break;
                    }
                }
            const int32_t rate = index[static_cast<size_t>(y) * ws + x];
            if (top && rate >= first) out.push_back({x, y, v, rate - first});
        }
    std::stable_sort(out.begin(), out.end(), [](const Peak& a, const Peak& b) { return a.value > b.value; });
    if (out.size() > keep) out.resize(keep);
    return out;
}

double effective_elements(const std::vector<float>& best, int ws, int hs, int bin, double fmax) {
    double valid = 0.0;
    for (int y = 0; y < hs; y += 2)
        for (int x = 0; x < ws; x += 2) {
            const float v = best[static_cast<size_t>(y) * ws + x];
            valid += std::isfinite(v) && v != 0.0f ? 1.0 : 0.0;
        }
    return std::max(1.0, 4.0 * valid * bin * bin / (fmax * fmax));
}

double gaussian_threshold(double p) {
    double lo = 0.0, hi = 40.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        (0.5 * std::erfc(mid / std::sqrt(2.0)) > p ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

namespace {

// Largest number of points (k, perm[k]) on one straight line.
size_t collinear(const std::vector<size_t>& perm) {
    const auto n = static_cast<long long>(perm.size());
    size_t most = std::min<size_t>(perm.size(), 2);
    for (long long i = 0; i < n; ++i)
        for (long long j = i + 1; j < n; ++j) {
            size_t on = 2;
            const long long dx = j - i, dy = static_cast<long long>(perm[j]) - static_cast<long long>(perm[i]);
            for (long long k = j + 1; k < n; ++k)
                on += dx * (static_cast<long long>(perm[k]) - static_cast<long long>(perm[i])) == dy * (k - i) ? 1 : 0;
            most = std::max(most, on);
        }
    return most;
}

}  // namespace

std::vector<size_t> control_permutation(size_t n) {
    std::vector<size_t> best(n);
    for (size_t k = 0; k < n; ++k) best[k] = (k + 1) % n;  // a derangement to start from
    if (n < 3) return best;
    size_t best_score = collinear(best);
    const double work = static_cast<double>(n) * n * n / 6.0 + 1.0;
    const int tries = static_cast<int>(std::clamp(1e8 / work, 5.0, 500.0));
    std::mt19937 rng(20260318u);  // fixed: the same frames always get the same control
    std::vector<size_t> p(n);
    for (int t = 0; t < tries && best_score > 2; ++t) {
        for (size_t k = 0; k < n; ++k) p[k] = k;
        for (size_t i = n - 1; i > 0; --i) std::swap(p[i], p[static_cast<size_t>(rng() % (i + 1))]);
        bool moves_all = true;
        for (size_t k = 0; k < n && moves_all; ++k) moves_all = p[k] != k;
        if (!moves_all) continue;
        const size_t score = collinear(p);
        if (score < best_score) {
            best_score = score;
            best = p;
        }
    }
    return best;
}

}  // namespace orvane::stack
