// The Gaussian PSF of one solved frame, measured on the reference stars of its plate.
#pragma once

#include "movers/model_fitter.h"
#include "session/session.h"

namespace orvane {

struct FramePsf {
    PsfShape shape;                // sigma_x, sigma_y; no trail, no pixel-integration rule
    double aperture_ratio = kNaN;  // detection (aperture) flux / fitted PSF flux
    bool ok = false;
};

// Fits up to 60 isolated, unsaturated reference stars (snr >= 20) of the frame's plate,
// first each with its own free width, then with the common width fixed. Needs at least 5
// good fits; saturation in ADU, aperture radius in px.
FramePsf estimate_frame_psf(const Frame& frame, double saturation, double aperture_radius);

}  // namespace orvane
