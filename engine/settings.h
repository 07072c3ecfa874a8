// Settings store readers, configuration files, default table and schema document.
#pragma once

#include <string>

#include "session.h"

namespace orvane {

// Number in a text: leading blanks skipped, the longest numeric prefix taken in the
// classic locale; no numeric prefix or out of range reads as 0.
double parse_number(const std::string& text);

// The value text, or "" when the key is absent.
std::string setting_text(const Settings& s, const std::string& key);

// 0 when the key is absent or its text is empty, else parse_number of the text.
double setting_number(const Settings& s, const std::string& key);

// The default when the key is absent or its text is empty, else parse_number of the text.
double setting_number(const Settings& s, const std::string& key, double def);

// Fills the default table into the settings.
void fill_default_settings(Settings& s);

// Reads key=value lines; a file that cannot be opened changes nothing (returns false).
bool load_config_file(Settings& s, const std::string& path);

// The settings schema document, built once per process.
const std::string& settings_schema_json();

}  // namespace orvane
