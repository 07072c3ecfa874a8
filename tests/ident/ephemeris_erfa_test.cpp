// The embedded Earth ephemeris, leap seconds and observer position against ERFA.
#include <gtest/gtest.h>

#include <erfa.h>
#include <erfam.h>

#include <cmath>
#include <cstdio>

#include "earth_fit.h"
#include "ident/earth_ephemeris.h"
#include "ident/observer.h"
#include "ident/time_scales.h"

using namespace orvane;

namespace {

double distance_km(const Vec3& a, const std::array<double, 3>& b) {
    return std::sqrt((a.x - b[0]) * (a.x - b[0]) + (a.y - b[1]) * (a.y - b[1]) + (a.z - b[2]) * (a.z - b[2])) *
           kAUkm;
}

double distance_km(const Vec3& a, const Vec3& b) { return norm(a - b) * kAUkm; }

const double kTableEnd = kEphemStartTT + kEphemSegments * kEphemSegmentDays;

}  // namespace

TEST(EphemerisErfa, TableFollowsTheBarycentreOverTheWholeSpan) {
    double worst = 0.0, worst_tt = 0.0;
    // Every 0.73 day (not a divisor of the segment length) from 1950-01-01 to 2100-01-30.
    for (double tt = kEphemStartTT; tt <= kTableEnd; tt += 0.73) {
        const double err = distance_km(earth_moon_barycentre(tt), ephem::erfa_barycentre(tt));
        if (err > worst) {
            worst = err;
            worst_tt = tt;
        }
    }
    std::printf("table vs ERFA barycentre, 1950-2100: largest error %.4f km at TT %.2f\n", worst, worst_tt);
    EXPECT_LT(worst, 10.0);
}

TEST(EphemerisErfa, SegmentsMeetAtTheirBoundaries) {
    double worst_jump = 0.0, worst_error = 0.0;
    for (int k = 0; k + 1 < kEphemSegments; ++k) {
        const double tt = kEphemStartTT + (k + 1) * kEphemSegmentDays;
        const Vec3 end = ephemeris_segment_position(k, 1.0);
        const Vec3 start = ephemeris_segment_position(k + 1, -1.0);
        const auto truth = ephem::erfa_barycentre(tt);
        worst_jump = std::max(worst_jump, distance_km(end, start));
        worst_error = std::max({worst_error, distance_km(end, truth), distance_km(start, truth)});
        // The evaluation at a boundary takes the next segment at its start.
        const Vec3 at = earth_moon_barycentre(tt);
        ASSERT_EQ(at.x, start.x) << "segment " << k + 1;
    }
    std::printf("segment boundaries: largest jump %.4f km, largest error %.4f km\n", worst_jump, worst_error);
    EXPECT_LT(worst_error, 10.0);
    EXPECT_LT(worst_jump, 10.0);
}

TEST(EphemerisErfa, EarthCentreWithTheShortLunarSeries) {
    // The short lunar series (three terms in longitude, one in latitude and distance, on the
    // mean equinox of date) is off by some 10000 km, up to 14000 km at the ends of the span;
    // the Moon's 1/82 share of that moves the Earth's centre by up to about 170 km, 0.25"
    // seen from 1 AU.
    double worst = 0.0, worst_now = 0.0;
    for (double tt = kEphemStartTT; tt <= kTableEnd; tt += 1.37) {
        const double err = distance_km(earth_heliocentric(tt), ephem::erfa_earth(tt));
        worst = std::max(worst, err);
        if (tt >= 2451544.5 && tt <= 2462502.5) worst_now = std::max(worst_now, err);
    }
    std::printf("Earth centre vs ERFA: largest error %.2f km over 1950-2100, %.2f km over 2000-2030\n",
                worst, worst_now);
    EXPECT_LT(worst, 200.0);
    EXPECT_LT(worst_now, 150.0);
}

TEST(EphemerisErfa, LeapSecondsMatchTheIersTable) {
    // Every day from 1972 to 2035 (eraDat knows no step after 2017 either).
    for (double jd = 2441317.5; jd < 2464328.5; jd += 1.0) {
        int iy, im, id, status;
        double fd, dat;
        eraJd2cal(jd, 0.0, &iy, &im, &id, &fd);
        status = eraDat(iy, im, id, 0.0, &dat);
        ASSERT_GE(status, 0);
        ASSERT_EQ(tai_minus_utc(jd), dat) << iy << "-" << im << "-" << id;
        ASSERT_EQ(tai_minus_utc(jd + 0.999), dat);
    }
}

TEST(EphemerisErfa, SiteOffsetMatchesWgs84AndPrecession) {
    struct Case {
        double west_lon, lat, alt_m, jd;
    };
    const Case cases[] = {
        {-10.0, 45.0, 0.0, 2460388.5},           // 10 degrees east, 2024
        {70.7, -30.2, 2200.0, 2451545.25},       // Chile, J2000
        {-139.5, 35.7, 50.0, 2437300.8},         // Japan, 1961
        {0.0, 89.9, 3000.0, 2488000.1},          // near the pole, 2099
    };
    for (const Case& c : cases) {
        Site site{c.west_lon, c.lat, c.alt_m};
        const double tt = utc_to_tt(c.jd);
        const Vec3 ours = site_offset(site, c.jd, tt);
        // ERFA: WGS84 geocentric vector, rotated by the mean sidereal angle (IAU 1982, UT1 = UTC)
        // onto the mean equator of date, then back to J2000 by the IAU 1976 precession.
        double xyz[3], rpb[3][3], equ[3], j2000[3];
        ASSERT_EQ(eraGd2gc(1, -c.west_lon * ERFA_DD2R, c.lat * ERFA_DD2R, c.alt_m, xyz), 0);
        const double gmst = eraGmst82(c.jd, 0.0);
        equ[0] = std::cos(gmst) * xyz[0] - std::sin(gmst) * xyz[1];
        equ[1] = std::sin(gmst) * xyz[0] + std::cos(gmst) * xyz[1];
        equ[2] = xyz[2];
        eraPmat76(tt, 0.0, rpb);
        eraTrxp(rpb, equ, j2000);
        const Vec3 theirs{j2000[0] / 1000.0 / kAUkm, j2000[1] / 1000.0 / kAUkm, j2000[2] / 1000.0 / kAUkm};
        EXPECT_LT(distance_km(ours, theirs), 0.01) << c.west_lon << " " << c.lat;
    }
}

TEST(TimeScales, EdgesOfTheLeapSecondTable) {
    struct Case {
        double jd, tt_minus_utc_s;
    };
    const Case cases[] = {
        {2441317.5, 42.184},   // 1972-01-01: the row's own date takes 10 s
        {2441317.49, 42.184},  // just before: the pre-1972 constant
        {2433282.5, 42.184},   // 1950
        {2457754.49, 68.184},  // the last day with 36 s
        {2457754.5, 69.184},   // 2017-01-01
        {2460400.5, 69.184},   // 2024: no later step is known
    };
    // A Julian date near 2.45 million days resolves 40 microseconds.
    for (const Case& c : cases) EXPECT_NEAR((utc_to_tt(c.jd) - c.jd) * 86400.0, c.tt_minus_utc_s, 1e-4) << c.jd;
}

TEST(Observer, GeocentricWithoutASiteAndSiderealAngleOfAnEasternSite) {
    const Site altitude_only{0.0, 0.0, 2500.0};
    const Vec3 none = site_offset(altitude_only, 2460400.5, utc_to_tt(2460400.5));
    EXPECT_EQ(none.x, 0.0);
    EXPECT_EQ(none.y, 0.0);
    EXPECT_EQ(none.z, 0.0);
    // 10 degrees east on the equator: the site vector leads Greenwich's by 10 degrees of date.
    const double jd = 2451545.0;  // J2000: the equator of date is J2000's
    const Vec3 greenwich = site_offset(Site{0.0, 1e-9, 0.0}, jd, jd);
    const Vec3 east = site_offset(Site{-10.0, 1e-9, 0.0}, jd, jd);
    const double turn = std::atan2(east.y, east.x) - std::atan2(greenwich.y, greenwich.x);
    EXPECT_NEAR(std::remainder(turn, 2 * 3.14159265358979) * 180.0 / 3.14159265358979, 10.0, 1e-9);
}
