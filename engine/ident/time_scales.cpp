/*
 * Converts UTC Julian dates to Terrestrial Time. It adds TAI - UTC, taken from a date-ordered
 * table of leap-second steps, to the fixed 32.184 s of TT - TAI. utc_to_tt relies on tai_minus_utc
 * for every date from the first row onwards.
 */
#include "ident/time_scales.h"

#include <array>

namespace orvane {

namespace {

struct LeapStep {
    double jd;       // UTC Julian date at 0h from which the value holds
    double seconds;  // TAI - UTC
};

// IERS Bulletin C: every step of TAI - UTC since 1972.
constexpr std::array<LeapStep, 28> kLeapSteps = {{
    {2441317.5, 10.0},  // 1972-01-01
    {2441499.5, 11.0},  // 1972-07-01
    {2441683.5, 12.0},  // 1973-01-01
    {2442048.5, 13.0},  // 1974-01-01
    {2442413.5, 14.0},  // 1975-01-01
    {2442778.5, 15.0},  // 1976-01-01
    {2443144.5, 16.0},  // 1977-01-01
    {2443509.5, 17.0},  // 1978-01-01
    {2443874.5, 18.0},  // 1979-01-01
    {2444239.5, 19.0},  // 1980-01-01
    {2444786.5, 20.0},  // 1981-07-01
    {2445151.5, 21.0},  // 1982-07-01
    {2445516.5, 22.0},  // 1983-07-01
    {2446247.5, 23.0},  // 1985-07-01
    {2447161.5, 24.0},  // 1988-01-01
    {2447892.5, 25.0},  // 1990-01-01
    {2448257.5, 26.0},  // 1991-01-01
    {2448804.5, 27.0},  // 1992-07-01
    {2449169.5, 28.0},  // 1993-07-01
    {2449534.5, 29.0},  // 1994-07-01
    {2450083.5, 30.0},  // 1996-01-01
    {2450630.5, 31.0},  // 1997-07-01
    {2451179.5, 32.0},  // 1999-01-01
    {2453736.5, 33.0},  // 2006-01-01
    {2454832.5, 34.0},  // 2009-01-01
    {2456109.5, 35.0},  // 2012-07-01
    {2457204.5, 36.0},  // 2015-07-01
    {2457754.5, 37.0},  // 2017-01-01
}};

constexpr double kTtMinusTai = 32.184;       // seconds
constexpr double kPre1972TtMinusUtc = 42.184;  // seconds: 10 s + 32.184 s

}  // namespace

double tai_minus_utc(double jd_utc) {
    double value = 10.0;
    // The rows rise in date, so the last row not later than jd_utc wins, and a date exactly at a
    // step's 0h already takes the new value: 2457754.5 gives 37 s, 2457754.4 gives 36 s.
    for (const LeapStep& step : kLeapSteps)
        if (step.jd <= jd_utc) value = step.seconds;
    return value;
}

double utc_to_tt(double jd_utc) {
    if (jd_utc < kLeapSteps.front().jd) return jd_utc + kPre1972TtMinusUtc / 86400.0;
    // Seconds become days through 86400: from 2017 on, (37 + 32.184) / 86400 is about 0.000800741
    // day.
    return jd_utc + (tai_minus_utc(jd_utc) + kTtMinusTai) / 86400.0;
}

}  // namespace orvane
