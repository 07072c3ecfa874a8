// Internal helpers shared by the plate model (plate.cpp) and the plate fit (plate_fit.cpp).
#pragma once

#include <cstddef>
#include <vector>

namespace orvane::detail {

// Polynomial value at (x, y) with the basis of the coefficients' count (3, 6 or 10 terms,
// in the order of plate_basis).
inline double eval_terms(const std::vector<double>& c, double x, double y) {
    const size_t n = c.size();
    double v = c[0] + c[1] * x + c[2] * y;
    if (n >= 6) v += c[3] * x * x + c[4] * x * y + c[5] * y * y;
    if (n >= 10) v += c[6] * x * x * x + c[7] * x * x * y + c[8] * x * y * y + c[9] * y * y * y;
    return v;
}

// Column-scaled Householder least squares for several right-hand sides at once (the
// right-hand sides are overwritten); the rules of solve_least_squares.
bool solve_least_squares_multi(const std::vector<double>& a, size_t rows, size_t cols,
                               std::vector<std::vector<double>*> rhs,
                               std::vector<std::vector<double>*> solutions);

}  // namespace orvane::detail
