// The field centre as the user typed it or a header gave it, checked before a run uses it.
#pragma once

#include <string>

namespace orvane_app {

// Reads the right ascension (hours "h m s", or decimal degrees when a single number is
// given) and the declination ("d m s" or decimal degrees) as the run will read them, and
// says whether they name a place on the sky: at least one number in each text, minutes and
// seconds within 0...60, right ascension within 0...24 h (0...360 degrees), declination
// within -90...+90 degrees. Writes the position in degrees when it does.
bool read_field_centre(const std::string& ra_text, const std::string& dec_text, double& ra_deg,
                       double& dec_deg);

// The message (translated) for a centre read_field_centre refuses.
std::string field_centre_refusal(const std::string& ra_text, const std::string& dec_text);

}  // namespace orvane_app
