// The filtering and thresholding of one detection pass: the separable kernel, the rows of the
// filtered image produced one after another, and the pixels above the threshold.
#include <algorithm>
#include <bit>
#include <cmath>

#include "detect/detect_internal.h"

namespace orvane::detail {

namespace {

// Sum of the kernel weights that fall inside [0, n) for each output index.
std::vector<double> inside_weight_sums(const std::vector<double>& w, int32_t n) {
    const int32_t r = static_cast<int32_t>(w.size() / 2);
    std::vector<double> out(static_cast<size_t>(n));
    for (int32_t x = 0; x < n; ++x) {
        double s = 0.0;
        for (int32_t i = -r; i <= r; ++i)
            if (x + i >= 0 && x + i < n) s += w[static_cast<size_t>(i + r)];
        out[static_cast<size_t>(x)] = s;
    }
    return out;
}

// acc[x] += w[0] * src[0][x], then += w[1] * src[1][x], ... for the n values of a row: K
// taps in one sweep, each sum formed in tap order.
template <int K, class T>
ORVANE_ROW_LOOP void add_weighted(double* acc, const T* const* src, const double* w, size_t n) {
    for (size_t x = 0; x < n; ++x) {
        double a = acc[x];
        for (int k = 0; k < K; ++k) a += w[k] * src[k][x];
        acc[x] = a;
    }
}

// The same over any number of taps, four at a time.
template <class T>
void add_taps(double* acc, const T* const* src, const double* w, size_t taps, size_t n) {
    size_t i = 0;
    for (; i + 4 <= taps; i += 4) add_weighted<4>(acc, src + i, w + i, n);
    switch (taps - i) {
        case 3: add_weighted<3>(acc, src + i, w + i, n); break;
        case 2: add_weighted<2>(acc, src + i, w + i, n); break;
        case 1: add_weighted<1>(acc, src + i, w + i, n); break;
        default: break;
    }
}

// dst[x] = acc[x] * scale, rounded to single precision.
ORVANE_ROW_LOOP void scaled_to_float(float* dst, const double* acc, double scale, size_t n) {
    for (size_t x = 0; x < n; ++x) dst[x] = static_cast<float>(acc[x] * scale);
}

// dst[x] = pixel[x] - level[x].
ORVANE_ROW_LOOP void minus_level(double* dst, const uint16_t* pixel, const float* level, size_t n) {
    for (size_t x = 0; x < n; ++x) dst[x] = double(pixel[x]) - double(level[x]);
}

// Rows of the background-subtracted image convolved along rows then columns, edges
// renormalised, produced in order 0, 1, ...; only a ring of row-filtered lines is kept.
class RowFilter {
public:
    RowFilter(const Image& img, const BackgroundMap& bg, const std::vector<double>& w)
        : img_(img), bg_(bg), w_(w), W_(img.width), H_(img.height),
          r_(static_cast<int32_t>(w.size() / 2)), taps_(2 * r_ + 1),
          rowsum_(inside_weight_sums(w, W_)), colsum_(inside_weight_sums(w, H_)),
          ring_(static_cast<size_t>(W_) * static_cast<size_t>(taps_)),
          level_(static_cast<size_t>(W_)), sub_(static_cast<size_t>(W_)),
          acc_(static_cast<size_t>(W_)), ring_rows_(static_cast<size_t>(taps_)),
          shifted_(static_cast<size_t>(taps_)) {
        for (double v : w_) full_ += v;
    }

    // Writes the filtered row `y` (the next one) into dst (width values).
    void next(int32_t y, float* dst) {
        const int32_t need = std::min(H_ - 1, y + r_);
        while (next_row_ <= need) row_filter(next_row_++);
        const size_t Ws = static_cast<size_t>(W_);
        std::fill(acc_.begin(), acc_.end(), 0.0);
        const int32_t i0 = std::max(-r_, -y);
        const int32_t i1 = std::min(r_, H_ - 1 - y);
        double* acc = acc_.data();
        size_t n = 0;
        for (int32_t i = i0; i <= i1; ++i)
            ring_rows_[n++] = ring_.data() + static_cast<size_t>((y + i) % taps_) * Ws;
        add_taps(acc, ring_rows_.data(), w_.data() + (i0 + r_), n, Ws);
        scaled_to_float(dst, acc, 1.0 / colsum_[static_cast<size_t>(y)], Ws);
    }

private:
    // Row y of the image minus its background, convolved along the row, into the ring.
    void row_filter(int32_t y) {
        const size_t Ws = static_cast<size_t>(W_);
        const uint16_t* p = img_.pixels.data() + static_cast<size_t>(y) * Ws;
        bg_.level_row(y, level_.data());
        double* sub = sub_.data();
        minus_level(sub, p, level_.data(), Ws);
        float* dst = ring_.data() + static_cast<size_t>(y % taps_) * Ws;
        auto edge = [&](int32_t x) {
            const int32_t i0 = std::max(-r_, -x);
            const int32_t i1 = std::min(r_, W_ - 1 - x);
            double s = 0.0;
            for (int32_t i = i0; i <= i1; ++i)
                s += w_[static_cast<size_t>(i + r_)] * sub[static_cast<size_t>(x + i)];
            dst[x] = static_cast<float>(s / rowsum_[static_cast<size_t>(x)]);
        };
        const int32_t xa = std::min(r_, W_), xb = std::max(xa, W_ - r_);
        for (int32_t x = 0; x < xa; ++x) edge(x);
        // Interior: the taps in order for every pixel at once, so each sum is formed in the
        // same order as at the edges (first tap first).
        double* acc = acc_.data();
        const size_t n = static_cast<size_t>(xb - xa);
        if (n > 0) {
            std::fill(acc, acc + n, 0.0);
            for (int32_t i = 0; i < taps_; ++i)
                shifted_[static_cast<size_t>(i)] = sub + (xa - r_ + i);
            add_taps(acc, shifted_.data(), w_.data(), static_cast<size_t>(taps_), n);
            scaled_to_float(dst + xa, acc, 1.0 / full_, n);
        }
        for (int32_t x = xb; x < W_; ++x) edge(x);
    }

    const Image& img_;
    const BackgroundMap& bg_;
    const std::vector<double>& w_;
    const int32_t W_, H_, r_, taps_;
    const std::vector<double> rowsum_, colsum_;
    double full_ = 0.0;
    std::vector<float> ring_;    // taps row-filtered lines, line y at y % taps
    std::vector<float> level_;   // background level of the line being filtered
    std::vector<double> sub_;    // that line minus its background
    std::vector<double> acc_;    // column sums of one output row (or one line's interior)
    std::vector<const float*> ring_rows_;  // the ring lines of one output row, in tap order
    std::vector<const double*> shifted_;   // the line shifted by each tap
    int32_t next_row_ = 0;       // next line to row-filter into the ring
};

}  // namespace

// The half-width stops at `reach`: weights farther out than the image's larger side never
// meet a pixel, and an absurd width must not overflow the integer half-width.
std::vector<double> make_kernel(double width, int32_t reach) {
    if (!(width > 0.0)) return {1.0, 2.0, 1.0};
    const double half = std::min({std::ceil(3.0 * width), static_cast<double>(reach), 16777216.0});
    const int32_t r = std::max(1, static_cast<int32_t>(half));
    std::vector<double> w(static_cast<size_t>(2 * r + 1));
    for (int32_t i = -r; i <= r; ++i)
        w[static_cast<size_t>(i + r)] = std::exp(-0.5 * i * i / (width * width));
    return w;
}

size_t AbovePixels::add_row(int32_t y, const float* F, const float* N, double k, double factor) {
    const size_t first = value_.size();
    const size_t base = static_cast<size_t>(y) * static_cast<size_t>(W_);
    const double t = k * factor;
    for (int32_t x = 0; x < W_; ++x) {
        if (!(double(F[x]) > t * double(N[x]))) continue;
        const size_t i = base + static_cast<size_t>(x);
        bits_[i >> 6] |= uint64_t(1) << (i & 63);
        value_.push_back(F[x]);
        further_.push_back(0);
    }
    return first;
}

void AbovePixels::mark_maxima(int32_t y, size_t first, const float* const rows[5],
                              const float* N, double k, double factor) {
    const size_t base = static_cast<size_t>(y) * static_cast<size_t>(W_);
    const size_t end = base + static_cast<size_t>(W_);
    size_t r = first;
    for (size_t i = next_above(base, end); i < end; i = next_above(i + 1, end)) {
        const int32_t x = static_cast<int32_t>(i - base);
        const float fv = rows[2][x];
        const double sig = double(fv) / (double(N[x]) * factor);
        bool strict = sig > k;
        for (int32_t dy = 0; dy < 5 && strict; ++dy) {
            if (!rows[dy]) continue;
            for (int32_t dx = -2; dx <= 2; ++dx) {
                if (dx == 0 && dy == 2) continue;
                const int32_t xx = x + dx;
                if (xx < 0 || xx >= W_) continue;
                if (rows[dy][xx] >= fv) {
                    strict = false;
                    break;
                }
            }
        }
        further_[r++] = strict ? 1 : 0;
    }
}

void AbovePixels::finish() {
    before_.resize(words_);
    size_t n = 0;
    for (size_t w = 0; w < words_; ++w) {
        before_[w] = n;
        n += static_cast<size_t>(std::popcount(bits_[w]));
    }
}

size_t AbovePixels::next_above(size_t i, size_t end) const {
    size_t w = i >> 6;
    uint64_t m = i < end ? bits_[w] & (~uint64_t(0) << (i & 63)) : 0;
    while (m == 0) {
        if ((++w) * 64 >= end) return end;
        m = bits_[w];
    }
    return std::min(end, w * 64 + static_cast<size_t>(std::countr_zero(m)));
}

AbovePixels threshold_image(const Image& img, const BackgroundMap& bg,
                            const std::vector<double>& w, double k, double factor,
                            std::vector<float>* filtered_out) {
    const int32_t W = img.width, H = img.height;
    const size_t Ws = static_cast<size_t>(W);
    AbovePixels above(W, H);
    RowFilter filter(img, bg, w);
    std::vector<float> ring;
    if (filtered_out)
        filtered_out->assign(Ws * static_cast<size_t>(H), 0.0f);
    else
        ring.resize(Ws * 5);
    auto row = [&](int32_t y) -> float* {
        if (y < 0 || y >= H) return nullptr;
        return filtered_out ? filtered_out->data() + static_cast<size_t>(y) * Ws
                            : ring.data() + static_cast<size_t>(y % 5) * Ws;
    };
    std::vector<float> noise(Ws * 5);
    size_t first[5] = {};
    auto maxima = [&](int32_t y) {
        const float* rows[5];
        for (int32_t d = 0; d < 5; ++d) rows[d] = (y - 2 + d < H) ? row(y - 2 + d) : nullptr;
        above.mark_maxima(y, first[y % 5], rows, noise.data() + static_cast<size_t>(y % 5) * Ws,
                          k, factor);
    };
    for (int32_t y = 0; y < H; ++y) {
        float* F = row(y);
        filter.next(y, F);
        float* N = noise.data() + static_cast<size_t>(y % 5) * Ws;
        bg.noise_row(y, N);
        first[y % 5] = above.add_row(y, F, N, k, factor);
        if (y >= 2) maxima(y - 2);
    }
    for (int32_t y = std::max(0, H - 2); y < H; ++y) maxima(y);
    above.finish();
    return above;
}

}  // namespace orvane::detail
