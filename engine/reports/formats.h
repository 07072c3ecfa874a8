// Text forms shared by the reports and the results document: sexagesimal right
// ascension and declination, and the cleaner for pipe-separated fields.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// "HH MM SS.ss" ("HH MM SS.sss" with the extra digit); degrees in. A position that is
// not a finite angle gives "".
std::string format_ra(double degrees, bool extra_digit);

// "+DD MM SS.s" ("+DD MM SS.ss" with the extra digit); degrees in. A position that is
// not a finite angle gives "".
std::string format_dec(double degrees, bool extra_digit);

// Bytes below 32, '|' and 127 become spaces; everything else is kept.
std::string psv_clean(std::string_view text);

}  // namespace orvane
