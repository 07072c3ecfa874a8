/*
 * Turns the engine's settings schema into records, checks typed number text, and holds invalid
 * edits of number rows. settings_schema parses the document once; number_member,
 * read_whole_number, same_value and check_number_text all rest on scan_decimal. The screen passes
 * each changed text to SettingEdits::edit: a valid one goes through store, which writes the
 * setting and a trace line, while an invalid one waits in pending_ with its message until a valid
 * edit or a restore clears it.
 */
#include "settings_model.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

#include "app_state.h"
#include "i18n.h"
#include "json_reader.h"
#include "session/json_text.h"

namespace orvane_app {

namespace {

// present is true only when the member exists, is a JSON number and its whole text reads as a
// finite decimal; otherwise the result is 0.
double number_member(const JsonValue& obj, const char* name, bool& present) {
    const JsonValue* v = obj.find(name);
    double x = 0.0;
    present = v && v->kind == JsonValue::Number && read_whole_number(v->text, x);
    return present ? x : 0.0;
}

// Stores a value and notes it in the trace.
void store(const std::string& key, const std::string& value) {
    set_setting(key, value);
    // Key and value are escaped so the trace line stays valid JSON whatever the text holds.
    trace_line("{\"setting\":\"" + orvane::json_escape(key) + "\",\"value\":\"" +
               orvane::json_escape(value) + "\"}");
}

}  // namespace

SettingsSchema parse_settings_schema(std::string_view json) {
    SettingsSchema out;
    JsonValue doc;
    try {
        doc = parse_json(json);
    } catch (const std::exception&) {
        // A document that fails to parse gives an empty schema, so the screen shows no groups and
        // no rows.
        return out;
    }
    if (const JsonValue* groups = doc.find("groups"))
        for (const JsonValue& g : groups->items) {
            SettingGroup r;
            r.id = g.str("id");
            r.en = g.str("en");
            r.pt = g.str("pt");
            const JsonValue* c = g.find("collapsed");
            r.collapsed = c && c->is_true();
            out.groups.push_back(std::move(r));
        }
    if (const JsonValue* settings = doc.find("settings"))
        for (const JsonValue& s : settings->items) {
            SettingDescriptor d;
            d.key = s.str("key");
            // A setting without a key cannot be stored and is dropped; groups are kept even with
            // an empty id.
            if (d.key.empty()) continue;
            d.group = s.str("group");
            d.type = s.str("type");
            d.en = s.str("en");
            d.pt = s.str("pt");
            d.hint_en = s.str("hint_en");
            d.hint_pt = s.str("hint_pt");
            d.def = s.str("default");
            d.min = number_member(s, "min", d.has_min);
            d.max = number_member(s, "max", d.has_max);
            if (const JsonValue* opts = s.find("options"))
                for (const JsonValue& o : opts->items)
                    d.options.push_back({o.str("value"), o.str("en"), o.str("pt")});
            out.settings.push_back(std::move(d));
        }
    return out;
}

const SettingsSchema& settings_schema() {
    // A function-local static: the engine is asked for the schema only on the first call, and that
    // first initialisation is thread-safe.
    static const SettingsSchema schema = parse_settings_schema(engine_settings_schema());
    return schema;
}

const std::string& in_language(const std::string& en, const std::string& pt, bool pt_wanted) {
    // The result refers to one of the arguments, so it is valid only as long as that argument
    // lives.
    return pt_wanted && !pt.empty() ? pt : en;
}

size_t scan_decimal(std::string_view text, double& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // The sign is taken here because from_chars rejects a leading '+'; for "-inf" the sign is
    // consumed, then 'i' fails the check below and the result is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // from_chars also reads "inf" and "nan", which are no decimal numbers.
    if (i >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        return 0;
    double v = 0.0;
    auto r =
        std::from_chars(text.data() + i, text.data() + text.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || !std::isfinite(v)) return 0;
    value = negative ? -v : v;
    // The count includes leading blanks and the sign: " -1.5e3" gives 7 and -1500.
    return static_cast<size_t>(r.ptr - text.data());
}

bool read_whole_number(std::string_view text, double& value) {
    double v = 0.0;
    size_t used = scan_decimal(text, v);
    // Leading blanks are allowed but trailing characters are not: " 12" reads as 12, while "12 "
    // fails because 2 of 3 characters were used.
    if (used == 0 || used != text.size()) return false;
    value = v;
    return true;
}

bool same_value(const std::string& a, const std::string& b) {
    double x = 0.0, y = 0.0;
    // "1.0" and "1" match numerically; "abc" and "abc" match only byte for byte.
    if (read_whole_number(a, x) && read_whole_number(b, y)) return x == y;
    return a == b;
}

const char* check_number_text(const SettingDescriptor& d, const std::string& text) {
    double v = 0.0;
    if (!read_whole_number(text, v)) return "not a number";
    // "2.5" under an int row fails, while "3e0" passes as 3.
    if (d.type == "int" && v != std::floor(v)) return "not a number";
    if ((d.has_min && v < d.min) || (d.has_max && v > d.max)) return "out of range";
    return nullptr;
}

std::string option_label(const SettingDescriptor& d, const std::string& value, bool pt) {
    for (const SettingOption& o : d.options)
        if (same_value(o.value, value)) return in_language(o.en, o.pt, pt);
    return value;
}

std::string setting_tooltip(const SettingDescriptor& d, bool pt) {
    std::string t = in_language(d.hint_en, d.hint_pt, pt) + "\n" + tr("default") + ": " + d.def;
    if ((d.type == "number" || d.type == "int") && d.has_min && d.has_max) {
        char buf[96];
        // With min 0.5 and max 100 this appends "  [0.5 … 100]".
        std::snprintf(buf, sizeof buf, "  [%g … %g]", d.min, d.max);
        t += buf;
    }
    return t;
}

void SettingEdits::edit(const SettingDescriptor& d, const std::string& text) {
    if (d.type == "number" || d.type == "int") {
        if (const char* problem = check_number_text(d, text)) {
            // Replaces any earlier invalid text; the stored setting keeps its last valid value.
            // Rows of other types skip the check.
            pending_[d.key] = Pending{text, problem};
            trace_line("{\"invalid\":\"" + orvane::json_escape(d.key) + "\",\"message\":\"" +
                       problem + "\"}");
            return;
        }
    }
    pending_.erase(d.key);
    store(d.key, text);
}

const std::string* SettingEdits::pending(const std::string& key) const {
    auto it = pending_.find(key);
    return it == pending_.end() ? nullptr : &it->second.text;
}

const char* SettingEdits::message(const std::string& key) const {
    auto it = pending_.find(key);
    return it == pending_.end() ? nullptr : it->second.message;
}

bool SettingEdits::can_restore(const SettingDescriptor& d, const std::string& value) const {
    // True whenever an invalid buffer exists, even if the stored value already equals the default.
    return pending_.count(d.key) || !same_value(value, d.def);
}

void SettingEdits::restore(const SettingDescriptor& d) {
    pending_.erase(d.key);
    store(d.key, d.def);
}

void SettingEdits::restore_all(const SettingsSchema& schema) {
    pending_.clear();
    for (const SettingDescriptor& d : schema.settings) store(d.key, d.def);
}

}  // namespace orvane_app
