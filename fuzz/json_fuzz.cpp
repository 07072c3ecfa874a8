// The window program's JSON reader and the settings schema read with it: values, escapes,
// nesting, and the rows, tooltips and number checks built from what was read.
#include <stdexcept>

#include "fuzz_target.h"
#include "json_reader.h"
#include "orvane_engine.h"
#include "settings_model.h"

namespace {

// Seeds: the real settings schema; a JSON text with every standard escape, a surrogate pair, a
// repeated key "a" and a negative zero; and a schema with awkward entries: a max of 1e400 beyond
// the range of a double, a setting with an empty key and an enum option whose value is a number.
orvane_fuzz::Seeds seeds() {
    return {
        {"settings_schema.json", engine_settings_schema()},
        {"values.json",
         "{\"a\":[1,-0.5,2e10,1E-3,true,false,null,\"\"],\"b\":{\"c\":\"x\\ty\\n\\u00e9\\ud83d\\ude00"
         "\\\"\\\\\\/\"},\"a\":\"second\",\"n\":-0}"},
        {"schema_edges.json",
         "{\"groups\":[{\"id\":\"camera\",\"en\":\"Camera\",\"collapsed\":true}],"
         "\"settings\":[{\"key\":\"gain\",\"group\":\"camera\",\"type\":\"number\",\"en\":\"Gain\","
         "\"default\":\"0\",\"min\":0,\"max\":1e400},{\"key\":\"\",\"type\":\"int\"},"
         "{\"key\":\"band\",\"type\":\"enum\",\"default\":\"R\",\"options\":[{\"value\":\"R\","
         "\"en\":\"R\"},{\"value\":7}]}]}"},
    };
}

void run(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        // A refusal is allowed, but only as a runtime_error whose message begins with "JSON: ".
        orvane_app::parse_json(text);
    } catch (const std::runtime_error& e) {
        ORVANE_FUZZ_CHECK(orvane_fuzz::starts_with(e.what(), "JSON: "));
    }
    // The same bytes are read again as a settings schema, outside any try, so any exception from
    // this reader ends the run as a finding.
    const orvane_app::SettingsSchema schema = orvane_app::parse_settings_schema(text);
    for (const orvane_app::SettingDescriptor& d : schema.settings) {
        // A setting without a key, such as the one in the schema_edges seed, must not reach the
        // list.
        ORVANE_FUZZ_CHECK(!d.key.empty());
        // Tooltips and option labels are built for both values of the language flag; their texts
        // are thrown away, and only a normal return is required.
        for (bool pt : {false, true}) {
            orvane_app::setting_tooltip(d, pt);
            orvane_app::option_label(d, d.def, pt);
        }
        orvane_app::check_number_text(d, d.def);
    }
}

}  // namespace

ORVANE_FUZZ_TARGET(json, run, seeds)
