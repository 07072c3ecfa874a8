// Robust statistics shared by detection, field identification, plate fit and zero point.
#include <algorithm>
#include <cmath>

#include <cstddef>
#include <limits>

#include "detect/detect_internal.h"
#include "session/constants.h"

namespace orvane {

double median_of(std::vector<double>& values) {
    const size_t n = values.size();
    if (n == 0) return kNaN;
    const size_t mid = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                     values.end());
    const double upper = values[mid];
    if (n % 2 == 1) return upper;
    // After nth_element every value before mid is <= upper; the largest of them is the
    // other middle value.
    const double lower = *std::max_element(values.begin(),
                                           values.begin() + static_cast<std::ptrdiff_t>(mid));
    return 0.5 * (lower + upper);
}

double median_of(std::vector<double>&& values) { return median_of(values); }

namespace {

// 1.4826 x MAD of `values` about `centre`, using `scratch` for the deviations.
double mad_sigma(const std::vector<double>& values, double centre, std::vector<double>& scratch) {
    scratch.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) scratch[i] = std::fabs(values[i] - centre);
    return kMadToSigma * median_of(scratch);
}

}  // namespace

double robust_sigma(const std::vector<double>& values) {
    if (values.empty()) return kNaN;
    std::vector<double> work(values);
    const double m = median_of(work);
    return mad_sigma(values, m, work);
}

ClipResult sigma_clip(const std::vector<double>& values, double k, int32_t max_iterations) {
    ClipResult out;
    if (values.empty()) return out;
    std::vector<double> cur(values);
    std::vector<double> scratch;
    scratch.reserve(cur.size());
    for (int32_t it = 0; it < max_iterations; ++it) {
        if (cur.empty()) break;
        scratch.assign(cur.begin(), cur.end());
        const double m = median_of(scratch);
        const double s = mad_sigma(cur, m, scratch);
        if (!(s > 0.0)) break;
        const double lim = k * s;
        size_t kept = 0;
        for (size_t i = 0; i < cur.size(); ++i) {
            if (std::fabs(cur[i] - m) <= lim) cur[kept++] = cur[i];
        }
        const bool removed = kept != cur.size();
        cur.resize(kept);
        if (!removed) break;
    }
    const size_t n = cur.size();
    out.count = static_cast<int32_t>(n);
    if (n == 0) return out;  // every value clipped (k <= 0): no centre
    scratch.assign(cur.begin(), cur.end());
    out.center = median_of(scratch);
    if (n >= 2) {
        double ss = 0.0;
        for (double v : cur) ss += (v - out.center) * (v - out.center);
        out.sigma = std::sqrt(ss / static_cast<double>(n - 1));
    }
    return out;
}

namespace detail {

namespace {

// Sorts 16-bit values in place (two counting passes; `tmp` is scratch space).
void sort_u16(std::vector<uint16_t>& v, std::vector<uint16_t>& tmp) {
    if (v.size() < 512) {
        std::sort(v.begin(), v.end());
        return;
    }
    tmp.resize(v.size());
    size_t c0[257] = {}, c1[257] = {};
    for (uint16_t x : v) {
        ++c0[(x & 0xFF) + 1];
        ++c1[(x >> 8) + 1];
    }
    for (int i = 0; i < 256; ++i) {
        c0[i + 1] += c0[i];
        c1[i + 1] += c1[i];
    }
    for (uint16_t x : v) tmp[c0[x & 0xFF]++] = x;
    for (uint16_t x : tmp) v[c1[x >> 8]++] = x;
}

// The sorted values as runs of equal values: run j holds value[j], and the sorted ranks
// first[j] ... first[j + 1] - 1.
struct Runs {
    const uint16_t* value;
    const uint32_t* first;  // one more entry than there are runs

    // Value at a sorted rank.
    uint16_t at(uint32_t rank, size_t a, size_t b) const {
        const uint32_t* p = std::upper_bound(first + a + 1, first + b + 1, rank);
        return value[static_cast<size_t>(p - first) - 1];
    }
    // Median of the values of runs a ... b - 1.
    double median(size_t a, size_t b) const {
        const uint32_t lo = first[a], n = first[b] - first[a];
        if (n % 2 == 1) return at(lo + n / 2, a, b);
        return 0.5 * (double(at(lo + n / 2 - 1, a, b)) + double(at(lo + n / 2, a, b)));
    }
    // Median absolute deviation from m of the values of runs a ... b - 1: the deviations
    // are merged in increasing order from the two sides of m, run by run.
    double mad(size_t a, size_t b, double m) const {
        const uint32_t n = first[b] - first[a];
        const uint32_t want = n / 2;  // rank of the upper middle deviation
        size_t right = static_cast<size_t>(
            std::upper_bound(value + a, value + b, m, [](double x, uint16_t v) { return x < v; }) -
            value);
        std::ptrdiff_t left = static_cast<std::ptrdiff_t>(right) - 1;
        const double inf = std::numeric_limits<double>::infinity();
        double prev = 0.0, cur = 0.0;
        uint32_t done = 0;
        for (;;) {
            const double dl = left >= static_cast<std::ptrdiff_t>(a) ? m - value[left] : inf;
            const double dr = right < b ? value[right] - m : inf;
            double d;
            uint32_t c;
            if (dl <= dr) {
                d = dl;
                c = first[left + 1] - first[left];
                --left;
            } else {
                d = dr;
                c = first[right + 1] - first[right];
                ++right;
            }
            if (want >= 1 && done <= want - 1 && want - 1 < done + c) prev = d;
            if (want < done + c) {
                cur = d;
                break;
            }
            done += c;
        }
        return n % 2 == 1 ? cur : 0.5 * (prev + cur);
    }
};

}  // namespace

// sigma_clip over 16-bit values: the values are sorted once (a histogram when their range
// is narrow) into runs of equal values; the survivors of every pass are a contiguous span
// of runs, so medians are read off the ranks and the absolute deviations from the median
// are merged from the two sides of it, run by run. The sums of the final sigma are taken
// value by value in sorted order, as sigma_clip takes them.
ClipResult sigma_clip_u16(std::vector<uint16_t>& values, double k, int32_t max_iter,
                          ClipScratch& scratch) {
    ClipResult out;
    const size_t count = values.size();
    if (count == 0) return out;
    std::vector<uint16_t>& run_value = scratch.run_value;
    std::vector<uint32_t>& run_first = scratch.run_first;
    run_value.clear();
    run_first.clear();
    uint16_t vmin = values[0], vmax = values[0];
    for (uint16_t v : values) {
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
    }
    const uint32_t lo = vmin, range = uint32_t(vmax) - lo + 1;
    if (range <= 4 * count + 256) {
        std::vector<uint32_t>& hist = scratch.histogram;
        hist.assign(range, 0);
        for (uint16_t v : values) ++hist[v - lo];
        uint32_t rank = 0;
        for (uint32_t i = 0; i < range; ++i) {
            if (hist[i] == 0) continue;
            run_value.push_back(static_cast<uint16_t>(lo + i));
            run_first.push_back(rank);
            rank += hist[i];
        }
    } else {
        sort_u16(values, scratch.sorted);
        for (size_t i = 0; i < count; ++i) {
            if (i == 0 || values[i] != values[i - 1]) {
                run_value.push_back(values[i]);
                run_first.push_back(static_cast<uint32_t>(i));
            }
        }
    }
    run_first.push_back(static_cast<uint32_t>(count));
    const Runs runs{run_value.data(), run_first.data()};

    size_t a = 0, b = run_value.size();
    for (int32_t it = 0; it < max_iter; ++it) {
        if (a == b) break;
        const double m = runs.median(a, b);
        const double sig = kMadToSigma * runs.mad(a, b, m);
        if (!(sig > 0.0)) break;
        const double lim = k * sig;
        size_t na = a;
        while (na < b && run_value[na] < m && std::fabs(run_value[na] - m) > lim) ++na;
        size_t nb = na;
        while (nb < b && !(run_value[nb] > m && std::fabs(run_value[nb] - m) > lim)) ++nb;
        const bool removed = na != a || nb != b;
        a = na;
        b = nb;
        if (!removed) break;
    }
    const uint32_t n = run_first[b] - run_first[a];
    out.count = static_cast<int32_t>(n);
    if (n == 0) return out;
    out.center = runs.median(a, b);
    if (n >= 2) {
        // Each square is a multiple of 1/4 (the centre is a whole or half value); while the
        // sum stays below 2^50 every partial sum is exact, so a run may be added at once.
        const double far = std::max(std::fabs(run_value[a] - out.center),
                                    std::fabs(run_value[b - 1] - out.center));
        const bool exact = far * far * n < 1125899906842624.0;  // 2^50
        double ss = 0.0;
        for (size_t j = a; j < b; ++j) {
            const double d = (run_value[j] - out.center) * (run_value[j] - out.center);
            const uint32_t c = run_first[j + 1] - run_first[j];
            if (exact) {
                ss += d * c;
            } else {
                for (uint32_t q = 0; q < c; ++q) ss += d;
            }
        }
        out.sigma = std::sqrt(ss / static_cast<double>(n - 1));
    }
    return out;
}

}  // namespace detail

}  // namespace orvane
