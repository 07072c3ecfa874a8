// The PSF and trail model fitter shared by the mover stages: a Levenberg-Marquardt fit of
// one or more point or trailed profiles (psf_profile.h) plus a flat background to the
// pixels of a square window (optionally narrowed to a corridor along a segment).
//
// Units: pixel coordinates (zero-based, pixel centres at integers), widths and lengths in
// pixels, fluxes and background in ADU, angles in radians. The fit minimises the plain sum
// of squared residuals; when a component carries a noise model (a gain and a pixel noise),
// each residual is weighted by the inverse of its variance under that model (the source's
// photons plus the pixel noise, from the current model: iteratively reweighted), which
// reaches the Cramer-Rao limit where the source's own photons dominate. Uncertainties come
// from the inverse normal matrix scaled by the residuals, or, for a component with a gain,
// from the pixel variances of the noise model.
#pragma once

#include <vector>

#include "movers/psf_profile.h"
#include "session/session.h"

namespace orvane {

// One source of the model. The fitter updates position, flux and the results in place.
struct FitComponent {
    double x = kNaN;  // centre, px
    double y = kNaN;
    double flux = 0.0;            // total flux, ADU
    int shape = 0;                // 0: the first shape passed to the fitter, 1: the second
    bool position_free = true;    // x, y are fitted
    bool shape_free = false;      // sigma_x, sigma_y of its shape are fitted
    bool trail = false;           // trailed: length and angle are fitted (start: its shape's)
    double ref_length = 0.0;      // length prior width, px (0 = no prior)
    double pixel_noise = 0.0;     // ADU, for the length prior and the noise model
    double gain = 0.0;            // e-/ADU for the noise model; 0 = none. The first component
                                  // with a gain and a pixel noise sets the fit's weights

    // Results (NaN before a fit).
    double err_x = kNaN;
    double err_y = kNaN;
    double cov_xy = kNaN;
    double err_flux = kNaN;
    double err_length = kNaN;  // trailed: sigma of the length (px) and of the angle (radians)
    double err_angle = kNaN;
    double misfit = kNaN;  // squared residuals near the source over the variance its position
                           // errors assume, each pixel weighted by what it tells about the
                           // position: about 1 when the model describes the source's pixels
    double fit_sigma_x = kNaN;
    double fit_sigma_y = kNaN;
    double fit_length = kNaN;
    double fit_cos = kNaN;
    double fit_sin = kNaN;
};

// Fits `components` and the background to the pixels of the square of half-size
// `half_size` around (lround(x0), lround(y0)) that lie inside the image; with corridor > 0
// only the pixels within `corridor` of the first shape's segment through (x0, y0) are used.
// `background` is the start value on entry and the fitted level on return. At most
// `max_iterations` iterations. Returns true when the fit converged; the components then
// hold the fitted values and their uncertainties. On failure they hold the last accepted
// values. residual_rms (optional) receives sqrt(chi^2 / number of pixels); residuals
// (optional) the data minus the model at each pixel used, for the values the components and
// the background hold on return (empty when the fit could not start). Two fits with the same
// centre, half-size, first shape and corridor use the same pixels in the same order.
// reduced_chi2 (optional) receives chi^2 / max(1, residuals - parameters) after a converged
// fit, chi^2 in units of the noise model's variances (of the plain residuals without one).
bool fit_model(const Image& image, double x0, double y0, int half_size, const PsfShape& shape_a,
               const PsfShape& shape_b, std::vector<FitComponent>& components, double& background,
               double* residual_rms, int max_iterations, double corridor,
               std::vector<double>* residuals = nullptr, double* reduced_chi2 = nullptr);

}  // namespace orvane
