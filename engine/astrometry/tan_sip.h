// The plate polynomial as a FITS world coordinate system: TAN projection about the tangent
// point, with SIP distortion terms for polynomials of order 2 and 3.
#pragma once

#include <vector>

#include "astrometry/plate.h"
#include "session/session.h"

namespace orvane {

// One SIP coefficient: the term u^p v^q (u, v in pixels from the reference pixel), pixels.
struct SipTerm {
    int p = 0;
    int q = 0;
    double value = 0.0;
};

struct TanSip {
    double crval1 = kNaN;  // tangent point, degrees
    double crval2 = kNaN;
    double crpix1 = kNaN;  // reference pixel, FITS convention (the first pixel is 1)
    double crpix2 = kNaN;
    double cd[2][2] = {{kNaN, kNaN}, {kNaN, kNaN}};  // degrees per pixel
    int sip_order = 0;     // 0 for a linear plate
    std::vector<SipTerm> a;  // p = 0...order, then q ascending, 2 <= p + q <= order
    std::vector<SipTerm> b;  // same terms
};

// Converts a plate (standard coordinates in arcsec of zero-based pixel coordinates): finds the pixel (u0, v0) of the tangent point (the linear solution refined by 20 Newton
// steps with the full polynomial), re-centres the polynomial on it, and splits it into the
// CD matrix and the SIP polynomials (A, B) = M^-1 (xi', eta') of the non-linear terms, M
// being the linear part. The SIP order is the degree of the polynomial as the plate is
// evaluated (2 or 3; 0 for a linear plate). Returns false when the plate has no linear part,
// the linear part is singular or any value is not finite.
bool plate_to_tan_sip(const PlateSolution& plate, TanSip& out);

// Sky position (degrees) of a pixel given in the FITS convention (the first pixel is 1):
// the SIP terms added to its offsets from the reference pixel, the CD matrix, and the
// inverse gnomonic projection about the tangent point.
SkyCoord tan_sip_pixel_to_sky(const TanSip& wcs, double pixel1, double pixel2);

}  // namespace orvane
