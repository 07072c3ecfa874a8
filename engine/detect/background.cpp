// Background mesh: sigma-clipped level and noise per box, a 3 x 3 median over the boxes,
// and bilinear interpolation between the box centres.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "detect/detect_internal.h"
#include "session/cancel.h"

namespace orvane {

BackgroundMap estimate_background(const Image& img, const DetectionParams& params) {
    BackgroundMap map;
    if (!detail::image_usable(img)) return map;
    const int32_t W = img.width, H = img.height;
    const int32_t big = std::max(W, H);
    const int32_t box = params.fit_local_background ? (big <= 1500 ? 32 : 64) : big;
    const int32_t nx = std::max(1, (W + box - 1) / box);
    const int32_t ny = std::max(1, (H + box - 1) / box);
    const size_t ncell = static_cast<size_t>(nx) * static_cast<size_t>(ny);

    std::vector<double> lev(ncell, kNaN), noi(ncell, kNaN);
    std::vector<uint16_t> vals, tmp;
    for (int32_t by = 0; by < ny; ++by) {
        check_cancel();
        for (int32_t bx = 0; bx < nx; ++bx) {
            const int32_t x0 = bx * box, x1 = std::min(W, x0 + box);
            const int32_t y0 = by * box, y1 = std::min(H, y0 + box);
            vals.clear();
            for (int32_t y = y0; y < y1; ++y) {
                const uint16_t* p = img.pixels.data() + static_cast<size_t>(y) * W;
                vals.insert(vals.end(), p + x0, p + x1);
            }
            if (vals.size() <= 15) continue;
            detail::sort_u16(vals, tmp);
            const ClipResult c = detail::sigma_clip_sorted(vals, 3.0, 10);
            if (c.count > 7 && c.sigma > 0.0) {
                lev[static_cast<size_t>(by) * nx + bx] = c.center;
                noi[static_cast<size_t>(by) * nx + bx] = c.sigma;
            }
        }
    }

    std::vector<double> gl, gn;
    for (size_t i = 0; i < ncell; ++i) {
        if (!std::isnan(lev[i])) {
            gl.push_back(lev[i]);
            gn.push_back(noi[i]);
        }
    }
    double glevel = median_of(gl);
    const double gnoise = gn.empty() ? 1.0 : median_of(gn);
    if (std::isnan(glevel)) {
        // No box had any spread (a flat or fully clipped image): one level for the whole image.
        std::vector<double> all(img.pixels.begin(), img.pixels.end());
        glevel = median_of(all);
    }

    if (ncell > 8) {
        auto median3 = [&](const std::vector<double>& g) {
            std::vector<double> outg(ncell, kNaN);
            std::vector<double> nb;
            for (int32_t j = 0; j < ny; ++j) {
                for (int32_t i = 0; i < nx; ++i) {
                    nb.clear();
                    for (int32_t dj = -1; dj <= 1; ++dj)
                        for (int32_t di = -1; di <= 1; ++di) {
                            const int32_t ii = i + di, jj = j + dj;
                            if (ii < 0 || jj < 0 || ii >= nx || jj >= ny) continue;
                            const double v = g[static_cast<size_t>(jj) * nx + ii];
                            if (!std::isnan(v)) nb.push_back(v);
                        }
                    if (!nb.empty()) outg[static_cast<size_t>(j) * nx + i] = median_of(nb);
                }
            }
            return outg;
        };
        lev = median3(lev);
        noi = median3(noi);
    }
    for (size_t i = 0; i < ncell; ++i) {
        if (std::isnan(lev[i])) lev[i] = glevel;
        if (std::isnan(noi[i]) || noi[i] <= 0.0) noi[i] = gnoise;
    }

    // Bilinear interpolation between box centres.
    struct Axis {
        int32_t i0, i1;
        double f;
    };
    auto axis = [&](int32_t n, int32_t cells) {
        std::vector<Axis> a(static_cast<size_t>(n));
        for (int32_t v = 0; v < n; ++v) {
            double g = (v + 0.5) / box - 0.5;
            if (g < 0.0) g = 0.0;
            Axis& e = a[static_cast<size_t>(v)];
            if (g > cells - 1) {
                e = {cells - 1, cells - 1, 0.0};
            } else {
                e.i0 = static_cast<int32_t>(std::floor(g));
                e.i1 = std::min(e.i0 + 1, cells - 1);
                e.f = g - e.i0;
            }
        }
        return a;
    };
    const std::vector<Axis> ax = axis(W, nx), ay = axis(H, ny);
    const size_t npix = static_cast<size_t>(W) * static_cast<size_t>(H);
    map.width = W;
    map.height = H;
    map.level.assign(npix, 0.0f);
    map.noise.assign(npix, 1.0f);
    for (int32_t y = 0; y < H; ++y) {
        check_cancel();
        const Axis& b = ay[static_cast<size_t>(y)];
        const double* l0 = lev.data() + static_cast<size_t>(b.i0) * nx;
        const double* l1 = lev.data() + static_cast<size_t>(b.i1) * nx;
        const double* n0 = noi.data() + static_cast<size_t>(b.i0) * nx;
        const double* n1 = noi.data() + static_cast<size_t>(b.i1) * nx;
        float* dl = map.level.data() + static_cast<size_t>(y) * W;
        float* dn = map.noise.data() + static_cast<size_t>(y) * W;
        const double fy = b.f;
        for (int32_t x = 0; x < W; ++x) {
            const Axis& a = ax[static_cast<size_t>(x)];
            const double fx = a.f;
            const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy);
            const double w01 = (1 - fx) * fy, w11 = fx * fy;
            dl[x] = static_cast<float>(w00 * l0[a.i0] + w10 * l0[a.i1] + w01 * l1[a.i0] +
                                       w11 * l1[a.i1]);
            dn[x] = static_cast<float>(w00 * n0[a.i0] + w10 * n0[a.i1] + w01 * n1[a.i0] +
                                       w11 * n1[a.i1]);
        }
    }
    return map;
}

}  // namespace orvane
