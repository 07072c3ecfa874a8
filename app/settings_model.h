// The settings screen's window-free half: the engine's settings schema as
// records, the checks of typed numbers, and the edit buffers of number rows.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_app {

struct SettingOption {
    std::string value, en, pt;
};

struct SettingDescriptor {
    std::string key, group, type, en, pt, hint_en, hint_pt, def;
    bool has_min = false, has_max = false;
    double min = 0.0, max = 0.0;
    std::vector<SettingOption> options;
};

struct SettingGroup {
    std::string id, en, pt;
    bool collapsed = false;
};

struct SettingsSchema {
    std::vector<SettingGroup> groups;
    std::vector<SettingDescriptor> settings;
};

// The schema document as records; an unreadable document gives no groups and
// no settings.
SettingsSchema parse_settings_schema(std::string_view json);
// The engine's schema, parsed on the first call and kept for the process.
const SettingsSchema& settings_schema();

// The Portuguese text when pt is set and it is not empty, else the English.
const std::string& in_language(const std::string& en, const std::string& pt, bool pt_wanted);

// Reads a decimal number in the classic locale after leading blanks; returns
// the count of characters used, 0 when there is no number. A value outside
// the double range counts as no number.
size_t scan_decimal(std::string_view text, double& value);
// The whole text is one finite decimal number.
bool read_whole_number(std::string_view text, double& value);
// Two setting texts hold the same value: numerically when both are whole
// numbers, else byte for byte.
bool same_value(const std::string& a, const std::string& b);

// nullptr when the typed text may be stored under a "number" or "int" row;
// else "not a number" or "out of range" (English, translated when shown).
const char* check_number_text(const SettingDescriptor& d, const std::string& text);

// The preview of an enum row: the label of the option holding the value, or
// the value itself.
std::string option_label(const SettingDescriptor& d, const std::string& value, bool pt);

// The hover text of a row: hint, then the default and, for numbers with both
// limits, the range.
std::string setting_tooltip(const SettingDescriptor& d, bool pt);

// Edit buffers of the number rows: a typed text that is valid is stored at
// once; one that is not stays here with its message while the setting keeps
// its value.
class SettingEdits {
public:
    // Handles a change of a row's text (any type) and stores it when allowed.
    void edit(const SettingDescriptor& d, const std::string& text);
    // The pending invalid text of a row, or nullptr.
    const std::string* pending(const std::string& key) const;
    // The message of a pending text ("not a number" / "out of range"), or nullptr.
    const char* message(const std::string& key) const;
    // Whether "restore default" has something to do for this value.
    bool can_restore(const SettingDescriptor& d, const std::string& value) const;
    // Drops the row's buffer and stores its default.
    void restore(const SettingDescriptor& d);
    // Every setting of the schema back to its default; no buffer left.
    void restore_all(const SettingsSchema& schema);

private:
    struct Pending {
        std::string text;
        const char* message;
    };
    std::map<std::string, Pending> pending_;
};

}  // namespace orvane_app
