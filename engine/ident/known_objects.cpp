/*
 * Finds catalogued orbits whose apparent place lies within a circle on the sky at a UTC time, and
 * reports them as OrbitHit records or JSON. field_search filters each orbit in stages: a skip test
 * against positions cached in the list, a cone test on the geometric position, then the apparent
 * place with separation and magnitude cuts, and a motion rate from a second place ten minutes
 * later. identify_position sorts its hits by separation; identify_frame builds the circle from the
 * plate solution's centre and corners, keeps hits that land near the frame and sorts them by
 * magnitude. The cache is written through the const list and shared by every search on it.
 */
#include "ident/known_objects.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "astrometry/plate.h"
#include "ident/orbit_files.h"
#include "ident/propagation.h"
#include "ident/time_scales.h"
#include "session/c_numbers.h"
#include "session/constants.h"
#include "session/json_text.h"

namespace orvane {

namespace {

constexpr double kCoarseMarginDeg = 3.0;     // the coarse test looks this far beyond the radius
constexpr double kNearObserverAU = 0.02;     // closer objects always get an exact place
// Ten minutes (10 / 1440 days), the span the rates in field_search are divided by.
constexpr double kMotionStepDays = 0.006944444444444444;  // ten minutes
constexpr double kPixelMargin = 5.0;

Vec3 unit_vector(double ra, double dec) {
    const double a = ra * kDegToRad, d = dec * kDegToRad;
    return {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
}

constexpr double kHalfPi = kPi / 2.0;
constexpr double kCacheReachDays = 2.0;  // a search this close to the cached instant reuses it

// The cached positions, refreshed at `tt` unless they are from within kCacheReachDays.
const PositionCache& positions_near(const OrbitList& list, double tt) {
    PositionCache& c = list.cache;
    // Only indices present in both orbits and bases are used, here and in field_search.
    const size_t n = std::min(list.orbits.size(), list.bases.size());
    // Reused when it has one xyz triple per orbit and lies within two days: cached at tt 100.0, a
    // search at 101.5 reuses it, one at 102.5 refills it.
    if (c.valid && c.xyz.size() == 3 * n && std::fabs(tt - c.tt) <= kCacheReachDays) return c;
    // Cleared first so the flag is true only after every position has been written.
    c.valid = false;
    c.xyz.resize(3 * n);
    for (size_t i = 0; i < n; ++i) {
        const Vec3 p = heliocentric_position(list.orbits[i], list.bases[i], tt);
        // Positions are stored as float; the skip test in field_search adds 1e-6 of the distance
        // as margin.
        c.xyz[3 * i] = static_cast<float>(p.x);
        c.xyz[3 * i + 1] = static_cast<float>(p.y);
        c.xyz[3 * i + 2] = static_cast<float>(p.z);
    }
    c.tt = tt;
    c.valid = true;
    return c;
}

bool all_finite(const OrbitHit& h) {
    return std::isfinite(h.ra) && std::isfinite(h.dec) && std::isfinite(h.vmag) &&
           std::isfinite(h.delta) && std::isfinite(h.rate) && std::isfinite(h.pa);
}

}  // namespace

double angular_separation(double ra1, double dec1, double ra2, double dec2) {
    const double c = dot(unit_vector(ra1, dec1), unit_vector(ra2, dec2));
    // The dot product is clamped to [-1, 1] so rounding just past 1 cannot make acos return NaN.
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) * kRadToDeg;
}

bool ephemeris_covers(double jd_utc) {
    const double tt = utc_to_tt(jd_utc);
    // The window spans the table's segments plus one day either side; times up to a day out are
    // extrapolated from the edge segments.
    return tt >= kEphemStartTT - 1.0 && tt <= kEphemStartTT + kEphemSegments * kEphemSegmentDays + 1.0;
}

std::vector<OrbitHit> field_search(const OrbitList& list, const Site& site, double jd_utc,
                                   double ra, double dec, double radius, double vmax) {
    std::vector<OrbitHit> hits;
    if (!std::isfinite(jd_utc) || !std::isfinite(ra) || !std::isfinite(dec) ||
        !std::isfinite(radius) || !ephemeris_covers(jd_utc))
        return hits;
    const ObserverState obs = observer_state(site, jd_utc);
    const ObserverState later = observer_state(site, jd_utc + kMotionStepDays);
    const Vec3 observer{obs.x, obs.y, obs.z};
    const Vec3 centre = unit_vector(ra, dec);
    const double cone = radius + kCoarseMarginDeg;
    // A cone of 180 degrees or more admits every direction, so its cosine is set to exactly -1.
    const double cos_cone = cone >= 180.0 ? -1.0 : std::cos(cone * kDegToRad);

    const size_t n = std::min(list.orbits.size(), list.bases.size());
    const PositionCache& cache = positions_near(list, obs.tt);
    // At most kCacheReachDays, since positions_near refills the cache otherwise.
    const double dt = std::fabs(obs.tt - cache.tt);
    for (size_t i = 0; i < n; ++i) {
        const Orbit& o = list.orbits[i];
        const OrbitBasis& b = list.bases[i];
        // Skip, without propagating, an object that cannot have come within the coarse test's
        // reach since the cached instant: it moved at most `drift` AU, which turns its
        // direction by at most asin(drift / dist) <= (pi / 2) drift / dist.
        const Vec3 was{cache.xyz[3 * i], cache.xyz[3 * i + 1], cache.xyz[3 * i + 2]};
        const Vec3 d0 = was - observer;
        const double dist0 = norm(d0);
        const double drift = b.max_speed * dt + 1e-6 * norm(was);
        // Objects that could be nearer than kNearObserverAU are never skipped; for the rest the
        // cone cosine is lowered by the largest possible turn: dist0 = 2 AU with drift 0.01 AU
        // lowers it by about 0.0079.
        if (dist0 - drift >= kNearObserverAU && dot(d0, centre) < (cos_cone - kHalfPi * drift / dist0) * dist0)
            continue;
        // Coarse test: the geometric position at the instant, without light time.
        const Vec3 d = heliocentric_position(o, b, obs.tt) - observer;
        const double dist = norm(d);
        if (!(dist > 0.0)) continue;
        // An object passes if it lies inside the widened cone or, in any direction, nearer than
        // kNearObserverAU.
        if (!(dot(d, centre) >= cos_cone * dist || dist < kNearObserverAU)) continue;

        const ApparentPlace ap = apparent_place(o, b, obs);
        if (!std::isfinite(ap.ra) || !std::isfinite(ap.dec)) continue;
        const double sep = angular_separation(ap.ra, ap.dec, ra, dec);
        // Written as negated comparisons so a NaN separation or magnitude is rejected too.
        if (!(sep <= radius) || !(ap.vmag <= vmax)) continue;

        const ApparentPlace next = apparent_place(o, b, later);
        double dra = next.ra - ap.ra;
        // Wraps the RA change across 0/360: 359.99 to 0.01 gives -359.98, then +0.02.
        if (dra > 180.0) dra -= 360.0;
        if (dra < -180.0) dra += 360.0;
        // cos(dec) turns the RA change into arc on the sky; 3600 gives arcseconds and dividing by
        // the ten-minute step gives arcseconds per minute.
        const double rate_ra = dra * std::cos(ap.dec * kDegToRad) * 3600.0 / 10.0;
        const double rate_dec = (next.dec - ap.dec) * 3600.0 / 10.0;

        OrbitHit h;
        h.orbit = o;
        h.ra = ap.ra;
        h.dec = ap.dec;
        h.vmag = ap.vmag;
        h.delta = ap.delta;
        h.r = ap.r;
        h.sep = sep;
        h.rate = std::hypot(rate_ra, rate_dec);
        // atan2(east, north) measures the position angle from north through east; it is then
        // wrapped into [0, 360).
        h.pa = std::atan2(rate_ra, rate_dec) * kRadToDeg;
        if (h.pa < 0.0) h.pa += 360.0;
        if (h.pa >= 360.0) h.pa -= 360.0;
        // A hit with any non-finite reported field is dropped.
        if (all_finite(h)) hits.push_back(std::move(h));
    }
    return hits;
}

std::vector<OrbitHit> identify_position(const OrbitList& list, const Site& site, double jd_utc,
                                        double ra, double dec, double radius) {
    // A magnitude limit of 1e9 leaves only the separation cut; stable_sort keeps list order among
    // equal separations.
    std::vector<OrbitHit> hits = field_search(list, site, jd_utc, ra, dec, radius, 1e9);
    std::stable_sort(hits.begin(), hits.end(),
                     [](const OrbitHit& a, const OrbitHit& b) { return a.sep < b.sep; });
    return hits;
}

std::vector<OrbitHit> identify_frame(const OrbitList& list, const Site& site, const Frame& frame,
                                     double vmax) {
    const PlateSolution& plate = frame.plate;
    const double w = frame.width, h = frame.height;
    const SkyCoord centre = pixel_to_sky(plate, w / 2.0, h / 2.0);
    if (!std::isfinite(centre.ra) || !std::isfinite(centre.dec)) return {};
    double radius = 0.0;
    // The radius is the largest centre-to-corner separation, widened by 0.05 degree below.
    const double corners[4][2] = {{0.0, 0.0}, {0.0, h}, {w, 0.0}, {w, h}};
    for (const auto& c : corners) {
        const SkyCoord s = pixel_to_sky(plate, c[0], c[1]);
        radius = std::max(radius, angular_separation(centre.ra, centre.dec, s.ra, s.dec));
    }
    radius += 0.05;

    std::vector<OrbitHit> hits = field_search(list, site, frame.jd, centre.ra, centre.dec, radius, vmax);
    std::vector<OrbitHit> kept;
    for (OrbitHit& hit : hits) {
        const PixelCoord p = sky_to_pixel(plate, hit.ra, hit.dec);
        // Hits that fail to project or fall more than kPixelMargin pixels outside the frame are
        // dropped.
        if (!p.ok || !(p.x >= -kPixelMargin && p.x <= w + kPixelMargin && p.y >= -kPixelMargin &&
                       p.y <= h + kPixelMargin))
            continue;
        hit.x = p.x;
        hit.y = p.y;
        kept.push_back(std::move(hit));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const OrbitHit& a, const OrbitHit& b) { return a.vmag < b.vmag; });
    return kept;
}

long long orbit_number(const Orbit& o) {
    // Zero means no number; hits_json then omits the number key.
    if (o.comet) return 0;
    if (!o.name.empty() && o.name[0] == '(') {
        long long v = 0;
        // Reads the digits after '(' up to the first non-digit, so "(433)" gives 433; a value too
        // large to take another digit safely returns 0.
        for (size_t i = 1; i < o.name.size() && o.name[i] >= '0' && o.name[i] <= '9'; ++i) {
            if (v > 100000000000LL) return 0;
            v = v * 10 + (o.name[i] - '0');
        }
        return v;
    }
    const std::string& p = o.packed;
    // Otherwise only a five-character packed form with an alphanumeric lead and four digits gives
    // a number: packed_digit of the lead times 10000 plus the four digits.
    if (p.size() != 5) return 0;
    const bool lead = (p[0] >= '0' && p[0] <= '9') || (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z');
    if (!lead) return 0;
    long long tail = 0;
    for (size_t i = 1; i < 5; ++i) {
        if (p[i] < '0' || p[i] > '9') return 0;
        tail = tail * 10 + (p[i] - '0');
    }
    return packed_digit(p[0]) * 10000LL + tail;
}

std::string hits_json(const std::vector<OrbitHit>& hits, bool with_pixels) {
    std::string out = "[";
    char buf[512];
    for (size_t i = 0; i < hits.size(); ++i) {
        const OrbitHit& h = hits[i];
        if (i) out += ',';
        out += "{\"name\":";
        json_append_string(out, h.orbit.name);
        out += ",\"packed\":";
        json_append_string(out, h.orbit.packed);
        out += ',';
        const long long number = orbit_number(h.orbit);
        if (number != 0) {
            std::snprintf(buf, sizeof buf, "\"number\":%lld,", number);
            out += buf;
        }
        // The separation is stored in degrees and written in arcseconds; names and designations go
        // through json_append_string instead of this buffer.
        snprintf_c(buf, sizeof buf,
                      "\"kind\":\"%s\",\"ra\":%.7f,\"dec\":%.7f,\"sep_arcsec\":%.2f,\"vmag\":%.2f,"
                      "\"rate_arcsec_min\":%.4f,\"pa_deg\":%.2f,\"delta_au\":%.6f",
                      h.orbit.comet ? "comet" : "asteroid", h.ra, h.dec, h.sep * 3600.0, h.vmag,
                      h.rate, h.pa, h.delta);
        out += buf;
        if (with_pixels) {
            snprintf_c(buf, sizeof buf, ",\"x\":%.2f,\"y\":%.2f", h.x, h.y);
            out += buf;
        }
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace orvane
