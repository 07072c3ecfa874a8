// Shift-and-stack images: each frame's S/N image (background subtracted, over its noise,
// matched-filtered with the frame's PSF, stationary sources and saturation masked),
// registered and binned onto the reference grid, with its stacking weight; and the
// detections and tracks that earlier stages already gave to movers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "movers/stack_internal.h"
#include "session/constants.h"

namespace orvane::stack {

namespace {

// Mask radius (px) around a source whose peak is `peak_snr` times the background noise: out
// to where its wings fall to 0.03 of the noise per pixel (a quarter of the noise once the
// matched filter has gathered them), for wings as heavy as a Moffat profile with beta = 3
// (falling as r^-6); at least 2 FWHM.
double mask_radius(double peak_snr, double fwhm) {
    double r = 2.0;
    if (std::isfinite(peak_snr) && peak_snr > 0.0) r = std::clamp(std::pow(peak_snr / 0.03, 1.0 / 6.0), 2.0, 30.0);
    return std::min(r * fwhm, 300.0);
}

void mark_disc(std::vector<uint8_t>& mask, int w, int h, double x, double y, double r) {
    if (!std::isfinite(x) || !std::isfinite(y) || !(r > 0.0)) return;
    const int y0 = std::max(0, static_cast<int>(std::floor(y - r))), y1 = std::min(h - 1, static_cast<int>(std::ceil(y + r)));
    const int x0 = std::max(0, static_cast<int>(std::floor(x - r))), x1 = std::min(w - 1, static_cast<int>(std::ceil(x + r)));
    for (int j = y0; j <= y1; ++j)
        for (int i = x0; i <= x1; ++i)
            if ((i - x) * (i - x) + (j - y) * (j - y) <= r * r) mask[static_cast<size_t>(j) * w + i] = 1;
}

// Marks every pixel within `r` (a square) of a set pixel of `seed`.
void dilate_into(const std::vector<uint8_t>& seed, int w, int h, int r, std::vector<uint8_t>& mask) {
    std::vector<uint8_t> rows(seed.size(), 0);
    for (int j = 0; j < h; ++j) {
        const uint8_t* s = &seed[static_cast<size_t>(j) * w];
        int last = -1000000;  // column of the last seed pixel seen
        for (int i = 0; i < w + r; ++i) {
            if (i < w && s[i]) last = i;
            if (i - r >= 0 && i - last <= 2 * r) rows[static_cast<size_t>(j) * w + (i - r)] = 1;
        }
        last = 1000000;
        for (int i = w - 1; i >= 0; --i) {
            if (s[i]) last = i;
            if (last - i <= r) rows[static_cast<size_t>(j) * w + i] = 1;
        }
    }
    for (int i = 0; i < w; ++i) {
        int last = -1000000;
        for (int j = 0; j < h; ++j) {
            if (rows[static_cast<size_t>(j) * w + i]) last = j;
            if (j - last <= r) mask[static_cast<size_t>(j) * w + i] = 1;
        }
        last = 1000000;
        for (int j = h - 1; j >= 0; --j) {
            if (rows[static_cast<size_t>(j) * w + i]) last = j;
            if (last - j <= r) mask[static_cast<size_t>(j) * w + i] = 1;
        }
    }
}

// Pixels that must not stack: stationary sources, plate and trail stars, the detections of
// movers already found, catalogue stars, and saturated pixels.
std::vector<uint8_t> stationary_mask(const Search& s, size_t k, double noise) {
    const Frame& f = s.frame_of(k);
    const StackFrame& sf = s.sf[k];
    const int w = f.width, h = f.height;
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h, 0);
    const std::vector<char>& used = s.used[sf.frame];
    const std::vector<char>& still = s.still[sf.frame];
    for (size_t d = 0; d < f.detections.size(); ++d) {
        const int32_t st = d < f.detection_status.size() ? f.detection_status[d] : 0;
        if (st != 2 && st != 3 && !used[d] && !still[d]) continue;
        const Detection& det = f.detections[d];
        mark_disc(mask, w, h, det.x, det.y, mask_radius(det.peak_snr, sf.fwhm));
    }
    const double zp = f.plate.zero_point;
    const double area = kTwoPi * sf.shape.sigma_x * sf.shape.sigma_y;
    for (size_t i = 0; i < s.stars.size(); ++i) {
        if (!on_near_side(s.stars.ra[i], s.stars.dec[i], f.plate.ra0, f.plate.dec0)) continue;
        const PixelCoord p = sky_to_pixel(f.plate, s.stars.ra[i], s.stars.dec[i]);
        if (!p.ok || p.x < -200 || p.y < -200 || p.x > w + 200 || p.y > h + 200) continue;
        double peak = 100.0;
        if (std::isfinite(zp) && std::isfinite(s.stars.mag[i]))
            peak = std::pow(10.0, 0.4 * (zp - s.stars.mag[i])) / area / noise;
        mark_disc(mask, w, h, p.x, p.y, mask_radius(peak, sf.fwhm));
    }
    std::vector<uint8_t> saturated(mask.size(), 0);
    bool any = false;
    for (size_t q = 0; q < mask.size(); ++q)
        if (f.pixels[q] >= s.set.params.saturation) saturated[q] = 1, any = true;
    // A saturated star may be missing from the detections and the catalogue: its halo is
    // masked as that of a star that just saturates, around every saturated pixel.
    if (any) dilate_into(saturated, w, h, static_cast<int>(std::ceil(mask_radius(s.set.params.saturation / noise, sf.fwhm))), mask);
    return mask;
}

// out[i] += a * x[i], eight at a time so that the compiler uses vector instructions.
void axpy(float* __restrict out, const float* __restrict x, float a, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int u = 0; u < 8; ++u) out[i + u] += a * x[i + u];
    for (; i < n; ++i) out[i] += a * x[i];
}

// Standard deviation, for unit-variance independent input, of a smoothing with `kernel`
// (half-width r, centre at r) renormalised to the part inside 0 ... n - 1, per position.
std::vector<float> smoothing_noise(const std::vector<float>& kernel, int r, int n) {
    std::vector<float> out(static_cast<size_t>(n));
    for (int x = 0; x < n; ++x) {
        double sum = 0.0, sum2 = 0.0;
        for (int i = std::max(-r, -x); i <= std::min(r, n - 1 - x); ++i) {
            sum += kernel[static_cast<size_t>(i + r)];
            sum2 += static_cast<double>(kernel[static_cast<size_t>(i + r)]) * kernel[static_cast<size_t>(i + r)];
        }
        out[static_cast<size_t>(x)] = static_cast<float>(std::sqrt(sum2) / sum);
    }
    return out;
}

// Gaussian smoothing of a w x h image, separable, with the kernel renormalised to the part
// inside the image; then divided by its own noise, so that unit-variance independent input
// pixels give a unit-variance output everywhere (the edges included).
void smooth_to_snr(std::vector<float>& img, int w, int h, double sigma) {
    const int r = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
    std::vector<float> k(static_cast<size_t>(2 * r + 1));
    for (int i = -r; i <= r; ++i) k[static_cast<size_t>(i + r)] = static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)));
    const std::vector<float> noise_x = smoothing_noise(k, r, w), noise_y = smoothing_noise(k, r, h);
    std::vector<float> tmp(img.size(), 0.0f), row(static_cast<size_t>(w) + 2 * r, 0.0f);
    for (int j = 0; j < h; ++j) {  // along rows
        std::memcpy(&row[static_cast<size_t>(r)], &img[static_cast<size_t>(j) * w], sizeof(float) * w);
        float* out = &tmp[static_cast<size_t>(j) * w];
        for (int i = -r; i <= r; ++i) axpy(out, &row[static_cast<size_t>(r + i)], k[static_cast<size_t>(i + r)], w);
        for (int x = 0; x < w; ++x) {
            double in = 0.0;
            for (int i = std::max(-r, -x); i <= std::min(r, w - 1 - x); ++i) in += k[static_cast<size_t>(i + r)];
            out[x] = static_cast<float>(out[x] / in / noise_x[static_cast<size_t>(x)]);
        }
    }
    for (int j = 0; j < h; ++j) {  // along columns, row by row
        float* out = &img[static_cast<size_t>(j) * w];
        std::fill(out, out + w, 0.0f);
        double in = 0.0;
        for (int i = std::max(-r, -j); i <= std::min(r, h - 1 - j); ++i) {
            axpy(out, &tmp[static_cast<size_t>(j + i) * w], k[static_cast<size_t>(i + r)], w);
            in += k[static_cast<size_t>(i + r)];
        }
        const auto scale = static_cast<float>(1.0 / in / noise_y[static_cast<size_t>(j)]);
        for (int x = 0; x < w; ++x) out[x] *= scale;
    }
}

// The S/N image of frame k on the binned reference grid, unit noise, not yet clipped.
void frame_snr(Search& s, size_t k) {
    StackFrame& sf = s.sf[k];
    const Frame& f = s.frame_of(k);
    const Plan& p = s.plan;
    const int w = f.width, h = f.height;
    sf.snr.assign(static_cast<size_t>(p.wb) * p.hb, 0.0f);
    std::vector<float> level, noise;
    {
        const BackgroundMap bg = estimate_background(f, s.set.params);
        level = bg.level_plane();
        noise = bg.noise_plane();
    }
    if (level.size() != f.pixels.size() || noise.size() != f.pixels.size()) return;
    std::vector<double> sample;
    for (size_t q = 0; q < noise.size(); q += 97) sample.push_back(noise[q]);
    sf.noise = median_of(sample);
    std::vector<uint8_t> mask = stationary_mask(s, k, sf.noise);
    std::vector<float> img(f.pixels.size());
    const auto clip = static_cast<float>(s.set.clip);
    // Pixels brighter than three times the clip level belong to nothing this search looks
    // for (a faint mover's pixels stay far below): cosmic rays, hot pixels and bright
    // sources that no earlier stage claimed are masked, one FWHM and a half around.
    std::vector<uint8_t> bright(mask.size(), 0);
    bool any = false;
    for (size_t q = 0; q < img.size(); ++q) {
        img[q] = (static_cast<float>(f.pixels[q]) - level[q]) / noise[q];
        if (img[q] > 3.0f * clip && !mask[q]) bright[q] = 1, any = true;
    }
    if (any) dilate_into(bright, w, h, static_cast<int>(std::ceil(1.5 * sf.fwhm)), mask);
    // Pixels above the clip level that are much sharper than the PSF (their eight neighbours
    // hold less than half of what the PSF would give them): cosmic rays and hot pixels. On
    // one frame each, they would still add up with the noise of the others.
    const double psf = 0.5 * (sf.shape.sigma_x + sf.shape.sigma_y);
    const double around = 0.5 * (std::exp(-0.5 / (psf * psf)) + std::exp(-1.0 / (psf * psf)));
    std::fill(bright.begin(), bright.end(), 0);
    any = false;
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            const size_t q = static_cast<size_t>(y) * w + x;
            if (!(img[q] > clip) || mask[q]) continue;
            double sum = 0.0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx || dy) sum += img[q + static_cast<size_t>(dy * w + dx)];
            if (sum / 8.0 < 0.5 * around * img[q]) bright[q] = 1, any = true;
        }
    if (any) dilate_into(bright, w, h, 2, mask);
    for (size_t q = 0; q < img.size(); ++q) img[q] = mask[q] ? 0.0f : std::clamp(img[q], -clip, clip);
    level = {};
    noise = {};
    smooth_to_snr(img, w, h, psf);

    // Registration (nearest source pixel) and binning; a block with any pixel masked or off
    // the frame is masked.
    const int b = p.bin;
    const AffineTransform& a = sf.to_frame;
    std::vector<double> sum(static_cast<size_t>(p.wb));
    std::vector<int> count(static_cast<size_t>(p.wb));
    std::vector<char> bad(static_cast<size_t>(p.wb));
    size_t masked = 0;
    for (int by = 0; by < p.hb; ++by) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        std::fill(bad.begin(), bad.end(), 0);
        for (int y = by * b; y < std::min(p.height, by * b + b); ++y)
            for (int x = 0; x < p.width; ++x) {
                const auto bx = static_cast<size_t>(x / b);
                const double qx = std::floor(a.apply_u(x, y) + 0.5), qy = std::floor(a.apply_v(x, y) + 0.5);
                if (!(qx >= 0.0 && qy >= 0.0 && qx < w && qy < h)) {
                    bad[bx] = 1;
                    continue;
                }
                const size_t q = static_cast<size_t>(qy) * w + static_cast<size_t>(qx);
                if (mask[q]) bad[bx] = 1;
                sum[bx] += img[q];
                count[bx] += 1;
            }
        float* out = &sf.snr[static_cast<size_t>(by) * p.wb];
        for (int bx = 0; bx < p.wb; ++bx) {
            if (bad[static_cast<size_t>(bx)] || count[static_cast<size_t>(bx)] == 0) {
                ++masked;
                continue;
            }
            out[bx] = static_cast<float>(sum[static_cast<size_t>(bx)] / count[static_cast<size_t>(bx)]);
        }
    }
    sf.masked_fraction = static_cast<double>(masked) / static_cast<double>(sf.snr.size());

    // Resampling, binning and a noise map that is not quite right all change the noise:
    // the image is scaled to a robust unit sigma. The background map also sits a little
    // off the sky (faint sources lift it); a few hundredths of a sigma per frame add up
    // over a stack, so the median of the unmasked pixels is taken as the zero.
    sample.clear();
    const size_t stride = std::max<size_t>(1, sf.snr.size() / 200000);
    for (size_t q = 0; q < sf.snr.size(); q += stride)
        if (sf.snr[q] != 0.0f) sample.push_back(sf.snr[q]);
    const double sigma = sample.size() >= 100 ? robust_sigma(sample) : 1.0;
    const double zero = sample.size() >= 100 ? median_of(sample) : 0.0;
    if (sigma > 0.0 && std::isfinite(sigma) && std::isfinite(zero))
        for (float& v : sf.snr)
            if (v != 0.0f) v = static_cast<float>((v - zero) / sigma);
}

// Stacking weights: the expected S/N of one source on each frame (zero point, noise and
// width), relative to the median and kept within a factor of 10 of it.
void stacking_weights(Search& s) {
    bool zero_points = true;
    for (size_t k = 0; k < s.sf.size(); ++k) zero_points = zero_points && std::isfinite(s.frame_of(k).plate.zero_point);
    const double zp0 = s.frame_of(0).plate.zero_point;
    std::vector<double> w;
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const StackFrame& sf = s.sf[k];
        double v = 1.0 / (sf.noise * sf.fwhm);
        if (zero_points) v *= std::pow(10.0, 0.4 * (s.frame_of(k).plate.zero_point - zp0));
        w.push_back(std::isfinite(v) && v > 0.0 ? v : 0.0);
    }
    std::vector<double> sorted = w;
    const double mid = median_of(sorted);
    double sum2 = 0.0;
    for (size_t k = 0; k < s.sf.size(); ++k) {
        s.sf[k].weight = mid > 0.0 && std::isfinite(mid) ? std::clamp(w[k] / mid, 0.1, 10.0) : 1.0;
        sum2 += s.sf[k].weight * s.sf[k].weight;
    }
    for (StackFrame& sf : s.sf) {
        sf.factor = sf.weight / std::sqrt(sum2);
        const auto clip = static_cast<float>(s.set.clip);
        const auto factor = static_cast<float>(sf.factor);
        for (float& v : sf.snr) v = std::min(v, clip) * factor;
    }
}

// Detections that stay where they are: found again, within 0.4 FWHM, on at least half of
// the frames taken half the span or more before or after. The linker's stationary flag
// cannot serve here: it also marks a slow mover that moves less than its positional
// tolerance between frames, and such movers are what the search is for.
void find_stationary(Search& s) {
    struct At {
        double x, y;
    };
    std::vector<std::vector<At>> pos(s.sf.size());  // reference grid, sorted by x
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const Frame& f = s.frame_of(k);
        for (const Detection& d : f.detections)
            if (std::isfinite(d.x) && std::isfinite(d.y))
                pos[k].push_back({s.sf[k].to_ref.apply_u(d.x, d.y), s.sf[k].to_ref.apply_v(d.x, d.y)});
        std::sort(pos[k].begin(), pos[k].end(), [](const At& a, const At& b) { return a.x < b.x; });
    }
    const double span = s.plan.span;
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const Frame& f = s.frame_of(k);
        std::vector<char>& still = s.still[s.sf[k].frame];
        for (size_t d = 0; d < f.detections.size(); ++d) {
            const Detection& det = f.detections[d];
            if (!std::isfinite(det.x) || !std::isfinite(det.y)) continue;
            const double x = s.sf[k].to_ref.apply_u(det.x, det.y), y = s.sf[k].to_ref.apply_v(det.x, det.y);
            int frames = 0, seen = 0;
            for (size_t j = 0; j < s.sf.size(); ++j) {
                if (!(std::fabs(s.sf[j].t - s.sf[k].t) >= 0.5 * span)) continue;
                ++frames;
                const double r = 0.4 * std::max(s.sf[k].fwhm, s.sf[j].fwhm);
                auto it = std::lower_bound(pos[j].begin(), pos[j].end(), x - r, [](const At& a, double v) { return a.x < v; });
                for (; it != pos[j].end() && it->x <= x + r; ++it)
                    if (std::hypot(it->x - x, it->y - y) <= r) {
                        ++seen;
                        break;
                    }
            }
            still[d] = frames > 0 && 2 * seen >= frames ? 1 : 0;
        }
    }
}

}  // namespace

void prepare_images(Search& s, const std::vector<Mover>& movers) {
    s.used.assign(s.frames.size(), {});
    for (size_t i = 0; i < s.frames.size(); ++i) s.used[i].assign(s.frames[i].detections.size(), 0);
    s.still = s.used;
    find_stationary(s);
    std::vector<int> slot(s.frames.size(), -1);  // session frame -> frame of the search
    for (size_t k = 0; k < s.sf.size(); ++k) slot[s.sf[k].frame] = static_cast<int>(k);
    for (const Mover& m : movers) {
        for (size_t f = 0; f < m.detections.size() && f < s.frames.size(); ++f) {
            const int32_t d = m.detections[f];
            if (d >= 0 && static_cast<size_t>(d) < s.used[f].size()) s.used[f][static_cast<size_t>(d)] = 1;
        }
        std::vector<double> t, w;
        std::vector<Vec2> pos;
        for (const Measurement& me : m.measurements) {
            if (me.frame < 0 || static_cast<size_t>(me.frame) >= slot.size() || slot[static_cast<size_t>(me.frame)] < 0)
                continue;
            const StackFrame& sf = s.sf[static_cast<size_t>(slot[static_cast<size_t>(me.frame)])];
            t.push_back(sf.t);
            pos.push_back({sf.to_ref.apply_u(me.x, me.y), sf.to_ref.apply_v(me.x, me.y)});
            w.push_back(1.0);
        }
        Line line;
        if (fit_line(t, pos, w, line)) s.tracks.push_back(line);
    }
    for (size_t k = 0; k < s.sf.size(); ++k) frame_snr(s, k);
    stacking_weights(s);
    for (size_t k = 0; k < s.sf.size(); ++k) {
        StackFrame& sf = s.sf[k];
        const Frame& f = s.frame_of(k);
        for (size_t d = 0; d < f.detections.size(); ++d) {
            const Detection& det = f.detections[d];
            const int32_t st = d < f.detection_status.size() ? f.detection_status[d] : 0;
            if (st == 2 || st == 3 || s.used[sf.frame][d] || s.still[sf.frame][d] || !(det.flux > 0.0) ||
                det.trail_length > 0.0 ||
                !std::isfinite(det.x) || !std::isfinite(det.y))
                continue;
            const Vec2 p{sf.to_ref.apply_u(det.x, det.y), sf.to_ref.apply_v(det.x, det.y)};
            if (!masked_at(s, k, p)) sf.free.push_back(static_cast<int32_t>(d));
        }
    }
}

bool on_frame(const Search& s, size_t k, Vec2 p, double border) {
    const Frame& f = s.frame_of(k);
    const AffineTransform& a = s.sf[k].to_frame;
    const double x = a.apply_u(p.x, p.y), y = a.apply_v(p.x, p.y);
    return x >= border && y >= border && x <= f.width - 1 - border && y <= f.height - 1 - border;
}

bool masked_at(const Search& s, size_t k, Vec2 p) {
    if (!on_frame(s, k, p)) return false;
    const Plan& pl = s.plan;
    const double bx = std::floor((p.x - 0.5 * (pl.bin - 1)) / pl.bin + 0.5);
    const double by = std::floor((p.y - 0.5 * (pl.bin - 1)) / pl.bin + 0.5);
    if (!(bx >= 0 && by >= 0 && bx < pl.wb && by < pl.hb)) return false;
    return s.sf[k].snr[static_cast<size_t>(by) * pl.wb + static_cast<size_t>(bx)] == 0.0f;
}

double snr_at(const Search& s, size_t k, Vec2 p) {
    const Plan& pl = s.plan;
    const StackFrame& sf = s.sf[k];
    const double gx = (p.x - 0.5 * (pl.bin - 1)) / pl.bin, gy = (p.y - 0.5 * (pl.bin - 1)) / pl.bin;
    if (!(gx >= 0.0 && gy >= 0.0 && gx <= pl.wb - 1 && gy <= pl.hb - 1)) return 0.0;
    const int x0 = std::min(static_cast<int>(gx), pl.wb - 2 < 0 ? 0 : pl.wb - 2);
    const int y0 = std::min(static_cast<int>(gy), pl.hb - 2 < 0 ? 0 : pl.hb - 2);
    const int x1 = std::min(x0 + 1, pl.wb - 1), y1 = std::min(y0 + 1, pl.hb - 1);
    const double fx = gx - x0, fy = gy - y0;
    auto at = [&](int x, int y) { return static_cast<double>(sf.snr[static_cast<size_t>(y) * pl.wb + x]); };
    const double v = (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x1, y0) + (1 - fx) * fy * at(x0, y1) +
                     fx * fy * at(x1, y1);
    return sf.factor > 0.0 ? v / sf.factor : 0.0;
}

}  // namespace orvane::stack
