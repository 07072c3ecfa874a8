// Nearest-neighbour lookup over a fixed point list within a search radius, on a uniform
// grid of cells one radius wide. Used by the matchers of the identification and the
// plate fit; results equal those of a plain scan (nearest point, lowest index on ties).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace orvane::detail {

class PointGrid {
public:
    // xs, ys: the points; non-finite points are never found.
    PointGrid(const std::vector<double>& xs, const std::vector<double>& ys, double radius)
        : xs_(xs), ys_(ys), radius_(radius) {
        if (!(radius > 0.0) || !std::isfinite(radius)) return;
        cell_ = radius;
        for (size_t i = 0; i < xs.size(); ++i) {
            if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
            const double cx = std::floor(xs[i] / cell_);
            const double cy = std::floor(ys[i] / cell_);
            if (std::fabs(cx) > 1e9 || std::fabs(cy) > 1e9) continue;
            cells_[key(static_cast<int64_t>(cx), static_cast<int64_t>(cy))].push_back(
                static_cast<int>(i));
        }
    }

    // Index of the nearest point strictly closer than the radius (lowest index on equal
    // distance), or -1; *dist receives its distance.
    int nearest(double x, double y, double* dist) const {
        if (cells_.empty() || !std::isfinite(x) || !std::isfinite(y)) return -1;
        const double fx = std::floor(x / cell_);
        const double fy = std::floor(y / cell_);
        if (std::fabs(fx) > 1e9 || std::fabs(fy) > 1e9) return -1;
        const int64_t cx = static_cast<int64_t>(fx);
        const int64_t cy = static_cast<int64_t>(fy);
        int best = -1;
        double best_d2 = std::numeric_limits<double>::infinity();
        for (int64_t dy = -1; dy <= 1; ++dy) {
            for (int64_t dx = -1; dx <= 1; ++dx) {
                auto it = cells_.find(key(cx + dx, cy + dy));
                if (it == cells_.end()) continue;
                for (int i : it->second) {
                    const double ex = xs_[i] - x;
                    const double ey = ys_[i] - y;
                    const double d2 = ex * ex + ey * ey;
                    if (d2 < best_d2 || (d2 == best_d2 && i < best)) {
                        best_d2 = d2;
                        best = i;
                    }
                }
            }
        }
        if (best < 0) return -1;
        const double d = std::sqrt(best_d2);
        if (!(d < radius_)) return -1;
        if (dist) *dist = d;
        return best;
    }

private:
    static int64_t key(int64_t cx, int64_t cy) { return cx * 4000000007LL + cy; }

    const std::vector<double>& xs_;
    const std::vector<double>& ys_;
    double radius_ = 0.0;
    double cell_ = 1.0;
    std::unordered_map<int64_t, std::vector<int>> cells_;
};

}  // namespace orvane::detail
