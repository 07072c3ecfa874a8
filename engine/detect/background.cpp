// Background mesh: sigma-clipped level and noise per box, a 3 x 3 median over the boxes,
// and bilinear interpolation between the box centres, evaluated where it is needed (a row
// at a time, or one pixel) rather than stored for every pixel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "detect/detect_internal.h"

namespace orvane {

namespace {

// Interpolation steps along one axis of n pixels over a mesh of `cells` boxes of `box` px.
std::vector<BackgroundMap::Step> mesh_steps(int32_t n, int32_t cells, int32_t box) {
    std::vector<BackgroundMap::Step> a(static_cast<size_t>(n));
    for (int32_t v = 0; v < n; ++v) {
        double g = (v + 0.5) / box - 0.5;
        if (g < 0.0) g = 0.0;
        BackgroundMap::Step& e = a[static_cast<size_t>(v)];
        if (g > cells - 1) {
            e = {cells - 1, cells - 1, 0.0};
        } else {
            e.i0 = static_cast<int32_t>(std::floor(g));
            e.i1 = std::min(e.i0 + 1, cells - 1);
            e.f = g - e.i0;
        }
    }
    return a;
}

// Each cell of an nx x ny grid replaced by the median of the valid cells among itself and
// its neighbours (NaN when none is valid).
std::vector<double> median3(const std::vector<double>& g, int32_t nx, int32_t ny) {
    std::vector<double> out(g.size(), kNaN);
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
            if (!nb.empty()) out[static_cast<size_t>(j) * nx + i] = median_of(nb);
        }
    }
    return out;
}

// The bilinear blend of one grid at pixel column step a and row step b.
inline float blend(const std::vector<double>& grid, int32_t nx, const BackgroundMap::Step& a,
                   const BackgroundMap::Step& b) {
    const double* g0 = grid.data() + static_cast<size_t>(b.i0) * nx;
    const double* g1 = grid.data() + static_cast<size_t>(b.i1) * nx;
    const double fx = a.f, fy = b.f;
    const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy);
    const double w01 = (1 - fx) * fy, w11 = fx * fy;
    return static_cast<float>(w00 * g0[a.i0] + w10 * g0[a.i1] + w01 * g1[a.i0] + w11 * g1[a.i1]);
}

// Where each stretch of steps with the same pair of box centres ends.
std::vector<int32_t> stretch_ends(const std::vector<BackgroundMap::Step>& steps) {
    std::vector<int32_t> ends;
    for (size_t x = 1; x <= steps.size(); ++x)
        if (x == steps.size() || steps[x].i0 != steps[x - 1].i0 || steps[x].i1 != steps[x - 1].i1)
            ends.push_back(static_cast<int32_t>(x));
    return ends;
}

// The same blend for a whole row, a stretch of columns between two box centres at a time
// (the same four box values), with the same arithmetic per pixel.
ORVANE_ROW_LOOP
void blend_row(const std::vector<double>& grid, int32_t nx, const BackgroundMap& map,
               const BackgroundMap::Step& b, float* out) {
    const double* g0 = grid.data() + static_cast<size_t>(b.i0) * nx;
    const double* g1 = grid.data() + static_cast<size_t>(b.i1) * nx;
    const double fy = b.f;
    const BackgroundMap::Step* columns = map.columns.data();
    size_t x = 0;
    for (int32_t end_column : map.column_ends) {
        const size_t end = static_cast<size_t>(end_column);
        const int32_t i0 = columns[x].i0, i1 = columns[x].i1;
        const double a00 = g0[i0], a01 = g0[i1], a10 = g1[i0], a11 = g1[i1];
        for (; x < end; ++x) {
            const double fx = columns[x].f;
            const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy);
            const double w01 = (1 - fx) * fy, w11 = fx * fy;
            out[x] = static_cast<float>(w00 * a00 + w10 * a01 + w01 * a10 + w11 * a11);
        }
    }
}

}  // namespace

float BackgroundMap::level_at(int32_t x, int32_t y) const {
    return blend(level_grid, nx, columns[static_cast<size_t>(x)], rows[static_cast<size_t>(y)]);
}

float BackgroundMap::noise_at(int32_t x, int32_t y) const {
    return blend(noise_grid, nx, columns[static_cast<size_t>(x)], rows[static_cast<size_t>(y)]);
}

void BackgroundMap::level_row(int32_t y, float* out) const {
    blend_row(level_grid, nx, *this, rows[static_cast<size_t>(y)], out);
}

void BackgroundMap::noise_row(int32_t y, float* out) const {
    blend_row(noise_grid, nx, *this, rows[static_cast<size_t>(y)], out);
}

std::vector<float> BackgroundMap::level_plane() const {
    std::vector<float> p(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) level_row(y, p.data() + static_cast<size_t>(y) * width);
    return p;
}

std::vector<float> BackgroundMap::noise_plane() const {
    std::vector<float> p(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) noise_row(y, p.data() + static_cast<size_t>(y) * width);
    return p;
}

BackgroundMap BackgroundMap::uniform(int32_t width, int32_t height, double level, double noise) {
    BackgroundMap map;
    if (width <= 0 || height <= 0) return map;
    map.width = width;
    map.height = height;
    map.box = std::max(width, height);
    map.nx = map.ny = 1;
    map.level_grid.assign(1, level);
    map.noise_grid.assign(1, noise);
    map.columns = mesh_steps(width, 1, map.box);
    map.rows = mesh_steps(height, 1, map.box);
    map.column_ends = stretch_ends(map.columns);
    return map;
}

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
    std::vector<uint16_t> vals;
    detail::ClipScratch scratch;
    for (int32_t by = 0; by < ny; ++by) {
        for (int32_t bx = 0; bx < nx; ++bx) {
            const int32_t x0 = bx * box, x1 = std::min(W, x0 + box);
            const int32_t y0 = by * box, y1 = std::min(H, y0 + box);
            vals.clear();
            for (int32_t y = y0; y < y1; ++y) {
                const uint16_t* p = img.pixels.data() + static_cast<size_t>(y) * W;
                vals.insert(vals.end(), p + x0, p + x1);
            }
            if (vals.size() <= 15) continue;
            const ClipResult c = detail::sigma_clip_u16(vals, 3.0, 10, scratch);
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
        lev = median3(lev, nx, ny);
        noi = median3(noi, nx, ny);
    }
    for (size_t i = 0; i < ncell; ++i) {
        if (std::isnan(lev[i])) lev[i] = glevel;
        if (std::isnan(noi[i]) || noi[i] <= 0.0) noi[i] = gnoise;
    }

    map.width = W;
    map.height = H;
    map.box = box;
    map.nx = nx;
    map.ny = ny;
    map.level_grid = std::move(lev);
    map.noise_grid = std::move(noi);
    map.columns = mesh_steps(W, nx, box);
    map.rows = mesh_steps(H, ny, box);
    map.column_ends = stretch_ends(map.columns);
    return map;
}

}  // namespace orvane
