// Time scales: UTC to Terrestrial Time through the table of leap seconds.
//
// Julian dates in days. TT = TAI + 32.184 s; TAI - UTC is 10 s from 1972-01-01 and grows by the
// IERS leap seconds up to 37 s from 2017-01-01 (no later step is known to the program). Before
// 1972 the offset TT - UTC is held at 42.184 s, the value of the first row.
#pragma once

namespace orvane {

// TAI - UTC in seconds at a UTC Julian date (10 s before 1972 as well).
double tai_minus_utc(double jd_utc);

// Terrestrial Time Julian date of a UTC Julian date.
double utc_to_tt(double jd_utc);

}  // namespace orvane
