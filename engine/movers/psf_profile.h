// The model of one source on the image: a Gaussian point profile, or a Gaussian smeared
// along a straight segment (a trail), integrated over the pixel.
//
// Units: pixel offsets and widths in pixels; the profile of a unit-flux source, so that it
// sums to 1 over the pixels.
#pragma once

#include <vector>

namespace orvane {

// PSF shape, shared by the components of a fit that use it.
struct PsfShape {
    double sigma_x = 1.0;  // Gaussian widths along the image axes, px
    double sigma_y = 1.0;
    double length = 0.0;   // trail length, px; below 0.001 the model is a plain Gaussian
    double ux = 1.0;       // unit vector of the trail
    double uy = 0.0;
    bool pixel_integration = false;  // widths widened by 1/12 px^2 and one evaluation per
                                     // pixel; otherwise the mean of 3 x 3 sub-pixel samples
};

// Model value of a unit-flux source of `shape` at offset (dx, dy) px from its centre,
// integrated over one pixel.
double psf_profile(const PsfShape& shape, double dx, double dy);

// Some pixels of a rectangle: its first column and row, its size, and the column and row
// within it of each pixel used.
struct PixelWindow {
    double x_lo = 0.0, y_lo = 0.0;
    int nx = 0, ny = 0;
    std::vector<int> ix, iy;
};

// psf_profile of a source centred at (x, y) at every pixel of the window. A point profile
// is separable: its column and row factors are computed once per column and row.
void window_profile(const PixelWindow& window, const PsfShape& shape, double x, double y,
                    std::vector<double>& out);

}  // namespace orvane
