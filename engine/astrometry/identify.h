// Field identification: the triangle-similarity matcher, the catalogue identification of
// one image, match counting, the affine least-squares fit and the alignment of an image
// on an already solved one.
#pragma once

#include <utility>
#include <vector>

#include "astrometry/plate.h"
#include "session/session.h"

namespace orvane {

// A point of a list in a common unit (arcsec offsets, standard coordinates or pixels).
struct Point2 {
    double u = 0.0;
    double v = 0.0;
};

// Outcome of the matcher, the identification and the alignment.
struct MatchResult {
    int matches = 0;            // one-to-one matches of the returned transform
    AffineTransform transform;  // A -> B (identity when nothing matched)
};

struct IdentifyResult {
    bool ok = false;
    int matches = 0;
    AffineTransform transform;  // identify_field: pixel -> standard coordinates (arcsec);
                                // align_on_solved: pixel -> pixel of the solved image
    double bright_cut = kNaN;   // identify_field_saturated: catalogue stars brighter than this
                                // magnitude were left out; NaN when all took part
};

// Triangle matcher. Lists come brightest first; only the first 25 points of A and the
// first 90 of B form triangles, counting and refinement use the whole lists.
// Returns 0 matches when no transform with at least 4 matches was found.
MatchResult match_point_sets(const std::vector<Point2>& a, const std::vector<Point2>& b,
                             double tolerance, double scale_tolerance);

// Every point of A is mapped and offered to its nearest point of B strictly closer than
// `radius`; each B point keeps the closest offer (the earlier A point on ties). The count
// is the number of B points that kept one.
int count_matches(const std::vector<Point2>& a, const std::vector<Point2>& b,
                  const AffineTransform& t, double radius);

// One-to-one pairs under the same rule as count_matches: (index in A, index in B),
// in A order.
std::vector<std::pair<int, int>> match_pairs(const std::vector<Point2>& a,
                                             const std::vector<Point2>& b,
                                             const AffineTransform& t, double radius);

// Least squares of to.u and to.v on (1, from.u, from.v); needs at least 3 pairs and a
// non-degenerate geometry. `from` and `to` are parallel lists.
bool fit_affine(const std::vector<Point2>& from, const std::vector<Point2>& to,
                AffineTransform& out);

// Catalogue identification of one image: detections (brightest first, below saturation,
// at most 60) against the catalogue's standard coordinates about the field centre
// (catalogue order, brightest first). Success needs 6 matches; the transform maps raw
// pixel coordinates to standard coordinates.
IdentifyResult identify_field(const Frame& frame, const std::vector<StandardCoord>& catalog_std,
                              const IdentifyConfig& config);

// Catalogue identification that, when it fails, is retried with the catalogue's brightest
// stars left out: all stars brighter than (the brightest) + 1 mag, then + 2 mag, ... up to
// + 8 mag, while 4 stars are left. An image whose brightest stars are saturated (and so
// missing from its detections, which the matcher takes brightest first) meets the
// catalogue's brightest stars among the stars it does show. `magnitudes` are those of the
// catalogue stars, in the same order (brightest first).
IdentifyResult identify_field_saturated(const Frame& frame,
                                        const std::vector<StandardCoord>& catalog_std,
                                        const std::vector<double>& magnitudes,
                                        const IdentifyConfig& config);

// Alignment of `frame` on the solved `reference` frame: the first 60 detections of each
// (pixel coordinates), tolerance 3 px, scale tolerance 0.05; success with 6 matches.
// The transform maps this frame's pixels to the reference frame's pixels.
IdentifyResult align_on_solved(const Frame& frame, const Frame& reference);

// Initial pixel -> standard transform (about the field centre) for a frame aligned on a
// solved reference frame: composes the alignment with the reference plate's constant and
// linear terms, shifted by the reference tangent point projected about the field centre.
AffineTransform transform_from_alignment(const AffineTransform& to_reference,
                                         const PlateSolution& reference_plate, double field_ra,
                                         double field_dec);

}  // namespace orvane
