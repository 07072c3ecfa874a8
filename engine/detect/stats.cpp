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

static double sorted_median(const uint16_t* s, size_t n) {
    if (n % 2 == 1) return s[n / 2];
    return 0.5 * (double(s[n / 2 - 1]) + double(s[n / 2]));
}

// sigma_clip over sorted values: the survivors of every pass are a contiguous run of the
// sorted list, so medians are read off directly and the absolute deviations from the median
// are merged from the two sides of it.
ClipResult sigma_clip_sorted(const std::vector<uint16_t>& sorted, double k, int32_t max_iter) {
    ClipResult out;
    size_t lo = 0, hi = sorted.size();
    if (hi == 0) return out;
    const uint16_t* s = sorted.data();
    for (int32_t it = 0; it < max_iter; ++it) {
        const size_t n = hi - lo;
        if (n == 0) break;
        const double m = sorted_median(s + lo, n);
        // k-th smallest deviations, merging the runs left of m (walking down) and right of m.
        size_t right = static_cast<size_t>(
            std::upper_bound(s + lo, s + hi, m, [](double a, uint16_t b) { return a < b; }) - s);
        std::ptrdiff_t left = static_cast<std::ptrdiff_t>(right) - 1;
        const size_t want_hi = n / 2;  // index of the upper middle deviation
        double prev = 0.0, cur = 0.0;
        for (size_t q = 0; q <= want_hi; ++q) {
            const double dl = left >= static_cast<std::ptrdiff_t>(lo)
                                  ? m - s[left]
                                  : std::numeric_limits<double>::infinity();
            const double dr = right < hi ? s[right] - m : std::numeric_limits<double>::infinity();
            prev = cur;
            if (dl <= dr) {
                cur = dl;
                --left;
            } else {
                cur = dr;
                ++right;
            }
        }
        const double mad = (n % 2 == 1) ? cur : 0.5 * (prev + cur);
        const double sig = kMadToSigma * mad;
        if (!(sig > 0.0)) break;
        const double lim = k * sig;
        const size_t nlo = static_cast<size_t>(
            std::partition_point(s + lo, s + hi,
                                 [&](uint16_t v) { return v < m && std::fabs(v - m) > lim; }) -
            s);
        const size_t nhi = static_cast<size_t>(
            std::partition_point(s + nlo, s + hi,
                                 [&](uint16_t v) { return !(v > m && std::fabs(v - m) > lim); }) -
            s);
        const bool removed = nlo != lo || nhi != hi;
        lo = nlo;
        hi = nhi;
        if (!removed) break;
    }
    const size_t n = hi - lo;
    out.count = static_cast<int32_t>(n);
    if (n == 0) return out;
    out.center = sorted_median(s + lo, n);
    if (n >= 2) {
        double ss = 0.0;
        for (size_t i = lo; i < hi; ++i) ss += (s[i] - out.center) * (s[i] - out.center);
        out.sigma = std::sqrt(ss / static_cast<double>(n - 1));
    }
    return out;
}

}  // namespace detail

}  // namespace orvane
