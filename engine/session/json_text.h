// Text rules shared by every JSON text the engine writes.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Escapes a string for a JSON string literal (without the quotes).
std::string json_escape(std::string_view text);

// Appends "text" (quoted and escaped).
void json_append_string(std::string& out, std::string_view text);

// Appends a number with "%.10g"; a non-finite value is written as null.
void json_append_number(std::string& out, double v);

// Appends a number with "%.10g" (finite values only are meaningful).
std::string format_g10(double v);

}  // namespace orvane
