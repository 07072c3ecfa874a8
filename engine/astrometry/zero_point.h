// Photometric zero point of a solved plate (with an optional colour slope), the frame's
// seeing and the plate quality word.
#pragma once

#include <string>

#include "session/session.h"

namespace orvane {

// Fills nphot, zero_point, zero_point_sigma (both copies) and color_term from the used
// reference pairs of frame.plate. Without a usable sample the fields stay untouched.
void fit_zero_point(Frame& frame, const RefCatalog& stars, double saturation);

// Median FWHM (px) of the used reference stars times the mean pixel scale, arcsec;
// 0 when no star is used.
double frame_seeing(const Frame& frame);

// "few stars", "excellent", "good" or "poor".
std::string plate_quality(const Frame& frame);

}  // namespace orvane
