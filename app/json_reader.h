// A small reader of JSON texts for the application (the settings schema and
// other documents the engine writes).
//
// Members of an object keep their document order, and numbers keep their
// text; member lookups take the first match. Malformed text throws
// std::runtime_error with the offset of the fault.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane_app {

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Null;
    std::string text;              // the string's value, the number's text, "true" or "false"
    std::vector<JsonValue> items;  // Array
    std::vector<std::pair<std::string, JsonValue>> members;  // Object, in document order

    // Defined where JsonValue is complete: clang with libstdc++ cannot instantiate the
    // implicit ones inside the class, whose members hold pairs of JsonValue.
    JsonValue() = default;
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    // The first member of that name, or null when there is none (or this is no object).
    const JsonValue* find(std::string_view name) const;
    // The text of a member that is a string or a number; `fallback` otherwise.
    std::string str(std::string_view name, const std::string& fallback = std::string()) const;
    bool is_true() const { return kind == Bool && text == "true"; }
};

// Reads one JSON value (surrounding white space allowed, nothing else after it).
JsonValue parse_json(std::string_view text);

}  // namespace orvane_app
