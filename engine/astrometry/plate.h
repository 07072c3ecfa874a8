// The astrometric plate model: sky <-> standard coordinates, the polynomial from
// pixels to standard coordinates, its inverse, local scales, position uncertainties,
// the column-scaled Householder least squares used by every linear fit, and the
// plate fit itself (cross-match passes, weights, colour term, order choice,
// rejection, jitter and sandwich covariance).
#pragma once

#include <cstddef>
#include <vector>

#include "session/constants.h"
#include "session/session.h"

namespace orvane {

inline constexpr double kReferenceColor = 0.82;                 // BP - RP of the colour terms' zero

// Tangent-plane offsets (arcsec): xi towards east, eta towards north.
struct StandardCoord {
    double xi = 0.0;
    double eta = 0.0;
};

// Sky position, degrees.
struct SkyCoord {
    double ra = kNaN;
    double dec = kNaN;
};

// Result of sky_to_pixel.
struct PixelCoord {
    bool ok = false;
    double x = kNaN;
    double y = kNaN;
};

// Local derivatives of standard coordinates by pixel coordinates, arcsec/px.
struct Jacobian {
    double dxi_dx = kNaN;
    double dxi_dy = kNaN;
    double deta_dx = kNaN;
    double deta_dy = kNaN;
};

// One-sigma position uncertainty of the plate model, arcsec per axis.
struct PositionSigma {
    double xi = 0.0;
    double eta = 0.0;
};

// Pixel -> pixel or pixel -> standard coordinates:
// u' = a0 + a1*u + a2*v, v' = b0 + b1*u + b2*v.
struct AffineTransform {
    double a0 = 0.0, a1 = 1.0, a2 = 0.0;
    double b0 = 0.0, b1 = 0.0, b2 = 1.0;
    double apply_u(double u, double v) const { return a0 + a1 * u + a2 * v; }
    double apply_v(double u, double v) const { return b0 + b1 * u + b2 * v; }
};

// Identification configuration (one per run; the pipeline builds it from the settings).
struct IdentifyConfig {
    double field_ra = kNaN;           // degrees
    double field_dec = kNaN;          // degrees
    double scale_x = 1.0;             // nominal arcsec/px: pixel_width_mm / focal_length_mm * 206264.806
    double scale_y = 1.0;             // nominal arcsec/px: pixel_height_mm / focal_length_mm * 206264.806
    double pointing_tolerance = 5.0;  // pointing margin, arcmin
    double match_radius = 2.0;        // m = max(scale_x, scale_y, match_radius setting), arcsec
    double scale_tolerance = 0.05;    // focal_length_tolerance / 100 * 5, clamped to [0.02, 0.2]
    double saturation = 60000.0;      // ADU, from DetectionParams
};

// Plate-fit configuration: the identification configuration plus the fit settings.
struct PlateFitConfig : IdentifyConfig {
    double gain = 1.0;           // e-/ADU, from DetectionParams
    int plate_order = 1;         // 0 = automatic, 1..3 fixed
    bool plate_weights = true;
    double plate_cat_err = 0.01;  // arcsec, for stars without a catalogue uncertainty
    double plate_floor = 0.1;     // arcsec
    bool plate_color = true;
};

// Builds the plate-fit (and identification) configuration from run settings:
// focal_length_mm (1000), pixel_width_mm / pixel_height_mm (0.009), pointing_tolerance (5),
// match_radius (2), focal_length_tolerance (1), plate_order (1, clamped 0..3),
// plate_weights (1), plate_cat_err (0.01), plate_floor (0.1), plate_color (1);
// defaults apply when a key is absent or empty. Saturation and gain come from the
// detection parameters.
PlateFitConfig make_plate_fit_config(const Settings& settings, double field_ra, double field_dec,
                                     double saturation, double gain);

// Number of polynomial terms: 3 for order 1, 6 for order 2, 10 for order 3 or more.
int plate_terms(int order);

// Basis terms at (x, y): 1, x, y; x^2, xy, y^2 (order >= 2); x^3, x^2y, xy^2, y^3 (order 3).
std::vector<double> plate_basis(double x, double y, int order);

// Least squares min |A x - b| by column-scaled Householder QR. A is rows x cols, row by
// row. Fails (returns false) when rows < cols, a column is zero, a remaining column norm
// falls below 1e-12 (rank deficient) or the input is not finite.
bool solve_least_squares(const std::vector<double>& a, size_t rows, size_t cols,
                         const std::vector<double>& b, std::vector<double>& x);

// True when (ra, dec) lies less than 90 degrees from (ra0, dec0) (degrees). Only such a
// position has a gnomonic image about that tangent point: the projection formulas would
// place a farther one as seen through the opposite point, mirrored. NaN gives false.
bool on_near_side(double ra, double dec, double ra0, double dec0);

// Gnomonic projection about (ra0, dec0); all angles in degrees, result in arcsec.
StandardCoord sky_to_standard(double ra, double dec, double ra0, double dec0);
// Inverse gnomonic projection; ra in [0, 360).
SkyCoord standard_to_sky(double xi, double eta, double ra0, double dec0);

// Plate polynomial at a pixel (colour value 0).
StandardCoord pixel_to_standard(const PlateSolution& plate, double x, double y);
SkyCoord pixel_to_sky(const PlateSolution& plate, double x, double y);
// Inverse with Newton refinement; fails for a singular linear part, for a position 90
// degrees or more from the tangent point and for a result that is not finite.
PixelCoord sky_to_pixel(const PlateSolution& plate, double ra, double dec);

// sqrt(a1^2 + b1^2) and sqrt(a2^2 + b2^2), arcsec/px; 0 with fewer than 3 terms.
double pixel_scale_x(const PlateSolution& plate);
double pixel_scale_y(const PlateSolution& plate);

// One-pixel finite differences of the sky position projected about (ref_ra, ref_dec),
// or about the pixel's own sky position when the reference is not finite.
Jacobian local_jacobian(const PlateSolution& plate, double x, double y, double ref_ra = kNaN,
                        double ref_dec = kNaN);

// Model uncertainty at a pixel from the coefficient covariance (0 when there is none).
PositionSigma plate_position_sigma(const PlateSolution& plate, double x, double y);

// Predicted centroid error of a detection, arcsec.
double centroid_sigma(const Detection& det, double pixel_scale, double gain);

// Fits the plate of `frame` starting from `initial` (pixel -> standard coordinates about the
// tangent point). `catalog_std` holds the standard coordinates of every star of `stars`
// (same order) about the tangent point, which is (tangent_ra, tangent_dec) when both are
// finite, else the configuration's field centre. On success fills frame.plate (order,
// coefficients, statistics, match lists, jitter, covariance, colour terms) and returns
// true; the zero-point fields and frame.solved are left alone. On failure frame.plate is
// left unchanged.
bool fit_plate(Frame& frame, const AffineTransform& initial,
               const std::vector<StandardCoord>& catalog_std, const RefCatalog& stars,
               const PlateFitConfig& config, double tangent_ra = kNaN, double tangent_dec = kNaN);

}  // namespace orvane
