// Settings store readers, configuration files, default table and schema document.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "session/session.h"

namespace orvane {

// Number in a text: leading blanks skipped, the longest numeric prefix taken in the
// classic locale; no numeric prefix or out of range reads as 0.
double parse_number(const std::string& text);

// The same reading, but false (leaving `value` alone) when the text has no numeric prefix
// or its number is out of the double range.
bool try_parse_number(const std::string& text, double& value);

// The value text, or "" when the key is absent.
std::string setting_text(const Settings& s, const std::string& key);

// 0 when the key is absent or its text is empty, else parse_number of the text.
double setting_number(const Settings& s, const std::string& key);

// The default when the key is absent or its text is empty, else parse_number of the text.
double setting_number(const Settings& s, const std::string& key, double def);

// A bool setting: true when its number (with default) is not 0.
bool setting_flag(const Settings& s, const std::string& key, bool def);

// The 39 keys loaded at creation with their exact default texts, in table order.
const std::vector<std::pair<const char*, const char*>>& default_settings_table();

// Fills the default table into the settings.
void fill_default_settings(Settings& s);

// Reads key=value lines; a file that cannot be opened changes nothing (returns false).
bool load_config_file(Settings& s, const std::string& path);

// The settings schema document, built once per process.
const std::string& settings_schema_json();

}  // namespace orvane
