// Frame detection: separable kernel filter, threshold, 8-connected regions, deblending
// peaks, measurement and thinning; optional matched-filter second pass. The background mesh
// is in background.cpp.
#include "detect/detect.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <limits>

#include "detect/detect_internal.h"
#include "session/cancel.h"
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

// Background-subtracted image convolved along rows then columns, edges renormalised.
// Only a ring of row-filtered lines is kept while the column pass runs.
std::vector<float> filter_image(const Image& img, const BackgroundMap& bg,
                                const std::vector<double>& w) {
    const int32_t W = img.width, H = img.height;
    const int32_t r = static_cast<int32_t>(w.size() / 2);
    const int32_t taps = 2 * r + 1;
    const std::vector<double> rowsum = inside_weight_sums(w, W);
    const std::vector<double> colsum = inside_weight_sums(w, H);
    const size_t Ws = static_cast<size_t>(W);
    double full = 0.0;
    for (double v : w) full += v;

    std::vector<float> out(Ws * static_cast<size_t>(H));
    std::vector<float> ring(Ws * static_cast<size_t>(taps));
    std::vector<double> sub(Ws);
    std::vector<double> acc(Ws);
    int32_t next_row = 0;  // next row to row-filter into the ring

    auto row_filter = [&](int32_t y) {
        const uint16_t* p = img.pixels.data() + static_cast<size_t>(y) * Ws;
        const float* lv = bg.level.data() + static_cast<size_t>(y) * Ws;
        for (int32_t x = 0; x < W; ++x) sub[static_cast<size_t>(x)] = double(p[x]) - double(lv[x]);
        float* dst = ring.data() + static_cast<size_t>(y % taps) * Ws;
        auto edge = [&](int32_t x) {
            const int32_t i0 = std::max(-r, -x);
            const int32_t i1 = std::min(r, W - 1 - x);
            double s = 0.0;
            for (int32_t i = i0; i <= i1; ++i)
                s += w[static_cast<size_t>(i + r)] * sub[static_cast<size_t>(x + i)];
            dst[x] = static_cast<float>(s / rowsum[static_cast<size_t>(x)]);
        };
        const int32_t xa = std::min(r, W), xb = std::max(xa, W - r);
        for (int32_t x = 0; x < xa; ++x) edge(x);
        const double inv = 1.0 / full;
        const double* wp = w.data();
        for (int32_t x = xa; x < xb; ++x) {
            const double* sp = sub.data() + (x - r);
            double s = 0.0;
            for (int32_t i = 0; i < taps; ++i) s += wp[i] * sp[i];
            dst[x] = static_cast<float>(s * inv);
        }
        for (int32_t x = xb; x < W; ++x) edge(x);
    };

    for (int32_t y = 0; y < H; ++y) {
        check_cancel();
        const int32_t need = std::min(H - 1, y + r);
        while (next_row <= need) row_filter(next_row++);
        std::fill(acc.begin(), acc.end(), 0.0);
        const int32_t i0 = std::max(-r, -y);
        const int32_t i1 = std::min(r, H - 1 - y);
        for (int32_t i = i0; i <= i1; ++i) {
            const double wi = w[static_cast<size_t>(i + r)];
            const float* src = ring.data() + static_cast<size_t>((y + i) % taps) * Ws;
            for (size_t x = 0; x < Ws; ++x) acc[x] += wi * src[x];
        }
        const double inv = 1.0 / colsum[static_cast<size_t>(y)];
        float* dst = out.data() + static_cast<size_t>(y) * Ws;
        for (size_t x = 0; x < Ws; ++x) dst[x] = static_cast<float>(acc[x] * inv);
    }
    return out;
}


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

// Regions of 8-connected pixels whose filtered value exceeds k times the filtered noise
// (noise x factor). A region of more than two pixels gives a candidate at its brightest
// pixel (background-subtracted, unfiltered), and one more at every other pixel of it whose
// significance exceeds k and whose filtered value is a strict maximum over its 5 x 5
// neighbourhood.
std::vector<DetectionCandidate> find_candidates(const Image& img, const BackgroundMap& bg,
                                                const std::vector<float>& F, double k,
                                                double factor) {
    const int32_t W = img.width, H = img.height;
    const size_t npix = static_cast<size_t>(W) * static_cast<size_t>(H);
    auto above = [&](size_t i) {
        return double(F[i]) > k * factor * double(bg.noise[i]);
    };
    std::vector<DetectionCandidate> cands;
    std::vector<uint8_t> visited(npix, 0);
    std::vector<int32_t> queue;
    for (int32_t y = 0; y < H; ++y) {
        check_cancel();
        for (int32_t x = 0; x < W; ++x) {
            const size_t i0 = static_cast<size_t>(y) * W + x;
            if (visited[i0] || !above(i0)) continue;
            queue.clear();
            queue.push_back(static_cast<int32_t>(i0));
            visited[i0] = 1;
            size_t head = 0;
            size_t peak = i0;
            double peak_v = double(img.pixels[i0]) - double(bg.level[i0]);
            while (head < queue.size()) {
                const size_t i = static_cast<size_t>(queue[head++]);
                const double v = double(img.pixels[i]) - double(bg.level[i]);
                if (v > peak_v) {
                    peak_v = v;
                    peak = i;
                }
                const int32_t px = static_cast<int32_t>(i % W), py = static_cast<int32_t>(i / W);
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    const int32_t yy = py + dy;
                    if (yy < 0 || yy >= H) continue;
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const int32_t xx = px + dx;
                        if (xx < 0 || xx >= W) continue;
                        const size_t j = static_cast<size_t>(yy) * W + xx;
                        if (visited[j] || !above(j)) continue;
                        visited[j] = 1;
                        queue.push_back(static_cast<int32_t>(j));
                    }
                }
            }
            const int32_t count = static_cast<int32_t>(queue.size());
            if (count <= 2) continue;
            auto sig = [&](size_t i) { return double(F[i]) / (double(bg.noise[i]) * factor); };
            cands.push_back({static_cast<int32_t>(peak % W), static_cast<int32_t>(peak / W), count,
                             sig(peak)});
            for (int32_t qi : queue) {
                const size_t i = static_cast<size_t>(qi);
                if (i == peak) continue;
                const double s = sig(i);
                if (!(s > k)) continue;
                const int32_t px = static_cast<int32_t>(i % W), py = static_cast<int32_t>(i / W);
                const float fv = F[i];
                bool strict = true;
                for (int32_t dy = -2; dy <= 2 && strict; ++dy) {
                    const int32_t yy = py + dy;
                    if (yy < 0 || yy >= H) continue;
                    for (int32_t dx = -2; dx <= 2; ++dx) {
                        if (dx == 0 && dy == 0) continue;
                        const int32_t xx = px + dx;
                        if (xx < 0 || xx >= W) continue;
                        if (F[static_cast<size_t>(yy) * W + xx] >= fv) {
                            strict = false;
                            break;
                        }
                    }
                }
                if (strict) cands.push_back({px, py, count, s});
            }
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
        if (i % 64 == 0) check_cancel();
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
    const size_t npix = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
    if (bg.level.size() != npix || bg.noise.size() != npix) return {};

    std::vector<float> F = filter_image(img, bg, w);
    const std::vector<DetectionCandidate> cands =
        find_candidates(img, bg, F, params.detect_sigma, factor);
    const std::vector<double> nearest = nearest_distances(cands, img.width, img.height);
    std::vector<Detection> result = without_close_duplicates(
        measure_candidates(img, params, cands, nearest), img.width, img.height);
    if (filtered_out) *filtered_out = std::move(F);
    return result;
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

    std::vector<float> filtered;
    double factor = 0.0;
    dets = detect_pass(img, params, bg, sigma, &filtered, &factor);

    if (params.trail_detect) {
        if (deferred) {
            deferred->background = std::move(bg.level);
            deferred->noise = std::move(bg.noise);
            deferred->filtered = std::move(filtered);
            deferred->sigma = sigma;
            deferred->noise_factor = factor;
            deferred->filled = true;
        } else {
            trail_search_inline(img, params, bg.level, bg.noise, sigma, filtered, factor, dets);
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
