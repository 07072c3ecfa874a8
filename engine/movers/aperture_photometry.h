// Circular aperture photometry with a local sky annulus, on the raw pixels of an image.
#pragma once

#include "session/session.h"

namespace orvane {

struct ApertureFlux {
    double flux = kNaN;   // ADU above the sky
    double error = kNaN;  // ADU
    bool ok = false;
};

// Flux within `radius` px of (x, y) (pixels weighted by the share of 5 x 5 sub-samples inside
// the circle), above the sky level of the annulus radius + 3 ... radius + 8 px (sigma-clipped,
// at least 10 pixels). The error adds the sky noise over the aperture, the uncertainty of the
// sky level and the source's own Poisson noise (flux / gain; the flux itself when the gain is
// not positive). Fails when the aperture is not wholly on the image.
ApertureFlux aperture_photometry(const Image& image, double x, double y, double radius, double gain);

}  // namespace orvane
