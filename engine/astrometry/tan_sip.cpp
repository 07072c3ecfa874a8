#include "astrometry/tan_sip.h"

#include <algorithm>
#include <cmath>

#include "astrometry/plate.h"

namespace orvane {

namespace {

// Exponents (p, q) of x^p y^q of each plate term, in the order of plate_basis.
constexpr int kExponents[10][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1},
                                   {0, 2}, {3, 0}, {2, 1}, {1, 2}, {0, 3}};

constexpr int kMaxOrder = 3;
using Poly = double[kMaxOrder + 1][kMaxOrder + 1];  // [i][j]: coefficient of u^i v^j

double binomial(int n, int k) {
    double r = 1.0;
    for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// The polynomial sum c_k x^p y^q re-centred on (x0, y0): coefficients of u^i v^j with
// x = u + x0, y = v + y0.
void recentre(const std::vector<double>& c, size_t terms, double x0, double y0, Poly& out) {
    for (auto& row : out) std::fill(std::begin(row), std::end(row), 0.0);
    for (size_t k = 0; k < terms; ++k) {
        const int p = kExponents[k][0], q = kExponents[k][1];
        for (int i = 0; i <= p; ++i)
            for (int j = 0; j <= q; ++j)
                out[i][j] += c[k] * binomial(p, i) * binomial(q, j) * std::pow(x0, p - i) *
                             std::pow(y0, q - j);
    }
}

}  // namespace

bool plate_to_tan_sip(const PlateSolution& plate, TanSip& out) {
    const std::vector<double>& a = plate.xi_terms;
    const std::vector<double>& b = plate.eta_terms;
    const size_t n = std::min(a.size(), b.size());
    if (n < 3) return false;
    // The degree of the polynomial as the plate is evaluated (its order).
    const int order = n >= 10 ? 3 : (n >= 6 ? 2 : 1);
    const size_t terms = static_cast<size_t>(plate_terms(order));

    // Pixel of the tangent point: the linear solution, then Newton steps with the linear
    // part as the derivative.
    const double det = a[1] * b[2] - a[2] * b[1];
    if (det == 0.0 || !std::isfinite(det)) return false;
    double u0 = (-a[0] * b[2] + b[0] * a[2]) / det;
    double v0 = (a[0] * b[1] - b[0] * a[1]) / det;
    for (int it = 0; it < 20; ++it) {
        const StandardCoord s = pixel_to_standard(plate, u0, v0);
        v0 += (s.xi * b[1] - s.eta * a[1]) / det;
        u0 += (s.eta * a[2] - s.xi * b[2]) / det;
    }

    Poly xi, eta;
    recentre(a, terms, u0, v0, xi);
    recentre(b, terms, u0, v0, eta);

    TanSip t;
    t.crval1 = plate.ra0;
    t.crval2 = plate.dec0;
    t.crpix1 = u0 + 1.0;
    t.crpix2 = v0 + 1.0;
    t.cd[0][0] = xi[1][0] / 3600.0;
    t.cd[0][1] = xi[0][1] / 3600.0;
    t.cd[1][0] = eta[1][0] / 3600.0;
    t.cd[1][1] = eta[0][1] / 3600.0;
    bool finite = std::isfinite(t.crval1) && std::isfinite(t.crval2) && std::isfinite(t.crpix1) &&
                  std::isfinite(t.crpix2);
    for (const auto& row : t.cd) finite = finite && std::isfinite(row[0]) && std::isfinite(row[1]);
    if (order >= 2) {
        const double m = xi[1][0] * eta[0][1] - xi[0][1] * eta[1][0];
        if (m == 0.0 || !std::isfinite(m)) return false;
        t.sip_order = order;
        for (int p = 0; p <= order; ++p) {
            for (int q = 0; p + q <= order; ++q) {
                if (p + q < 2) continue;
                const double av = (xi[p][q] * eta[0][1] - eta[p][q] * xi[0][1]) / m;
                const double bv = (eta[p][q] * xi[1][0] - xi[p][q] * eta[1][0]) / m;
                finite = finite && std::isfinite(av) && std::isfinite(bv);
                t.a.push_back({p, q, av});
                t.b.push_back({p, q, bv});
            }
        }
    }
    if (!finite) return false;
    out = std::move(t);
    return true;
}

SkyCoord tan_sip_pixel_to_sky(const TanSip& wcs, double pixel1, double pixel2) {
    double u = pixel1 - wcs.crpix1, v = pixel2 - wcs.crpix2;
    double du = 0.0, dv = 0.0;
    for (const SipTerm& t : wcs.a) du += t.value * std::pow(u, t.p) * std::pow(v, t.q);
    for (const SipTerm& t : wcs.b) dv += t.value * std::pow(u, t.p) * std::pow(v, t.q);
    u += du;
    v += dv;
    const double x = wcs.cd[0][0] * u + wcs.cd[0][1] * v;  // degrees
    const double y = wcs.cd[1][0] * u + wcs.cd[1][1] * v;
    return standard_to_sky(x * 3600.0, y * 3600.0, wcs.crval1, wcs.crval2);
}

}  // namespace orvane
