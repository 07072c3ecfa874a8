// Offline identification: positions of real objects against JPL Horizons and the MPC, the
// field search rules, the frame search and the JSON text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "astrometry/plate.h"
#include "fits_fixture.h"
#include "ident_fixture.h"
#include "ident/known_objects.h"
#include "ident/orbit_files.h"
#include "ident/propagation.h"
#include "image/obs_time.h"
#include "orvane_engine.h"
#include "session/constants.h"
#include "session/session.h"

using namespace orvane;
using namespace ident_fixture;

namespace {

// Reference answers for the lines of orbit_lines.h: the Pallas position is JPL Horizons'
// geocentric astrometric place, Hale-Bopp and C/2015 A2 are MPC ephemeris values, Ceres is
// Skyfield's own two-body answer (as quoted in Skyfield's tests, commit 40c6e6c).

double hms(double h, double m, double s) { return (h + m / 60.0 + s / 3600.0) * 15.0; }
double dms(double sign, double d, double m, double s) { return sign * (d + m / 60.0 + s / 3600.0); }


struct Loaded {
    Session* s = engine_create();
    ~Loaded() { engine_destroy(s); }
};

}  // namespace

TEST(KnownObjects, RealObjectsAgainstHorizonsAndTheMpc) {
    const auto dir = fixture::scratch("known_real");
    const std::string mpcorb = fixture::write(dir / "MPCORB.DAT", std::string(kCeres) + "\n" + kPallas + "\n");
    const std::string comets = fixture::write(dir / "COMET.DAT", std::string(kHaleBopp) + "\n" + kPanstarrs + "\n");
    Loaded l;
    ASSERT_EQ(engine_load_orbits(l.s, mpcorb.c_str(), comets.c_str()), 4);

    struct Case {
        const char* name;
        int y, m, d;
        double ra, dec;
        double tolerance_arcsec;  // two-body motion from the orbit's epoch, no perturbations
        double delta_au;          // 0 when the source gives none
    };
    const Case cases[] = {
        // 236 days from the epoch: the planets' pull moves Pallas by some 20" (PyEphem's
        // two-body place from the same line agrees with ours to 0.2").
        {"(2) Pallas", 2022, 9, 14, 92.750094321, -10.561059030, 25.0, 0.0},
        {"(1) Ceres", 2020, 6, 17, 23.1437 * 15.0, -17.323, 4.0, 0.0},  // given to 2.7"
        {"C/1995 O1 (Hale-Bopp)", 2020, 5, 31, hms(23, 59, 16.6), dms(-1, 84, 46, 58), 1.0, 43.266},
        {"C/2015 A2 (PANSTARRS)", 2020, 8, 13, hms(18, 46, 46.4), dms(-1, 72, 5, 33), 1.0, 0.0},
    };
    for (const Case& c : cases) {
        const double jd = calendar_to_jd(c.y, c.m, c.d, 0.0);
        const std::string json = engine_identify_position(l.s, jd, c.ra, c.dec, 0.1);
        const size_t at = json.find(std::string("\"name\":\"") + c.name + "\"");
        ASSERT_NE(at, std::string::npos) << c.name << ": " << json;
        const double sep = json_number(json, "sep_arcsec", at);
        std::printf("%-24s %04d-%02d-%02d: %.2f\" from the reference\n", c.name, c.y, c.m, c.d, sep);
        EXPECT_LT(sep, c.tolerance_arcsec) << c.name;
        if (c.delta_au > 0.0) {
            EXPECT_NEAR(json_number(json, "delta_au", at), c.delta_au, 0.0015) << c.name;
        }
    }
    // The MPC's motion of Hale-Bopp on that date: 0.054"/min toward PA 162.5.
    const std::string hb = engine_identify_position(l.s, calendar_to_jd(2020, 5, 31, 0.0), hms(23, 59, 16.6),
                                                    dms(-1, 84, 46, 58), 0.1);
    EXPECT_NEAR(json_number(hb, "rate_arcsec_min"), 0.054, 0.003);
    EXPECT_NEAR(json_number(hb, "pa_deg"), 162.5, 3.0);
}

TEST(KnownObjects, JsonTextAndOrder) {
    Orbit eros;
    eros.name = "(433) Eros";
    eros.packed = "00433";
    Orbit comet;
    comet.comet = true;
    comet.name = "C/2020 F3 \"NEOWISE\"";
    comet.packed = "CK20F030";
    OrbitHit a;
    a.orbit = eros;
    a.ra = 12.5;
    a.dec = -3.25;
    a.sep = 10.0 / 3600.0;
    a.vmag = 14.567;
    a.rate = 0.5;
    a.pa = 270.0;
    a.delta = 0.25;
    a.x = -4.9;
    a.y = 100.0;
    OrbitHit b = a;
    b.orbit = comet;
    EXPECT_EQ(hits_json({}, false), "[]");
    EXPECT_EQ(hits_json({a, b}, false),
              "[{\"name\":\"(433) Eros\",\"packed\":\"00433\",\"number\":433,\"kind\":\"asteroid\","
              "\"ra\":12.5000000,\"dec\":-3.2500000,\"sep_arcsec\":10.00,\"vmag\":14.57,"
              "\"rate_arcsec_min\":0.5000,\"pa_deg\":270.00,\"delta_au\":0.250000},"
              "{\"name\":\"C/2020 F3 \\\"NEOWISE\\\"\",\"packed\":\"CK20F030\",\"kind\":\"comet\","
              "\"ra\":12.5000000,\"dec\":-3.2500000,\"sep_arcsec\":10.00,\"vmag\":14.57,"
              "\"rate_arcsec_min\":0.5000,\"pa_deg\":270.00,\"delta_au\":0.250000}]");
    EXPECT_NE(hits_json({a}, true).find(",\"x\":-4.90,\"y\":100.00}"), std::string::npos);
}

// An asteroid placed at a chosen spot: circular orbit of radius `a` with its perihelion
// direction (mean anomaly 0 at the epoch) where it is wanted.
namespace {
Orbit circular(const std::string& name, double a, double node, double epoch) {
    Orbit o;
    o.name = name;
    o.packed = name;
    o.a = a;
    o.q = a;
    o.e = 0.0;
    o.incl = 0.0;
    o.node = node;
    o.peri = 0.0;
    o.M0 = 0.0;
    o.epoch = epoch;
    o.n = 0.9856076686 / std::pow(a, 1.5);
    o.H = 15.0;
    return o;
}

OrbitList list_of(const std::vector<Orbit>& orbits) {
    OrbitList l;
    l.orbits = orbits;
    for (const Orbit& o : orbits) l.bases.push_back(orbit_basis(o));
    return l;
}
}  // namespace

TEST(KnownObjects, FieldSearchRules) {
    const double jd = 2460400.5;
    const Site geocentre;
    const ObserverState obs = observer_state(geocentre, jd);
    const double earth_lon = std::atan2(obs.y * kCosObliquity + obs.z * kSinObliquity, obs.x) * kRadToDeg;
    const double r_earth = std::sqrt(obs.x * obs.x + obs.y * obs.y + obs.z * obs.z);
    // 0.01 AU beyond the Earth in the anti-solar direction, and a main-belt object far off.
    const OrbitList list = list_of({circular("near", r_earth + 0.01, earth_lon, obs.tt),
                                    circular("belt", 2.5, earth_lon + 40.0, obs.tt)});
    const ApparentPlace near = apparent_place(list.orbits[0], list.bases[0], obs);
    const ApparentPlace belt = apparent_place(list.orbits[1], list.bases[1], obs);
    EXPECT_NEAR(near.delta, 0.01, 1e-4);

    struct Case {
        double ra, dec, radius, vmax;
        const char* expect;  // names found, nearest first
    };
    const Case cases[] = {
        {near.ra, near.dec, 0.1, 1e9, "near"},
        {near.ra + 0.05, near.dec, 0.1, 1e9, "near"},           // kept by its true separation
        {near.ra + 90.0, 0.0, 1.0, 1e9, ""},                    // passes the coarse test, then dropped
        {belt.ra, belt.dec, 0.5, 1e9, "belt"},
        {belt.ra, belt.dec, 0.5, belt.vmag - 0.01, ""},         // fainter than the limit
        {belt.ra, belt.dec, 180.0, 1e9, "beltnear"},            // the whole sky
        {belt.ra, belt.dec, NAN, 1e9, ""},
    };
    for (const Case& c : cases) {
        std::string names;
        for (const OrbitHit& h : identify_position(list, geocentre, jd, c.ra, c.dec, c.radius))
            if (h.vmag <= c.vmax) names += h.orbit.name;
        if (c.vmax < 1e9) {
            names.clear();
            for (const OrbitHit& h : field_search(list, geocentre, jd, c.ra, c.dec, c.radius, c.vmax))
                names += h.orbit.name;
        }
        EXPECT_EQ(names, c.expect) << c.ra << " " << c.dec << " " << c.radius;
    }
    // The motion: a circular orbit just outside the Earth's is seen retrograde at opposition.
    const auto hits = identify_position(list, geocentre, jd, near.ra, near.dec, 0.1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_GT(hits[0].rate, 1.0);
    // Far outside the table's years no object is named.
    EXPECT_TRUE(identify_position(list, geocentre, 2305447.5, belt.ra, belt.dec, 180.0).empty());
    EXPECT_TRUE(identify_position(list, geocentre, 2524593.5, belt.ra, belt.dec, 180.0).empty());
}

TEST(KnownObjects, FrameSearchPlacesObjectsOnThePixels) {
    // A north-up plate of 1"/px about a belt object's place; the object moves across pixels by
    // shifting the plate's tangent point.
    const double jd = 2460400.5;
    const Site geocentre;
    const ObserverState obs = observer_state(geocentre, jd);
    const double earth_lon = std::atan2(obs.y * kCosObliquity + obs.z * kSinObliquity, obs.x) * kRadToDeg;
    const OrbitList list = list_of({circular("belt", 2.5, earth_lon + 10.0, obs.tt)});
    const ApparentPlace p = apparent_place(list.orbits[0], list.bases[0], obs);

    Frame f;
    f.width = 1000;
    f.height = 800;
    f.jd = jd;
    f.solved = true;
    f.plate.order = 1;
    struct Case {
        double x_of_object;  // where the plate puts the object
        bool kept;
    };
    const Case cases[] = {{500.0, true}, {-4.9, true}, {-5.1, false}, {1004.9, true}, {1005.1, false}};
    for (const Case& c : cases) {
        // xi = -(x - x_obj) arcsec (east to the left), eta = (y - 400) arcsec.
        f.plate.ra0 = p.ra;
        f.plate.dec0 = p.dec;
        f.plate.xi_terms = {c.x_of_object, -1.0, 0.0};
        f.plate.eta_terms = {-400.0, 0.0, 1.0};
        const auto hits = identify_frame(list, geocentre, f, 21.0);
        ASSERT_EQ(hits.size(), c.kept ? 1u : 0u) << c.x_of_object;
        if (!c.kept) continue;
        EXPECT_NEAR(hits[0].x, c.x_of_object, 1e-3);
        EXPECT_NEAR(hits[0].y, 400.0, 1e-3);
    }
}

TEST(KnownObjects, InterfaceGatesAndEmptyLists) {
    Loaded l;
    EXPECT_STREQ(engine_identify_position(l.s, 2460400.5, 10.0, 10.0, 1.0), "[]");
    EXPECT_STREQ(engine_identify_frame(l.s, 0, 21.0), "[]");  // before any run
    EXPECT_STREQ(engine_identify_position(nullptr, 2460400.5, 10.0, 10.0, 1.0), "[]");
    EXPECT_STREQ(engine_identify_frame(nullptr, 0, 21.0), "[]");
    const auto dir = fixture::scratch("known_gate");
    ASSERT_EQ(engine_load_orbits(l.s, fixture::write(dir / "MPCORB.DAT", kCeres).c_str(), ""), 1);
    l.s->results_valid = true;
    l.s->frames.emplace_back();  // unsolved
    EXPECT_STREQ(engine_identify_frame(l.s, 0, 21.0), "[]");
    EXPECT_STREQ(engine_identify_frame(l.s, 1, 21.0), "[]");
    EXPECT_STREQ(engine_identify_frame(l.s, -1, 21.0), "[]");
}

// The search skips objects that cannot reach the field since the positions it keeps from an
// earlier search: it must find exactly what placing every orbit afresh finds, for fast and
// near objects too, before and after the kept instant.
TEST(KnownObjects, KeptPositionsLoseNoObject) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Orbit> orbits;
    for (int i = 0; i < 4000; ++i) {
        Orbit o;
        o.packed = o.name = "O" + std::to_string(i);
        o.peri = 360 * u(rng);
        o.node = 360 * u(rng);
        o.incl = 60 * u(rng) * u(rng);
        o.H = 15.0;
        if (i % 4 == 3) {  // comets: elliptic, parabolic, hyperbolic, some close to the Sun
            o.comet = true;
            o.q = 0.05 + 3.0 * u(rng);
            o.e = i % 12 == 3 ? 1.0 : (i % 12 == 7 ? 1.0 + u(rng) : 0.5 + 0.49 * u(rng));
            o.T = 2460400.5 + 400.0 * (u(rng) - 0.5);
            o.a = o.e < 1.0 ? o.q / (1.0 - o.e) : 0.0;
            o.M1 = 10.0;
            o.K1 = 4.0;
        } else {  // near-Earth to main belt, some crossing the Earth's orbit
            o.a = 0.7 + 2.8 * u(rng);
            o.e = 0.6 * u(rng);
            o.q = o.a * (1.0 - o.e);
            o.n = 0.9856076686 / std::pow(o.a, 1.5);
            o.M0 = 360 * u(rng);
            o.epoch = 2460400.5;
        }
        orbits.push_back(o);
    }
    const OrbitList list = list_of(orbits);
    const Site site{-10.0, 45.0, 300.0};

    auto plain = [&](double jd, double ra, double dec, double radius) {
        const ObserverState obs = observer_state(site, jd);
        std::vector<std::string> names;
        for (size_t i = 0; i < orbits.size(); ++i) {
            const Vec3 d = heliocentric_position(orbits[i], obs.tt) - Vec3{obs.x, obs.y, obs.z};
            const Vec3 c{std::cos(dec * kDegToRad) * std::cos(ra * kDegToRad),
                         std::cos(dec * kDegToRad) * std::sin(ra * kDegToRad), std::sin(dec * kDegToRad)};
            if (!(dot(d, c) >= std::cos((radius + 3.0) * kDegToRad) * norm(d) || norm(d) < 0.02)) continue;
            const ApparentPlace p = apparent_place(orbits[i], orbit_basis(orbits[i]), obs);
            if (std::isfinite(p.ra) && angular_separation(p.ra, p.dec, ra, dec) <= radius)
                names.push_back(orbits[i].name);
        }
        return names;
    };
    size_t total = 0;
    for (double dt : {0.0, 0.007, 1.0, -1.9, 1.99, 5.0, 5.5}) {
        for (const auto& f : {std::pair{30.0, 10.0}, std::pair{200.0, -15.0}, std::pair{120.0, 70.0}}) {
            const double jd = 2460400.5 + dt;
            std::vector<std::string> got;
            for (const OrbitHit& h : field_search(list, site, jd, f.first, f.second, 5.0, 1e9)) got.push_back(h.orbit.name);
            EXPECT_EQ(got, plain(jd, f.first, f.second, 5.0)) << "dt " << dt << " field " << f.first;
            total += got.size();
        }
    }
    EXPECT_GT(total, 100u);
}
