// Frame detection: separable kernel filter, threshold, 8-connected regions, deblending
// peaks, measurement and thinning; optional matched-filter second pass. The background mesh
// is in background.cpp.
#include "detect/detect.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <limits>

#include "detect/detect_internal.h"
#include "session/constants.h"
#include "session/settings.h"

namespace orvane {

namespace {

// Settings number when the key is present with a non-empty text.
bool present(const Settings& s, const char* key, double& v) {
    const std::string t = setting_text(s, key);
    if (t.empty()) return false;
    v = parse_number(t);
    return true;
}

// Truncation of a settings number to an int, kept inside a range the loops can take.
int32_t to_int(double v, double lo, double hi) {
    if (!(v >= lo)) v = lo;  // also NaN
    if (v > hi) v = hi;
    return static_cast<int32_t>(v);
}

// Buckets of candidate or detection indices over a coarse grid, for nearest-neighbour queries.
class PointGrid {
public:
    PointGrid(int32_t width, int32_t height, int32_t cell)
        : cell_(cell),
          nx_(std::max(1, (width + cell - 1) / cell)),
          ny_(std::max(1, (height + cell - 1) / cell)),
          cells_(static_cast<size_t>(nx_) * static_cast<size_t>(ny_)) {}

    void add(double x, double y, int32_t id) { cells_[index(x, y)].push_back(id); }

    template <class F>
    void visit(double x, double y, double radius, F&& f) const {
        const int32_t ci = cell_of(x, nx_), cj = cell_of(y, ny_);
        const int32_t reach = static_cast<int32_t>(std::min<double>(
            std::ceil(radius / cell_), static_cast<double>(std::max(nx_, ny_))));
        for (int32_t j = std::max(0, cj - reach); j <= std::min(ny_ - 1, cj + reach); ++j)
            for (int32_t i = std::max(0, ci - reach); i <= std::min(nx_ - 1, ci + reach); ++i)
                for (int32_t id : cells_[static_cast<size_t>(j) * nx_ + i]) f(id);
    }

    // Ring search: calls f on cells at Chebyshev ring distance `ring` around (x, y).
    template <class F>
    void visit_ring(double x, double y, int32_t ring, F&& f) const {
        const int32_t ci = cell_of(x, nx_), cj = cell_of(y, ny_);
        for (int32_t j = cj - ring; j <= cj + ring; ++j) {
            if (j < 0 || j >= ny_) continue;
            const bool edge_row = (j == cj - ring || j == cj + ring);
            for (int32_t i = ci - ring; i <= ci + ring; ++i) {
                if (i < 0 || i >= nx_) continue;
                if (!edge_row && i != ci - ring && i != ci + ring) continue;
                for (int32_t id : cells_[static_cast<size_t>(j) * nx_ + i]) f(id);
            }
        }
    }

    int32_t cell() const { return cell_; }
    int32_t max_ring() const { return std::max(nx_, ny_); }

private:
    int32_t cell_of(double v, int32_t n) const {
        int32_t c = static_cast<int32_t>(std::floor(v / cell_));
        return std::clamp(c, 0, n - 1);
    }
    size_t index(double x, double y) const {
        return static_cast<size_t>(cell_of(y, ny_)) * nx_ + cell_of(x, nx_);
    }
    int32_t cell_, nx_, ny_;
    std::vector<std::vector<int32_t>> cells_;
};

// One-dimensional kernel: 1-2-1 for width <= 0, else a Gaussian of standard deviation width.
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
            for (int32_t i = 0; i < taps_; ++i) shifted_[static_cast<size_t>(i)] = sub + (xa - r_ + i);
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

DetectionParams make_detection_params(const Settings& s) {
    DetectionParams p;
    double v = 0.0;
    if (present(s, "aperture_radius", v)) p.aperture_radius = to_int(v, 1.0, 1000.0);
    if (present(s, "detect_sigma", v) && v > 0.0) p.detect_sigma = v;
    if (present(s, "saturation", v) && v > 0.0) p.saturation = v;
    if (present(s, "min_fwhm", v)) p.min_fwhm = v;
    if (present(s, "plate_max_rms", v)) p.max_fit_rms = v;
    if (present(s, "background_mode", v)) p.fit_local_background = v != 0.0;
    if (present(s, "gain", v) && v > 0.0) p.gain = v;
    if (present(s, "matched_filter", v)) p.matched_filter = v != 0.0;
    if (present(s, "psf_beta", v) && v > 1.0) p.psf_beta = v;
    if (present(s, "trail_detect", v)) p.trail_detect = v != 0.0;
    if (present(s, "trail_max_len", v) && v > 0.0) p.trail_max_len = v;
    if (present(s, "trail_prescreen", v)) p.trail_prescreen = v != 0.0;
    if (present(s, "trail_fit_iter", v) && v > 0.0) {
        const int32_t it = to_int(v, 0.0, 1e6);
        if (it > 0) p.trail_fit_iter = it;
    }
    if (present(s, "trail_gate", v)) p.trail_gate = v;
    return p;
}

namespace {

// The pixels whose filtered value exceeds k times the filtered noise (noise x factor): one
// bit each, and for each of them, in row order, its filtered value and whether it is a
// further candidate of its region (significance above k and a strict maximum of the filtered
// values over its 5 x 5 neighbourhood). Filled a row at a time as the filter produces them.
class AbovePixels {
public:
    AbovePixels(int32_t width, int32_t height)
        : W_(width), words_((static_cast<size_t>(width) * static_cast<size_t>(height) + 63) / 64),
          bits_(words_, 0), visited_(words_, 0) {}

    bool above(size_t i) const { return (bits_[i >> 6] >> (i & 63)) & 1u; }
    // Above the threshold and not yet walked; marks it walked.
    bool take(size_t i) {
        const uint64_t m = uint64_t(1) << (i & 63);
        if (!(bits_[i >> 6] & m) || (visited_[i >> 6] & m)) return false;
        visited_[i >> 6] |= m;
        return true;
    }
    // Position of an above pixel among all of them (row order).
    size_t rank(size_t i) const {
        const uint64_t below = bits_[i >> 6] & ((uint64_t(1) << (i & 63)) - 1);
        return before_[i >> 6] + static_cast<size_t>(std::popcount(below));
    }
    float value(size_t i) const { return value_[rank(i)]; }
    bool further_candidate(size_t i) const { return further_[rank(i)] != 0; }

    // Next above pixel not yet walked at or after i, or npos.
    size_t next_unwalked(size_t i) const {
        size_t w = i >> 6;
        if (w >= words_) return npos;
        uint64_t m = bits_[w] & ~visited_[w] & (~uint64_t(0) << (i & 63));
        while (m == 0) {
            if (++w >= words_) return npos;
            m = bits_[w] & ~visited_[w];
        }
        return w * 64 + static_cast<size_t>(std::countr_zero(m));
    }

    // Marks the above pixels of row y (filtered values F, noise N) and returns the rank of
    // its first one.
    size_t add_row(int32_t y, const float* F, const float* N, double k, double factor) {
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

    // Decides the further candidates of row y, whose above pixels start at rank `first`:
    // rows[d] is the filtered row y - 2 + d (null outside the image), N the noise of row y.
    void mark_maxima(int32_t y, size_t first, const float* const rows[5], const float* N,
                     double k, double factor) {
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

    // Counts of above pixels before each word; call once every row is added.
    void finish() {
        before_.resize(words_);
        size_t n = 0;
        for (size_t w = 0; w < words_; ++w) {
            before_[w] = n;
            n += static_cast<size_t>(std::popcount(bits_[w]));
        }
    }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    // First above pixel in [i, end), or end.
    size_t next_above(size_t i, size_t end) const {
        size_t w = i >> 6;
        uint64_t m = i < end ? bits_[w] & (~uint64_t(0) << (i & 63)) : 0;
        while (m == 0) {
            if ((++w) * 64 >= end) return end;
            m = bits_[w];
        }
        return std::min(end, w * 64 + static_cast<size_t>(std::countr_zero(m)));
    }

    int32_t W_;
    size_t words_;
    std::vector<uint64_t> bits_, visited_;
    std::vector<size_t> before_;
    std::vector<float> value_;
    std::vector<uint8_t> further_;
};

// Filters the image and marks the pixels above the threshold. With `filtered_out` the whole
// filtered image is kept there as well; otherwise only a ring of five filtered rows.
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

// Regions of 8-connected above pixels, walked breadth first from the first pixel in row
// order. A region of more than two pixels gives a candidate at its brightest pixel
// (background-subtracted, unfiltered; the first found wins ties), then one at each of its
// further candidates in walking order.
std::vector<DetectionCandidate> find_candidates(const Image& img, const BackgroundMap& bg,
                                                AbovePixels& above, double factor) {
    const int32_t W = img.width, H = img.height;
    const size_t Ws = static_cast<size_t>(W);
    auto sig = [&](size_t i) {
        const int32_t x = static_cast<int32_t>(i % Ws), y = static_cast<int32_t>(i / Ws);
        return double(above.value(i)) / (double(bg.noise_at(x, y)) * factor);
    };
    std::vector<DetectionCandidate> cands;
    std::vector<size_t> queue;
    for (size_t i0 = above.next_unwalked(0); i0 != AbovePixels::npos;
         i0 = above.next_unwalked(i0 + 1)) {
        above.take(i0);
        queue.clear();
        queue.push_back(i0);
        size_t head = 0;
        size_t peak = i0;
        double peak_v = double(img.pixels[i0]) -
                        double(bg.level_at(static_cast<int32_t>(i0 % Ws), static_cast<int32_t>(i0 / Ws)));
        while (head < queue.size()) {
            const size_t i = queue[head++];
            const int32_t px = static_cast<int32_t>(i % Ws), py = static_cast<int32_t>(i / Ws);
            const double v = double(img.pixels[i]) - double(bg.level_at(px, py));
            if (v > peak_v) {
                peak_v = v;
                peak = i;
            }
            for (int32_t dy = -1; dy <= 1; ++dy) {
                const int32_t yy = py + dy;
                if (yy < 0 || yy >= H) continue;
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t xx = px + dx;
                    if (xx < 0 || xx >= W) continue;
                    const size_t j = static_cast<size_t>(yy) * Ws + static_cast<size_t>(xx);
                    if (above.take(j)) queue.push_back(j);
                }
            }
        }
        const int32_t count = static_cast<int32_t>(queue.size());
        if (count <= 2) continue;
        cands.push_back({static_cast<int32_t>(peak % Ws), static_cast<int32_t>(peak / Ws), count,
                         sig(peak)});
        for (size_t i : queue) {
            if (i == peak || !above.further_candidate(i)) continue;
            cands.push_back({static_cast<int32_t>(i % Ws), static_cast<int32_t>(i / Ws), count,
                             sig(i)});
        }
    }
    return cands;
}

// Distance from each candidate to its nearest neighbour, pixels (1e9 when alone).
std::vector<double> nearest_distances(const std::vector<DetectionCandidate>& cands, int32_t W,
                                      int32_t H) {
    std::vector<double> nearest(cands.size(), 1e9);
    if (cands.size() <= 1) return nearest;
    PointGrid grid(W, H, 32);
    for (size_t i = 0; i < cands.size(); ++i)
        grid.add(cands[i].x, cands[i].y, static_cast<int32_t>(i));
    for (size_t i = 0; i < cands.size(); ++i) {
        double best = 1e9;
        for (int32_t ring = 0; ring <= grid.max_ring(); ++ring) {
            // Points in ring n lie at least (n - 1) * cell away.
            if (ring >= 1 && (ring - 1) * static_cast<double>(grid.cell()) > best) break;
            grid.visit_ring(cands[i].x, cands[i].y, ring, [&](int32_t id) {
                if (static_cast<size_t>(id) == i) return;
                const double d = std::hypot(double(cands[static_cast<size_t>(id)].x - cands[i].x),
                                            double(cands[static_cast<size_t>(id)].y - cands[i].y));
                best = std::min(best, d);
            });
        }
        nearest[i] = best;
    }
    return nearest;
}

// Measures every candidate away from the edges (aperture radius + 1 plus the margins) whose
// start pixel is below saturation, with a centroid radius of half the distance to its
// nearest neighbour (at least 2 px), and keeps the plausible measurements: positive finite
// flux, FWHM within min_fwhm...6 (R + 1), centre on the image, finite signal-to-noise.
std::vector<Detection> measure_candidates(const Image& img, const DetectionParams& params,
                                          const std::vector<DetectionCandidate>& cands,
                                          const std::vector<double>& nearest) {
    const int32_t W = img.width, H = img.height;
    const int32_t R = params.aperture_radius;
    const int32_t m = R < 1 ? 2 : R + 1;
    const double max_fwhm = 6.0 * (R + 1);
    std::vector<Detection> kept;
    for (size_t i = 0; i < cands.size(); ++i) {
        const DetectionCandidate& c = cands[i];
        if (c.x < m + params.margin_left || c.y < m + params.margin_top ||
            c.x >= W - m - params.margin_right || c.y >= H - m - params.margin_bottom)
            continue;
        const double raw = img.pixels[static_cast<size_t>(c.y) * W + c.x];
        if (raw >= params.saturation) continue;
        Detection d;
        const double b = std::max(2.0, nearest[i] / 2.0 + 0.5);
        if (!measure_source(img, c.x, c.y, params, b, d)) continue;
        if (!(d.flux > 0.0) || !std::isfinite(d.flux)) continue;
        if (!(d.fwhm >= params.min_fwhm) || !(d.fwhm <= max_fwhm)) continue;
        if (!(d.x >= 0.0 && d.x <= W - 1) || !(d.y >= 0.0 && d.y <= H - 1)) continue;
        if (!std::isfinite(d.snr) || !std::isfinite(d.peak_snr)) continue;
        d.significance = c.significance;
        kept.push_back(d);
    }
    return kept;
}

// Brightest first; a measurement within 1.5 px of a brighter one already kept goes (two
// candidates of one source).
std::vector<Detection> without_close_duplicates(std::vector<Detection> measured, int32_t W,
                                                int32_t H) {
    std::stable_sort(measured.begin(), measured.end(),
                     [](const Detection& a, const Detection& b) { return a.flux > b.flux; });
    std::vector<Detection> result;
    PointGrid grid(W, H, 8);
    for (const Detection& d : measured) {
        bool close = false;
        grid.visit(d.x, d.y, 1.5, [&](int32_t id) {
            const Detection& o = result[static_cast<size_t>(id)];
            if (std::hypot(o.x - d.x, o.y - d.y) < 1.5) close = true;
        });
        if (close) continue;
        grid.add(d.x, d.y, static_cast<int32_t>(result.size()));
        result.push_back(d);
    }
    return result;
}

}  // namespace

std::vector<Detection> detect_pass(const Image& img, const DetectionParams& params,
                                   const BackgroundMap& bg, double filter_width,
                                   std::vector<float>* filtered_out, double* noise_factor_out) {
    const std::vector<double> w = make_kernel(filter_width, std::max({img.width, img.height, 64}));
    double sw = 0.0, sw2 = 0.0;
    for (double v : w) {
        sw += v;
        sw2 += v * v;
    }
    // Noise factor: the spread of filtered white noise over the noise, sqrt(sum w^2) / sum w
    // along each axis of the separable kernel, so sum w^2 / (sum w)^2 for both.
    const double factor = sw2 / (sw * sw);
    if (noise_factor_out) *noise_factor_out = factor;
    if (!detail::image_usable(img)) return {};
    if (bg.empty() || bg.width != img.width || bg.height != img.height) return {};

    AbovePixels above = threshold_image(img, bg, w, params.detect_sigma, factor, filtered_out);
    const std::vector<DetectionCandidate> cands = find_candidates(img, bg, above, factor);
    const std::vector<double> nearest = nearest_distances(cands, img.width, img.height);
    return without_close_duplicates(measure_candidates(img, params, cands, nearest), img.width,
                                    img.height);
}

std::vector<Detection> detect_frame(const Image& img, const DetectionParams& params,
                                    DeferredTrailInput* deferred, double* elapsed_seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!detail::image_usable(img)) return {};
    BackgroundMap bg = estimate_background(img, params);
    std::vector<Detection> dets = detect_pass(img, params, bg, 0.0);
    if (!params.matched_filter) return dets;

    std::vector<double> fwhm;
    for (const Detection& d : dets) {
        if (d.fitted && d.snr > 20.0 && d.peak < params.saturation &&
            d.fit_rms < params.max_fit_rms)
            fwhm.push_back(d.fwhm);
    }
    if (fwhm.size() < 5) return dets;
    const double sigma = median_of(fwhm) / kFwhmPerSigma;
    if (!(sigma > 0.6 && sigma <= 8.0)) return dets;

    // The filtered image is kept only for the trail search.
    std::vector<float> filtered;
    double factor = 0.0;
    dets = detect_pass(img, params, bg, sigma, params.trail_detect ? &filtered : nullptr, &factor);

    if (params.trail_detect) {
        if (deferred) {
            deferred->background = bg.level_plane();
            deferred->noise = bg.noise_plane();
            deferred->filtered = std::move(filtered);
            deferred->sigma = sigma;
            deferred->noise_factor = factor;
            deferred->filled = true;
        } else {
            trail_search_inline(img, params, bg, sigma, filtered, factor, dets);
        }
    }
    if (elapsed_seconds) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        *elapsed_seconds = static_cast<double>(ns) / 1e9;
    }
    return dets;
}

}  // namespace orvane
