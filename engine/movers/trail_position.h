// The final refit of every measurement of every automatic mover on its frame with the
// frame's PSF: as a trail when the mover moves far enough during the exposure, so that the
// reported position is the centre of the trail; the flux becomes the PSF flux on the
// aperture scale and the positional covariance comes from the fit. The covariance stored is
// that of the position reported: scaled up when the fit leaves more scatter than the noise
// (model_fitter.h: the window's reduced chi^2 and the misfit near the source), and, where
// the measurement keeps its own position (a point fit at the defaults), widened by that
// position's offset from the fitted centre.
//
// Units: pixels on the frame, rates in arcsec per minute, exposure in seconds, position
// angles in degrees east of north, covariances in pixels^2, fluxes in ADU.
#pragma once

#include <string>
#include <vector>

#include "session/session.h"

namespace orvane {

// What the pass did with one measurement (diagnostics, accuracy figures).
struct TrailRefit {
    size_t mover = 0, measurement = 0;  // indices into the movers and their measurements
    bool accepted = false;              // converged, positive flux, within the acceptance radius
    bool trail = false;                 // fitted as a trail
    bool moved = false;                 // the fitted centre replaced the position
    bool covariance = false;            // the fitted covariance was stored
    int neighbours = 0;
    double fit_x = kNaN, fit_y = kNaN;  // fitted centre
    double err_x = kNaN, err_y = kNaN, cov_xy = kNaN;  // the fit's own position errors
    double reduced_chi2 = kNaN;                        // of the whole window
    double misfit = kNaN;                              // near the source (model_fitter.h)
    double expected_length = kNaN, fit_length = kNaN;
};

// Refits the measurements in place. With trail_deblend the fit holds the frame's detections
// in its window and the catalogue `stars` (at the run's epoch) that lie within two FWHM of the
// mover's expected trail without a detection of their own. Settings: trail_fit (-1), trail_deblend (1), psf_phot (1),
// trail_cov (1; absent or empty means on), trail_cov_poisson (1), trail_debug (0), and the
// detection settings saturation and aperture_radius of the frame PSF estimate. `gain` is
// the run's gain (e-/ADU). Does nothing when psf_phot and trail_fit are both 0. A
// measurement keeps its values when its frame is unsolved, stacked or has no PSF estimate,
// or when its fit fails, moves too far or, as a trail, ends more than three widths of the
// length prior from the expected length. With trail_debug, one line per refitted
// measurement goes to `log`. `refits` (optional) receives one record per measurement the
// pass tried to refit.
void trail_position_pass(const std::vector<Frame>& frames, std::vector<Mover>& movers, const RefCatalog& stars,
                         const Settings& settings, double gain, std::vector<std::string>& log,
                         std::vector<TrailRefit>* refits = nullptr);

}  // namespace orvane
