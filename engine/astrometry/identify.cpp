// Field identification by triangle similarity, match counting, affine fit and alignment.
#include "astrometry/identify.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "astrometry/point_grid.h"

namespace orvane {

namespace {

// Only the first 25 points of A and 90 of B form triangles: at most 2300 and 117480 triangles, and
// vote tables of at most 25 x 90 entries.
constexpr size_t kMaxTriA = 25;
constexpr size_t kMaxTriB = 90;
constexpr int kBins = 101;  // ratio bins of 0.01 over [0, 1]

// Shape of three points, free of position, rotation and scale: two side ratios for matching, the
// longest side for the scale test, and a vertex order that lets matched triangles pair their
// vertices.
struct Triangle {
    std::array<int, 3> v{};  // vertices ordered by the length of the opposite side, shortest first
    double r1 = 0.0;         // middle / longest
    double r2 = 0.0;         // shortest / longest
    double size = 0.0;       // longest side
    // Sign of the turn p0 -> p1 -> p2 with the vertices in v order. It tells a triangle from its
    // mirror image, which has the same ratios. A zero cross product counts as -1.
    int orient = 1;
};

std::vector<Triangle> make_triangles(const std::vector<Point2>& p, size_t limit, double min_side) {
    const size_t n = std::min(limit, p.size());
    std::vector<double> dist(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) dist[i * n + j] = std::hypot(p[i].u - p[j].u, p[i].v - p[j].v);
    std::vector<Triangle> out;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            for (size_t k = j + 1; k < n; ++k) {
                const int idx[3] = {static_cast<int>(i), static_cast<int>(j), static_cast<int>(k)};
                // opposite side of each vertex
                double opp[3];
                for (int q = 0; q < 3; ++q)
                    opp[q] = dist[static_cast<size_t>(idx[(q + 1) % 3]) * n + static_cast<size_t>(idx[(q + 2) % 3])];
                // stable order of the three vertices by opposite side, shortest first
                int ord[3] = {0, 1, 2};
                // Three-element insertion sort of ord by opp. Equal sides keep index order, so the
                // vertex labels come out the same on every run.
                if (opp[ord[1]] < opp[ord[0]]) std::swap(ord[0], ord[1]);
                if (opp[ord[2]] < opp[ord[1]]) {
                    std::swap(ord[1], ord[2]);
                    if (opp[ord[1]] < opp[ord[0]]) std::swap(ord[0], ord[1]);
                }
                const double s = opp[ord[0]], mid = opp[ord[1]], l = opp[ord[2]];
                if (!(l > 0.0) || !std::isfinite(l)) continue;
                Triangle t;
                t.r1 = mid / l;
                t.r2 = s / l;
                // Drops triangles with a side shorter than min_side and those whose two longest
                // sides nearly match (r1 > 0.97), where their order, and so the vertex pairing,
                // can swap under small errors. Also drops very thin ones (r2 < 0.12). A NaN
                // shortest side fails the first test.
                if (!(s >= min_side) || t.r1 > 0.97 || t.r2 < 0.12) continue;
                t.size = l;
                for (int q = 0; q < 3; ++q) t.v[static_cast<size_t>(q)] = idx[ord[q]];
                const Point2& p0 = p[static_cast<size_t>(t.v[0])];
                const Point2& p1 = p[static_cast<size_t>(t.v[1])];
                const Point2& p2 = p[static_cast<size_t>(t.v[2])];
                const double cross =
                    (p1.u - p0.u) * (p2.v - p0.v) - (p1.v - p0.v) * (p2.u - p0.u);
                t.orient = cross > 0.0 ? 1 : -1;
                out.push_back(t);
            }
    return out;
}

// Ratio bin 0...100. Example: r 0.456 gives bin 45 and r 1.0 bin 100; a negative input falls into
// bin 0.
int bin_of(double r) { return std::clamp(static_cast<int>(std::floor(r / 0.01)), 0, kBins - 1); }

struct Candidate {
    int a = 0;
    int b = 0;
    int votes = 0;
};

}  // namespace

namespace {

// One-to-one pairing of A (mapped through t) with the points of a prepared grid over B.
std::vector<std::pair<int, int>> pairs_on_grid(const std::vector<Point2>& a, size_t nb,
                                               const detail::PointGrid& grid,
                                               const AffineTransform& t) {
    // For each B point, the A index and the distance of the closest offer so far. Starting at
    // infinity lets any first offer be taken.
    std::vector<int> kept(nb, -1);
    std::vector<double> kept_d(nb, std::numeric_limits<double>::infinity());
    for (size_t i = 0; i < a.size(); ++i) {
        double d = 0.0;
        const int j = grid.nearest(t.apply_u(a[i].u, a[i].v), t.apply_v(a[i].u, a[i].v), &d);
        if (j < 0) continue;
        if (d < kept_d[static_cast<size_t>(j)]) {
            kept_d[static_cast<size_t>(j)] = d;
            kept[static_cast<size_t>(j)] = static_cast<int>(i);
        }
    }
    std::vector<std::pair<int, int>> out;
    for (size_t j = 0; j < nb; ++j)
        if (kept[j] >= 0) out.emplace_back(kept[j], static_cast<int>(j));
    std::sort(out.begin(), out.end());
    return out;
}

// B as coordinate arrays with its lookup grid.
struct GridB {
    std::vector<double> x, y;
    detail::PointGrid grid;
    GridB(const std::vector<Point2>& b, double radius)
        : x(coords(b, true)), y(coords(b, false)), grid(x, y, radius) {}
    GridB(const GridB&) = delete;
    GridB& operator=(const GridB&) = delete;
    static std::vector<double> coords(const std::vector<Point2>& b, bool u) {
        std::vector<double> c(b.size());
        for (size_t i = 0; i < b.size(); ++i) c[i] = u ? b[i].u : b[i].v;
        return c;
    }
};

}  // namespace

std::vector<std::pair<int, int>> match_pairs(const std::vector<Point2>& a,
                                             const std::vector<Point2>& b,
                                             const AffineTransform& t, double radius) {
    const GridB gb(b, radius);
    return pairs_on_grid(a, b.size(), gb.grid, t);
}

int count_matches(const std::vector<Point2>& a, const std::vector<Point2>& b,
                  const AffineTransform& t, double radius) {
    return static_cast<int>(match_pairs(a, b, t, radius).size());
}

bool fit_affine(const std::vector<Point2>& from, const std::vector<Point2>& to,
                AffineTransform& out) {
    const size_t n = from.size();
    if (n < 3 || to.size() != n) return false;
    // Row i of the design matrix is (1, from.u, from.v). The same matrix is solved once against
    // the u targets and once against the v targets.
    std::vector<double> a(n * 3), bu(n), bv(n);
    for (size_t i = 0; i < n; ++i) {
        a[i * 3] = 1.0;
        a[i * 3 + 1] = from[i].u;
        a[i * 3 + 2] = from[i].v;
        bu[i] = to[i].u;
        bv[i] = to[i].v;
    }
    std::vector<double> xu, xv;
    // Fails when solve_least_squares rejects the matrix, e.g. when the from points are collinear
    // and the columns are numerically rank deficient.
    if (!solve_least_squares(a, n, 3, bu, xu) || !solve_least_squares(a, n, 3, bv, xv)) return false;
    out.a0 = xu[0];
    out.a1 = xu[1];
    out.a2 = xu[2];
    out.b0 = xv[0];
    out.b1 = xv[1];
    out.b2 = xv[2];
    return true;
}

MatchResult match_point_sets(const std::vector<Point2>& a, const std::vector<Point2>& b,
                             double tolerance, double scale_tolerance) {
    MatchResult none;
    if (a.size() <= 3 || b.size() <= 3) return none;
    const std::vector<Triangle> ta = make_triangles(a, kMaxTriA, 3.0 * tolerance);
    const std::vector<Triangle> tb = make_triangles(b, kMaxTriB, 3.0 * tolerance);
    const size_t na = std::min(kMaxTriA, a.size());
    const size_t nb = std::min(kMaxTriB, b.size());

    // Bin index of the B triangles (compressed rows over r1 x r2 bins).
    std::vector<int> start(kBins * kBins + 1, 0);
    // start[bin + 1] counts the B triangles per bin. The prefix sum then makes start[bin] the
    // first slot of each bin and start[bin + 1] its end.
    for (const Triangle& t : tb) ++start[static_cast<size_t>(bin_of(t.r1) * kBins + bin_of(t.r2)) + 1];
    for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    // Ratios and sizes stored in bin order for a compact scan.
    std::vector<int> slots(tb.size());
    std::vector<double> sr1(tb.size()), sr2(tb.size()), ssize(tb.size());
    {
        std::vector<int> fill(start.begin(), start.end() - 1);
        for (size_t i = 0; i < tb.size(); ++i) {
            const size_t at = static_cast<size_t>(fill[static_cast<size_t>(bin_of(tb[i].r1) * kBins + bin_of(tb[i].r2))]++);
            slots[at] = static_cast<int>(i);
            sr1[at] = tb[i].r1;
            sr2[at] = tb[i].r2;
            ssize[at] = tb[i].size;
        }
    }

    // Votes: [0] same orientation, [1] opposite (mirrored).
    std::vector<int> votes[2] = {std::vector<int>(na * nb, 0), std::vector<int>(na * nb, 0)};
    for (const Triangle& t : ta) {
        // The bin and its eight neighbours; a neighbour beyond the ratio tolerance of
        // this triangle cannot hold a similar one and is skipped.
        const int lo1 = bin_of(t.r1 - 0.0061), hi1 = bin_of(t.r1 + 0.0061);
        // The ±0.0061 reach is slightly wider than the 0.006 test below, so a triangle within
        // 0.006 is never lost at a bin edge. Example: r1 = 0.455 scans bins 44 to 46.
        const int lo2 = bin_of(t.r2 - 0.0061), hi2 = bin_of(t.r2 + 0.0061);
        const double smin = (1.0 - scale_tolerance) * t.size, smax = (1.0 + scale_tolerance) * t.size;
        for (int c1 = lo1; c1 <= hi1; ++c1) {
            for (int c2 = lo2; c2 <= hi2; ++c2) {
                const size_t bin = static_cast<size_t>(c1 * kBins + c2);
                for (int s = start[bin]; s < start[bin + 1]; ++s) {
                    const size_t si = static_cast<size_t>(s);
                    if (std::fabs(t.r1 - sr1[si]) > 0.006 || std::fabs(t.r2 - sr2[si]) > 0.006) continue;
                    if (ssize[si] < smin * 0.999 || ssize[si] > smax * 1.001) continue;
                    const Triangle& u = tb[static_cast<size_t>(slots[si])];
                    if (std::fabs(u.size / t.size - 1.0) > scale_tolerance) continue;
                    // A similar pair of triangles votes for vertex pairs of the same rank, vertex
                    // q of t with vertex q of u. The vote goes to the table of same or opposite
                    // orientation.
                    std::vector<int>& table = votes[t.orient == u.orient ? 0 : 1];
                    for (size_t q = 0; q < 3; ++q)
                        ++table[static_cast<size_t>(t.v[q]) * nb + static_cast<size_t>(u.v[q])];
                }
            }
        }
    }

    const GridB gb(b, tolerance);
    int best_count = 0;
    AffineTransform best;
    for (int table = 0; table < 2; ++table) {
        const double flip = table == 0 ? 1.0 : -1.0;
        std::vector<Candidate> cand;
        for (size_t i = 0; i < na; ++i) {
            int bj = -1, bv = 0;
            for (size_t j = 0; j < nb; ++j) {
                const int v = votes[table][i * nb + j];
                if (v > bv) {
                    bv = v;
                    bj = static_cast<int>(j);
                }
            }
            // Each A point proposes only its single best B point (the first one on equal votes).
            // One vote is not enough.
            if (bj >= 0 && bv >= 2) cand.push_back({static_cast<int>(i), bj, bv});
        }
        std::stable_sort(cand.begin(), cand.end(),
                         [](const Candidate& x, const Candidate& y) { return x.votes > y.votes; });
        // After a stable sort by votes, only the 20 strongest candidates are paired: at most 190
        // pairs per table.
        if (cand.size() > 20) cand.resize(20);
        for (size_t i = 0; i < cand.size(); ++i) {
            for (size_t j = i + 1; j < cand.size(); ++j) {
                if (cand[i].b == cand[j].b) continue;
                const Point2& ai = a[static_cast<size_t>(cand[i].a)];
                const Point2& aj = a[static_cast<size_t>(cand[j].a)];
                const Point2& bi = b[static_cast<size_t>(cand[i].b)];
                const Point2& bj = b[static_cast<size_t>(cand[j].b)];
                const double au = aj.u - ai.u, av = flip * (aj.v - ai.v);
                const double bu = bj.u - bi.u, bvv = bj.v - bi.v;
                const double a2 = au * au + av * av;
                if (std::sqrt(a2) < 1e-9) continue;
                // (bu + i bv) / (au + i av)
                const double c = (bu * au + bvv * av) / a2;
                // c + i s is the rotation and scale that turn the A difference into the B
                // difference. Example: A difference (10, 0) and B difference (0, 10) give c = 0, s
                // = 1, a quarter turn at scale 1.
                const double s = (bvv * au - bu * av) / a2;
                const double scale = std::hypot(c, s);
                // Both lists share one unit, so a valid similarity has a scale near 1. Pairs that
                // give any other scale are not tried.
                if (std::fabs(scale - 1.0) > scale_tolerance) continue;
                // B = R * (u, flip*v) + T
                AffineTransform t;
                // Rotation and scale c + i s, composed with v -> -v when flip is -1. a0 and b0
                // then place ai exactly on bi.
                t.a1 = c;
                t.a2 = -s * flip;
                t.b1 = s;
                t.b2 = c * flip;
                t.a0 = bi.u - (t.a1 * ai.u + t.a2 * ai.v);
                t.b0 = bi.v - (t.b1 * ai.u + t.b2 * ai.v);
                // Each candidate is scored by its one-to-one match count over the whole of A. On
                // equal counts the first transform found is kept.
                const int cnt = static_cast<int>(pairs_on_grid(a, b.size(), gb.grid, t).size());
                if (cnt > best_count) {
                    best_count = cnt;
                    best = t;
                }
            }
        }
    }
    if (best_count < 4) return none;

    MatchResult res;
    res.matches = best_count;
    res.transform = best;
    const auto pairs = pairs_on_grid(a, b.size(), gb.grid, best);
    // With 6 or more pairs, a general affine least-squares fit is tried, which can also absorb
    // shear and unequal axis scales. It is kept only when it matches at least as many points.
    if (pairs.size() >= 6) {
        std::vector<Point2> from, to;
        for (const auto& pr : pairs) {
            from.push_back(a[static_cast<size_t>(pr.first)]);
            to.push_back(b[static_cast<size_t>(pr.second)]);
        }
        AffineTransform refined;
        if (fit_affine(from, to, refined)) {
            const int cnt = static_cast<int>(pairs_on_grid(a, b.size(), gb.grid, refined).size());
            if (cnt >= best_count) {
                res.matches = cnt;
                res.transform = refined;
            }
        }
    }
    return res;
}

IdentifyResult identify_field(const Frame& frame, const std::vector<StandardCoord>& catalog_std,
                              const IdentifyConfig& config) {
    IdentifyResult res;
    const double sx = config.scale_x, sy = config.scale_y;
    // Scales must be positive and finite and the frame non-empty. Otherwise the default result
    // (not ok, 0 matches) is returned.
    if (!(sx > 0.0) || !(sy > 0.0) || !std::isfinite(sx) || !std::isfinite(sy) ||
        frame.width <= 0 || frame.height <= 0)
        return res;
    // Centre of the pixel grid. Example: width 100 gives cx 49.5.
    const double cx = (frame.width - 1) / 2.0;
    const double cy = (frame.height - 1) / 2.0;
    std::vector<Point2> dets;
    for (const Detection& d : frame.detections) {
        if (dets.size() >= 60) break;
        // A NaN peak fails the < test and is skipped along with the saturated ones. At most 60
        // detections are kept.
        if (!(d.peak < config.saturation) || !std::isfinite(d.x) || !std::isfinite(d.y)) continue;
        // (pixel - centre) times the scale gives offsets in the unit of the standard coordinates,
        // so detections and catalogue can be compared directly.
        dets.push_back({(d.x - cx) * sx, (d.y - cy) * sy});
    }
    const double fw = frame.width * sx, fh = frame.height * sy;
    const double margin = std::isfinite(config.pointing_tolerance) ? std::max(0.0, config.pointing_tolerance) : 0.0;
    // Half-width of the catalogue search square: 60 times the pointing tolerance plus half the
    // field diagonal. Example: a 1000 x 1000 field with tolerance 5 gives 300 + 707.1 = 1007.1.
    const double half = 60.0 * margin + 0.5 * std::sqrt(fw * fw + fh * fh);
    std::vector<Point2> cat;
    for (const StandardCoord& s : catalog_std)
        if (std::fabs(s.xi) < half && std::fabs(s.eta) < half) cat.push_back({s.xi, s.eta});
    if (dets.size() < 4 || cat.size() < 4) return res;
    // Number of catalogue entries to keep: 20 per field area, scaled by the area of the search
    // square. Continuing the example, 2014.2² / 10⁶ = 4.06 gives ceil(81.1) = 82. That number is
    // then clamped to 25...list size, and the first n of the filtered list are kept.
    const double want = std::ceil(0.8 * 25.0 * (2.0 * half) * (2.0 * half) / (fw * fh));
    size_t n = std::isfinite(want) && want < 1e9 ? static_cast<size_t>(want) : cat.size();
    n = std::min(std::max<size_t>(n, 25), cat.size());
    cat.resize(n);
    // match_point_sets uses this tolerance as its pairing radius and, tripled, as the shortest
    // allowed triangle side.
    const MatchResult m = match_point_sets(dets, cat, 3.0 * config.match_radius, config.scale_tolerance);
    res.matches = m.matches;
    if (m.matches < 6) return res;
    const AffineTransform& t = m.transform;
    // Composes the match (offsets -> standard) with offset = s (pixel - centre), so the result
    // takes raw pixels. a0 - a1 sx cx - a2 sy cy is the image of pixel (0, 0).
    res.transform.a0 = t.a0 - t.a1 * sx * cx - t.a2 * sy * cy;
    res.transform.a1 = t.a1 * sx;
    res.transform.a2 = t.a2 * sy;
    res.transform.b0 = t.b0 - t.b1 * sx * cx - t.b2 * sy * cy;
    res.transform.b1 = t.b1 * sx;
    res.transform.b2 = t.b2 * sy;
    res.ok = true;
    return res;
}

IdentifyResult identify_field_saturated(const Frame& frame,
                                        const std::vector<StandardCoord>& catalog_std,
                                        const std::vector<double>& magnitudes,
                                        const IdentifyConfig& config) {
    IdentifyResult res = identify_field(frame, catalog_std, config);
    // Retries happen only after a failure, and only with one magnitude per catalogue star in
    // ascending order. Otherwise the first result is returned.
    if (res.ok || magnitudes.size() != catalog_std.size() || magnitudes.empty() ||
        !std::is_sorted(magnitudes.begin(), magnitudes.end()))
        return res;
    constexpr double kStep = 1.0;    // mag
    constexpr int kMaxSteps = 8;
    const double brightest = magnitudes.front();
    size_t first = 0;
    for (int step = 1; step <= kMaxSteps; ++step) {
        const double cut = brightest + step * kStep;
        // from is the first star with magnitude >= cut, so stars brighter than cut are dropped.
        // Example: magnitudes 5.2, 5.9, 7.4, 8.1: step 1 (cut 6.2) drops two stars; step 2 (cut
        // 7.2) drops the same two and is skipped; step 3 (cut 8.2) drops four.
        const size_t from = static_cast<size_t>(
            std::lower_bound(magnitudes.begin(), magnitudes.end(), cut) - magnitudes.begin());
        // Stops once fewer than 4 stars remain, below what identify_field and the matcher accept.
        if (catalog_std.size() - from < 4) break;
        if (from == first) continue;  // no star in this window: the same list again
        first = from;
        const std::vector<StandardCoord> fainter(
            catalog_std.begin() + static_cast<std::ptrdiff_t>(from), catalog_std.end());
        IdentifyResult r = identify_field(frame, fainter, config);
        if (r.ok) {
            r.bright_cut = cut;
            return r;
        }
    }
    return res;
}

IdentifyResult align_on_solved(const Frame& frame, const Frame& reference) {
    // The first 60 detections with finite coordinates, in pixels, with no saturation test.
    auto first60 = [](const Frame& f) {
        std::vector<Point2> p;
        for (const Detection& d : f.detections) {
            if (p.size() >= 60) break;
            if (std::isfinite(d.x) && std::isfinite(d.y)) p.push_back({d.x, d.y});
        }
        return p;
    };
    IdentifyResult res;
    const MatchResult m = match_point_sets(first60(frame), first60(reference), 3.0, 0.05);
    res.matches = m.matches;
    res.transform = m.transform;
    // Success needs 6 matches here, while match_point_sets itself already returns a result at 4.
    res.ok = m.matches >= 6;
    return res;
}

AffineTransform transform_from_alignment(const AffineTransform& t, const PlateSolution& ref,
                                         double field_ra, double field_dec) {
    AffineTransform out;
    // Without the reference's constant and linear terms, every coefficient is NaN.
    if (ref.xi_terms.size() < 3 || ref.eta_terms.size() < 3) {
        out.a1 = out.a2 = out.b1 = out.b2 = kNaN;
        out.a0 = out.b0 = kNaN;
        return out;
    }
    // Reference tangent point in standard coordinates about the field centre. Added to the
    // constant terms, it moves the reference plate's output to the field centre without changing
    // the linear part.
    const StandardCoord r = sky_to_standard(ref.ra0, ref.dec0, field_ra, field_dec);
    const double a0 = ref.xi_terms[0], a1 = ref.xi_terms[1], a2 = ref.xi_terms[2];
    const double b0 = ref.eta_terms[0], b1 = ref.eta_terms[1], b2 = ref.eta_terms[2];
    // Reference linear terms composed with the alignment: xi = a0 + a1 (t.a0 + t.a1 x + t.a2 y) +
    // a2 (t.b0 + t.b1 x + t.b2 y), regrouped by x and y. Higher reference terms are not carried
    // over.
    out.a0 = r.xi + a0 + a1 * t.a0 + a2 * t.b0;
    out.a1 = a1 * t.a1 + a2 * t.b1;
    out.a2 = a1 * t.a2 + a2 * t.b2;
    out.b0 = r.eta + b0 + b1 * t.a0 + b2 * t.b0;
    out.b1 = b1 * t.a1 + b2 * t.b1;
    out.b2 = b1 * t.a2 + b2 * t.b2;
    return out;
}

}  // namespace orvane
