// Observation time: calendar dates to Julian Dates and back, time-of-day texts, ISO text.
#pragma once

#include <cstddef>
#include <string>

namespace orvane {

// Calendar date of a Julian Date; `fraction` is the day fraction counted from 0h.
struct CalendarDate {
    int year = 0;
    int month = 0;
    int day = 0;
    double fraction = 0.0;
};

// Julian Date of a calendar date (Gregorian) plus a time of day in seconds.
double calendar_to_jd(int year, int month, int day, double seconds);

// True for a date an observation can have: a year above 0, month 1...12, day 1...31. A date
// text that could not be read leaves its fields 0, and such an image has no time: its Julian
// Date is NaN rather than a day of the year 0.
bool plausible_date(int year, int month, int day);

// Reads a decimal integer as scanf's %d (and strtol) do: white space, sign, digits. Returns
// false, leaving `pos` alone, when there is none; values beyond the int range saturate.
bool scan_int(const std::string& text, size_t& pos, int& out);

// Reads three integers separated by `sep` as scanf's "%d<sep>%d<sep>%d" does (dates such as
// "2024-03-05" or "03/05/24"); the fields not read stay 0.
void scan_int_triple(const std::string& text, char sep, int& first, int& second, int& third);

// Seconds of a time of day "h", "h:m" or "h:m:s" (h, m integers, s decimal); reading stops
// at the first character that does not fit; an empty text gives 0.
double time_of_day_seconds(const std::string& text);

// Calendar date and day fraction of a Julian Date (Julian calendar before 1582-10-15).
// A non-finite JD, or one beyond a billion days, gives the all-zero date.
CalendarDate jd_to_calendar(double jd);

// "YYYY-MM-DDThh:mm:ss": whole seconds truncated from the rounded milliseconds, no zone.
// A JD that has no calendar date (see jd_to_calendar) gives "".
std::string iso_time(double jd);

// "YYYY-MM-DDThh:mm:ss.sss": the same rounded milliseconds written out, no zone.
std::string iso_time_ms(double jd);

}  // namespace orvane
