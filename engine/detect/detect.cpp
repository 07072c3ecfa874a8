// Frame detection: 8-connected regions of the thresholded image, deblending peaks,
// measurement and thinning; optional matched-filter second pass. The background mesh is in
// background.cpp, the filter and the threshold in threshold.cpp.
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

// The top of the filtered hill that above pixel i lies on: steps to the highest of the eight
// neighbours (above pixels only) while that is higher; i itself when it is a top.
size_t uphill(const detail::AbovePixels& above, size_t i, int32_t W, int32_t H) {
    const size_t Ws = static_cast<size_t>(W);
    for (;;) {
        const int32_t x = static_cast<int32_t>(i % Ws), y = static_cast<int32_t>(i / Ws);
        size_t best = i;
        float best_v = above.value(i);
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t xx = x + dx, yy = y + dy;
                if (xx < 0 || xx >= W || yy < 0 || yy >= H) continue;
                const size_t j = static_cast<size_t>(yy) * Ws + static_cast<size_t>(xx);
                if (above.above(j) && above.value(j) > best_v) {
                    best_v = above.value(j);
                    best = j;
                }
            }
        if (best == i) return i;
        i = best;
    }
}

// Significance of a bright source: its brightest pixel is its own, not noise.
constexpr double kBrightSignificance = 50.0;

// Regions of 8-connected above pixels, walked breadth first from the first pixel in row
// order. A region of more than two pixels gives a candidate at its brightest pixel
// (background-subtracted, unfiltered; the first found wins ties), then one at each of its
// further candidates in walking order. A source that is not bright is one candidate: its
// brightest pixel is mostly a noise spike a few pixels from the top of the filtered hill it
// lies on, and two candidates would split it, each measured within half their distance. It
// is measured from that top when the top is a further candidate whose own value stands
// above the background, else from the brightest pixel.
std::vector<DetectionCandidate> find_candidates(const Image& img, const BackgroundMap& bg,
                                                detail::AbovePixels& above, double factor) {
    const int32_t W = img.width, H = img.height;
    const size_t Ws = static_cast<size_t>(W);
    auto sig = [&](size_t i) {
        const int32_t x = static_cast<int32_t>(i % Ws), y = static_cast<int32_t>(i / Ws);
        return double(above.value(i)) / (double(bg.noise_at(x, y)) * factor);
    };
    auto height = [&](size_t i) {
        const int32_t x = static_cast<int32_t>(i % Ws), y = static_cast<int32_t>(i / Ws);
        return double(img.pixels[i]) - double(bg.level_at(x, y));
    };
    std::vector<DetectionCandidate> cands;
    std::vector<size_t> queue;
    int32_t region = 0;
    size_t region_checks = 0;
    for (size_t i0 = above.next_unwalked(0); i0 != detail::AbovePixels::npos;
         i0 = above.next_unwalked(i0 + 1)) {
        if (++region_checks % 256 == 0) check_cancel();
        above.take(i0);
        queue.clear();
        queue.push_back(i0);
        size_t head = 0;
        size_t peak = i0;
        const int32_t x0 = static_cast<int32_t>(i0 % Ws), y0 = static_cast<int32_t>(i0 / Ws);
        double peak_v = double(img.pixels[i0]) - double(bg.level_at(x0, y0));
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
        const size_t top = uphill(above, peak, W, H);
        const bool faint = sig(top) < kBrightSignificance;
        const bool from_top = faint && top != peak && above.further_candidate(top) && height(top) > 0.0;
        if (!from_top)
            cands.push_back({static_cast<int32_t>(peak % Ws), static_cast<int32_t>(peak / Ws),
                             count, sig(peak), region});
        for (size_t i : queue) {
            if (i == peak || (i == top && faint && !from_top) || !above.further_candidate(i)) continue;
            cands.push_back({static_cast<int32_t>(i % Ws), static_cast<int32_t>(i / Ws), count,
                             sig(i), region});
        }
        ++region;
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

// A measured candidate and the region it came from.
struct Measured {
    Detection d;
    int32_t region;
};

// Measures every candidate away from the edges (aperture radius + 1 plus the margins) whose
// start pixel is below saturation, with a centroid radius of half the distance to its
// nearest neighbour (at least 2 px), and keeps the plausible measurements: positive finite
// flux, FWHM within min_fwhm...6 (R + 1), centre on the image, finite signal-to-noise.
std::vector<Measured> measure_candidates(const Image& img, const DetectionParams& params,
                                         const std::vector<DetectionCandidate>& cands,
                                         const std::vector<double>& nearest) {
    const int32_t W = img.width, H = img.height;
    const int32_t R = params.aperture_radius;
    const int32_t m = R < 1 ? 2 : R + 1;
    const double max_fwhm = 6.0 * (R + 1);
    std::vector<Measured> kept;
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
        kept.push_back({d, c.region});
    }
    return kept;
}

// Brightest first; a measurement within 1.5 px of a brighter one already kept goes (two
// candidates of one source).
std::vector<Measured> without_close_duplicates(std::vector<Measured> measured, int32_t W,
                                               int32_t H) {
    std::stable_sort(measured.begin(), measured.end(),
                     [](const Measured& a, const Measured& b) { return a.d.flux > b.d.flux; });
    std::vector<Measured> result;
    PointGrid grid(W, H, 8);
    for (const Measured& m : measured) {
        const Detection& d = m.d;
        bool close = false;
        grid.visit(d.x, d.y, 1.5, [&](int32_t id) {
            const Detection& o = result[static_cast<size_t>(id)].d;
            if (std::hypot(o.x - d.x, o.y - d.y) < 1.5) close = true;
        });
        if (close) continue;
        grid.add(d.x, d.y, static_cast<int32_t>(result.size()));
        result.push_back(m);
    }
    return result;
}

// Pieces of a bright source: a knot of its halo, a diffraction spike, a second peak on its
// flat top. Such a piece lies in the same region as a bright source (significance of 50 or
// more) of larger flux, and does not rise above the lowest value on the straight line to the
// nearest such source by more than the detection limit of the first pass (for the
// background noise and the photon noise of its height); a source of its own stands out of
// that valley, and one whose line leaves the region is separated from the bright one. The
// heights are those of the image smoothed by the first pass's 1-2-1 kernel
// (background-subtracted), at the pixels the measurements started from: the matched filter
// smooths the dip between two close stars away. Pieces are dropped.
std::vector<Detection> without_source_pieces(const Image& img,
                                             const std::vector<Measured>& measured,
                                             const detail::AbovePixels& above,
                                             const BackgroundMap& bg, double k, double gain) {
    const size_t W = static_cast<size_t>(bg.width);
    auto at = [&](int32_t x, int32_t y) {
        return static_cast<size_t>(y) * W + static_cast<size_t>(x);
    };
    // Height of the smoothed image at (x, y), one pixel or more inside the image.
    auto height = [&](int32_t x, int32_t y) {
        static constexpr double w[3] = {1.0, 2.0, 1.0};
        double s = 0.0;
        for (int32_t j = -1; j <= 1; ++j)
            for (int32_t i = -1; i <= 1; ++i)
                s += w[i + 1] * w[j + 1] *
                     (double(img.pixels[at(x + i, y + j)]) - double(bg.level_at(x + i, y + j)));
        return s / 16.0;
    };
    constexpr double kFirstPassFactor = 6.0 / 16.0;  // noise factor of the 1-2-1 kernel
    std::vector<double> peak(measured.size());
    for (size_t i = 0; i < measured.size(); ++i)
        peak[i] = height(measured[i].d.px, measured[i].d.py);
    // The measurements of each region together.
    std::vector<size_t> order(measured.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return measured[a].region < measured[b].region;
    });
    std::vector<size_t> group_begin(measured.size());
    for (size_t q = 0; q < order.size(); ++q)
        group_begin[q] = (q > 0 && measured[order[q]].region == measured[order[q - 1]].region)
                             ? group_begin[q - 1]
                             : q;
    std::vector<char> keep(measured.size(), 1);
    for (size_t q = 0; q < order.size(); ++q) {
        const Detection& d = measured[order[q]].d;
        const double f = peak[order[q]];
        // The nearest bright source of larger flux in the same region.
        const Detection* parent = nullptr;
        double best = std::numeric_limits<double>::infinity();
        for (size_t u = group_begin[q];
             u < order.size() && measured[order[u]].region == measured[order[q]].region; ++u) {
            const Detection& o = measured[order[u]].d;
            if (!(o.flux > d.flux) || !(o.significance >= kBrightSignificance)) continue;
            const double r = std::hypot(double(o.px - d.px), double(o.py - d.py));
            if (r < best) {
                best = r;
                parent = &o;
            }
        }
        bool piece = false;
        if (parent) {
            const int32_t dx = parent->px - d.px, dy = parent->py - d.py;
            const int32_t n = std::max(std::abs(dx), std::abs(dy));
            double lowest = f;
            bool inside = true;
            for (int32_t t = 1; t <= n && inside; ++t) {
                const int32_t x = d.px + static_cast<int32_t>(std::lround(double(dx) * t / n));
                const int32_t y = d.py + static_cast<int32_t>(std::lround(double(dy) * t / n));
                inside = above.above(at(x, y));
                if (inside) lowest = std::min(lowest, height(x, y));
            }
            // The noise at the piece: the background's and the photon noise of its height.
            const double sky = double(bg.noise_at(d.px, d.py));
            const double noise = std::sqrt(sky * sky + std::max(0.0, f) / gain);
            piece = inside && f - lowest <= k * kFirstPassFactor * noise;
        }
        if (piece) keep[order[q]] = 0;
    }
    std::vector<Detection> out;
    for (size_t i = 0; i < measured.size(); ++i)
        if (keep[i]) out.push_back(measured[i].d);
    return out;
}

}  // namespace

std::vector<Detection> detect_pass(const Image& img, const DetectionParams& params,
                                   const BackgroundMap& bg, double filter_width,
                                   std::vector<float>* filtered_out, double* noise_factor_out) {
    const std::vector<double> w =
        detail::make_kernel(filter_width, std::max({img.width, img.height, 64}));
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

    detail::AbovePixels above =
        detail::threshold_image(img, bg, w, params.detect_sigma, factor, filtered_out);
    const std::vector<DetectionCandidate> cands = find_candidates(img, bg, above, factor);
    const std::vector<double> nearest = nearest_distances(cands, img.width, img.height);
    const std::vector<Measured> measured = without_close_duplicates(
        measure_candidates(img, params, cands, nearest), img.width, img.height);
    return without_source_pieces(img, measured, above, bg, params.detect_sigma,
                                 params.gain > 0.0 ? params.gain : 1.0);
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
            deferred->mesh = bg;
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
