// Synthetic star fields with a known plate for the identification, plate-fit and
// zero-point tests: stars placed on the pixel grid, mapped to the sky through an exactly
// known cubic plate, detections with centroid noise as the error model predicts.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "astrometry/plate.h"
#include "session/session.h"

namespace orvane::synth {

// Pixel -> standard coordinates of the simulated plate (arcsec).
struct TruePlate {
    double ra0 = 150.0, dec0 = 20.0;  // tangent point
    double cx = 0.0, cy = 0.0;        // pixel of the tangent point
    double scale = 1.2;               // arcsec/px
    double rot_deg = 0.0;
    bool mirror = false;
    double norm = 1000.0;             // distortion normalisation (px)
    // Distortion (arcsec) over the terms u^2, uv, v^2, u^3, u^2v, uv^2, v^3 with
    // u = (x - cx)/norm, v = (y - cy)/norm.
    std::array<double, 7> dxi{}, deta{};

    StandardCoord standard(double x, double y) const {
        double u = x - cx, v = y - cy;
        if (mirror) u = -u;
        const double t = rot_deg * kDegToRad;
        StandardCoord s{scale * (std::cos(t) * u - std::sin(t) * v),
                        scale * (std::sin(t) * u + std::cos(t) * v)};
        const double a = (x - cx) / norm, b = (y - cy) / norm;
        const double terms[7] = {a * a, a * b, b * b, a * a * a, a * a * b, a * b * b, b * b * b};
        for (int i = 0; i < 7; ++i) {
            s.xi += dxi[static_cast<size_t>(i)] * terms[i];
            s.eta += deta[static_cast<size_t>(i)] * terms[i];
        }
        return s;
    }
    SkyCoord sky(double x, double y) const {
        const StandardCoord s = standard(x, y);
        return standard_to_sky(s.xi, s.eta, ra0, dec0);
    }
};

struct FieldSpec {
    int width = 2048, height = 1536;
    double margin_px = 300.0;      // catalogue extends this far beyond the image
    int nstars = 600;              // stars in the catalogue box
    double bright_mag = 9.0, faint_mag = 18.5;
    double det_limit_mag = 18.0;   // fainter stars are not detected
    double zero_point = 24.0;      // zp = M + 2.5 log10(flux) at colour 0
    double zp_color_slope = 0.0;   // mag per mag of BP-RP-0.82
    double color_xi = 0.0, color_eta = 0.0;  // astrometric colour terms (arcsec/mag)
    double color_spread = 0.5;     // sigma of BP-RP about 0.82; 0 = catalogue without colours
    double cat_err = 0.02;         // catalogue position error (arcsec); stated when cat_err_stated
    bool cat_err_stated = true;
    double extra_noise = 0.0;      // additional per-star scatter (arcsec, per axis)
    int spurious = 30;             // detections without a star
    double missing_fraction = 0.1; // detected stars left out of the catalogue
    int outliers = 0;              // detections displaced by 5"
    double gain = 1.5;
    double saturation = 60000.0;
    unsigned seed = 7;
};

struct Field {
    TruePlate truth;
    Frame frame;
    RefCatalog cat;
    std::vector<int> det_star;          // star index of each detection, -1 for none
    std::vector<double> true_x, true_y; // noise-free positions of the detections
};

inline Field make_field(const FieldSpec& spec, const TruePlate& plate_in) {
    Field f;
    f.truth = plate_in;
    f.truth.cx = (spec.width - 1) / 2.0;
    f.truth.cy = (spec.height - 1) / 2.0;
    f.truth.norm = 0.5 * std::hypot(spec.width, spec.height);
    std::mt19937 rng(spec.seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);

    struct Star {
        double x, y, mag, color;
    };
    std::vector<Star> stars;
    for (int i = 0; i < spec.nstars; ++i) {
        Star s;
        s.x = -spec.margin_px + uni(rng) * (spec.width + 2 * spec.margin_px);
        s.y = -spec.margin_px + uni(rng) * (spec.height + 2 * spec.margin_px);
        // counts rising by a factor 2 per magnitude towards faint magnitudes
        const double lo = std::pow(10.0, -0.3 * (spec.faint_mag - spec.bright_mag));
        s.mag = spec.faint_mag + std::log10(lo + (1.0 - lo) * uni(rng)) / 0.3;
        s.color = 0.82 + std::clamp(spec.color_spread * gauss(rng), -2.5, 2.5);
        stars.push_back(s);
    }
    std::sort(stars.begin(), stars.end(), [](const Star& a, const Star& b) { return a.mag < b.mag; });

    const double sigma_psf = 3.0 / kFwhmPerSigma;
    struct Det {
        Detection d;
        int star;
        double tx, ty;
    };
    std::vector<Det> dets;
    std::vector<char> in_cat(stars.size(), 1);
    for (size_t i = 0; i < stars.size(); ++i) {
        const Star& s = stars[i];
        if (s.x < 0 || s.y < 0 || s.x > spec.width - 1 || s.y > spec.height - 1) continue;
        if (s.mag > spec.det_limit_mag) continue;
        const double c = s.color - 0.82;
        Det d;
        d.star = static_cast<int>(i);
        d.tx = s.x;
        d.ty = s.y;
        d.d.flux = std::pow(10.0, 0.4 * (spec.zero_point + spec.zp_color_slope * c - s.mag));
        d.d.fwhm = 3.0;
        d.d.background_sigma = 8.0;
        d.d.background = 500.0;
        d.d.peak = d.d.background + d.d.flux / (2 * kPi * sigma_psf * sigma_psf);
        const double noise_e = std::sqrt(d.d.flux * spec.gain + kPi * 16 * std::pow(8.0 * spec.gain, 2));
        d.d.snr = d.d.flux * spec.gain / noise_e;
        d.d.peak_snr = d.d.snr / 3.0;
        d.d.fitted = true;
        d.d.fit_rms = 0.02;
        // Centroid noise as the error model predicts it, plus any extra scatter.
        const double sp = centroid_sigma(d.d, 1.0, spec.gain);
        const double ex = spec.extra_noise / f.truth.scale;
        d.d.x = s.x + sp * gauss(rng) + ex * gauss(rng);
        d.d.y = s.y + sp * gauss(rng) + ex * gauss(rng);
        d.d.px = static_cast<int32_t>(std::lround(d.d.x));
        d.d.py = static_cast<int32_t>(std::lround(d.d.y));
        if (uni(rng) < spec.missing_fraction) in_cat[i] = 0;
        dets.push_back(d);
    }
    for (int k = 0; k < spec.outliers && k < static_cast<int>(dets.size()); ++k) {
        Det& d = dets[static_cast<size_t>(3 * k + 1) % dets.size()];
        d.d.x += 5.0 / f.truth.scale;
        d.d.y -= 3.0 / f.truth.scale;
    }
    for (int k = 0; k < spec.spurious; ++k) {
        Det d;
        d.star = -1;
        d.tx = d.d.x = uni(rng) * (spec.width - 1);
        d.ty = d.d.y = uni(rng) * (spec.height - 1);
        d.d.flux = std::pow(10.0, 0.4 * (spec.zero_point - 15.0 - 3.0 * uni(rng)));
        d.d.fwhm = 3.0;
        d.d.background_sigma = 8.0;
        d.d.peak = 500.0 + d.d.flux / 14.0;
        d.d.snr = 20.0;
        dets.push_back(d);
    }
    std::stable_sort(dets.begin(), dets.end(), [](const Det& a, const Det& b) { return a.d.flux > b.d.flux; });
    for (const Det& d : dets) {
        f.frame.detections.push_back(d.d);
        f.true_x.push_back(d.tx);
        f.true_y.push_back(d.ty);
    }

    // Catalogue (brightest first) with its position errors and colour shifts.
    std::vector<int> cat_index(stars.size(), -1);
    for (size_t i = 0; i < stars.size(); ++i) {
        if (!in_cat[i]) continue;
        const Star& s = stars[i];
        StandardCoord st = f.truth.standard(s.x, s.y);
        const double c = s.color - 0.82;
        st.xi += spec.color_xi * c + spec.cat_err * gauss(rng);
        st.eta += spec.color_eta * c + spec.cat_err * gauss(rng);
        const SkyCoord sky = standard_to_sky(st.xi, st.eta, f.truth.ra0, f.truth.dec0);
        cat_index[i] = static_cast<int>(f.cat.ra.size());
        f.cat.ra.push_back(sky.ra);
        f.cat.dec.push_back(sky.dec);
        f.cat.mag.push_back(s.mag);
        if (spec.cat_err_stated) f.cat.err.push_back(spec.cat_err);
        if (spec.color_spread > 0) f.cat.color.push_back(s.color);
    }
    for (const Det& d : dets) f.det_star.push_back(d.star >= 0 ? cat_index[static_cast<size_t>(d.star)] : -1);

    f.frame.width = spec.width;
    f.frame.height = spec.height;
    f.frame.gain = spec.gain;
    return f;
}

inline std::vector<StandardCoord> project(const RefCatalog& cat, double ra0, double dec0) {
    std::vector<StandardCoord> out;
    for (size_t i = 0; i < cat.size(); ++i) out.push_back(sky_to_standard(cat.ra[i], cat.dec[i], ra0, dec0));
    return out;
}

// The true plate's linear part as a starting transform (pixel -> standard coordinates).
inline AffineTransform true_linear(const TruePlate& t) {
    const StandardCoord c = t.standard(t.cx, t.cy);
    const StandardCoord ex = t.standard(t.cx + 1, t.cy);
    const StandardCoord ey = t.standard(t.cx, t.cy + 1);
    AffineTransform a;
    a.a1 = ex.xi - c.xi;
    a.a2 = ey.xi - c.xi;
    a.b1 = ex.eta - c.eta;
    a.b2 = ey.eta - c.eta;
    a.a0 = c.xi - a.a1 * t.cx - a.a2 * t.cy;
    a.b0 = c.eta - a.b1 * t.cx - a.b2 * t.cy;
    return a;
}

}  // namespace orvane::synth
