// Time arithmetic against almanac values, and the time keywords of FITS headers.
#include <gtest/gtest.h>

#include <cmath>

#include "fits_fixture.h"
#include "image/image_reader.h"
#include "image/obs_time.h"
#include "session/session.h"

using namespace orvane;

namespace {
constexpr double kSecond = 1.0 / 86400.0;
}

// Reference Julian Dates from almanac tables (not computed by the code under test).
struct KnownDate {
    int year, month, day;
    double seconds;
    double jd;
};
const KnownDate kKnown[] = {
    {2000, 1, 1, 43200, 2451545.0},     // J2000.0
    {1858, 11, 17, 0, 2400000.5},       // MJD zero
    {1970, 1, 1, 0, 2440587.5},         // Unix epoch
    {1582, 10, 15, 0, 2299160.5},       // first Gregorian day
    {2024, 3, 5, 0, 2460374.5},         // MJD 60374
    {2024, 2, 29, 43200, 2460370.0},    // leap day
    {1900, 1, 1, 43200, 2415021.0},     // B1900-ish reference noon (JD 2415021.0)
    {2100, 3, 1, 0, 2488128.5},         // after a non-leap century February
};

TEST(ObsTime, CalendarToJulianDate) {
    for (const auto& k : kKnown)
        EXPECT_DOUBLE_EQ(calendar_to_jd(k.year, k.month, k.day, k.seconds), k.jd)
            << k.year << "-" << k.month << "-" << k.day;
    // The FITS example: 2024-03-05 21:10:30.5 plus half of a 60 s exposure.
    EXPECT_NEAR(calendar_to_jd(2024, 3, 5, 76230.5 + 30), 2460375.3826447, 1e-7);
}

TEST(ObsTime, JulianDateToCalendar) {
    for (const auto& k : kKnown) {
        const CalendarDate c = jd_to_calendar(k.jd);
        EXPECT_EQ(c.year, k.year);
        EXPECT_EQ(c.month, k.month);
        EXPECT_EQ(c.day, k.day);
        EXPECT_NEAR(c.fraction, k.seconds / 86400.0, 1e-9);
    }
    // Before the reform the Julian calendar applies: the day before 1582-10-15 is 10-04.
    const CalendarDate julian = jd_to_calendar(2299159.5);
    EXPECT_EQ(julian.year, 1582);
    EXPECT_EQ(julian.month, 10);
    EXPECT_EQ(julian.day, 4);
    // JD 0 is noon of 1 January 4713 BC (astronomical year -4712).
    const CalendarDate zero = jd_to_calendar(0.0);
    EXPECT_EQ(zero.year, -4712);
    EXPECT_EQ(zero.month, 1);
    EXPECT_EQ(zero.day, 1);
    EXPECT_DOUBLE_EQ(zero.fraction, 0.5);
}

TEST(ObsTime, IsoTextWholeSecondsTruncated) {
    const struct {
        double jd;
        const char* text;
    } cases[] = {
        {2451545.0, "2000-01-01T12:00:00"},
        {2460374.5 + 76260.5 * kSecond, "2024-03-05T21:11:00"},
        {2451544.5 + 0.9 * kSecond, "2000-01-01T00:00:00"},           // 0.9 s truncates
        {2451544.5 + 59.9996 * kSecond, "2000-01-01T00:01:00"},       // rounds to the ms first
        {2451178.5 + 86399.4 * kSecond, "1998-12-31T23:59:59"},
        {2451544.5 - 1e-10, "2000-01-01T00:00:00"},                   // fraction 0.9999999999
        {2460370.0, "2024-02-29T12:00:00"},
        {2400000.5, "1858-11-17T00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_time(c.jd), c.text) << std::fixed << c.jd;
    EXPECT_EQ(iso_time(std::nan("")), "");
    EXPECT_EQ(iso_time(INFINITY), "");
    EXPECT_EQ(iso_time(1e300), "");
}

TEST(ObsTime, TimeOfDayText) {
    const struct {
        const char* text;
        double seconds;
    } cases[] = {
        {"12", 43200},      {"", 0},         {"21:10:30.5", 76230.5}, {"01:02", 3720},
        {"12:30:xx", 45000}, {" 5:06:07", 18367}, {"23:59:59.999Z", 86399.999}, {"ab", 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(time_of_day_seconds(c.text), c.seconds, 1e-9) << c.text;
}

// Time keywords of a FITS header, read with and without the start flag.
TEST(ObsTime, FitsTimeKeywords) {
    using fixture::card;
    const double mid = 2460374.5 + 76260.5 * kSecond;    // 21:11:00.5
    const double start = 2460374.5 + 76230.5 * kSecond;  // 21:10:30.5
    const struct {
        std::vector<std::string> cards;
        bool start_flag;
        double jd;
    } cases[] = {
        {{card("DATE-OBS", "'2024-03-05T21:10:30.5'"), card("EXPTIME", "60")}, true, mid},
        {{card("DATE-OBS", "'2024-03-05T21:10:30.5'"), card("EXPTIME", "60")}, false, start},
        {{card("DATE-OBS", "'2024-03-05'"), card("TIME-OBS", "'21:10:30.5'"), card("EXPTIME", "60")},
         true, mid},
        {{card("DATE-OBS", "'2024-03-05'"), card("UT", "'21:10:30.5'"), card("EXPOSURE", "60")}, true,
         mid},
        {{card("DATE-OBS", "'2024-03-05'")}, true, 2460374.5},
        {{card("MJD-OBS", "60374.882")}, false, 2460375.382},
        {{card("MJD-OBS", "60374.882"), card("EXPTIME", "86.4")}, true, 2460375.3825},
        {{card("OBSJD", "2460375.25"), card("MJD-OBS", "60374.882")}, false, 2460375.25},
        {{card("DATE-OBS", "'2024-03-05T21:10:30.5'"), card("MJD-OBS", "1")}, false, start},
        {{card("DATE-OBS", "'2024-03-05T01:00:00'"), card("DATE-OBS", "'2023-01-01T00:00:00'")}, false,
         2460374.5 + 3600 * kSecond},
        // The form before 1999, its two-digit year 19YY; a three-digit year counts from
        // 1900 (a real header: '26/07/102' with TIME-OBS 19:36:37 and JD 2452482.31709).
        {{card("DATE-OBS", "'26/10/92'")}, false, 2448921.5},
        {{card("DATE-OBS", "'26/07/102'"), card("TIME-OBS", "'19:36:37'")}, false,
         2452481.5 + 70597 * kSecond},
        {{card("DATE-OBS", "'29/11/51'"), card("UT", "'12:07:00.00'")}, false,
         2433979.5 + 43620 * kSecond},
        {{card("DATE-OBS", "'26/10/1992'")}, false, 2448921.5},
        // A date without a time of day beside a full Julian Date: the Julian Date (a real
        // header: '26/10/92' and MJD-OBS 48921.62787, an exposure begun at 03:04 on the 27th).
        {{card("DATE-OBS", "'26/10/92'"), card("MJD-OBS", "48921.62787")}, false, 2448922.12787},
        // No usable date: the other keywords, else no time at all.
        {{card("DATE-OBS", "'unknown'"), card("MJD-OBS", "60374.882")}, false, 2460375.382},
        {{card("DATE-OBS", "'2024-13-05'")}, false, kNaN},
        {{card("DATE-OBS", "'2024'")}, false, kNaN},
        {{card("TIME-OBS", "'21:10:30'")}, false, kNaN},
        {{}, false, kNaN},
    };
    auto dir = fixture::scratch("obs_time");
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = fixture::write(
            dir / ("t" + std::to_string(n++) + ".fits"), fixture::image(16, 1, 1, {1}, c.cards));
        const Image img = read_image(path, false, false, c.start_flag);
        if (std::isnan(c.jd))
            EXPECT_TRUE(std::isnan(img.jd)) << "case " << n - 1;
        else
            EXPECT_NEAR(img.jd, c.jd, 1e-8) << "case " << n - 1;
    }
}
