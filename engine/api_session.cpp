// Interface: lifecycle, settings and inputs.
#include "api_guard.h"
#include "orvane_engine.h"

using namespace orvane;

extern "C" {

Session* engine_create(void) {
    // Any exception from allocation or from Session's constructor is caught, so it never crosses
    // the C boundary; the caller gets null instead.
    try {
        return new Session();
    } catch (...) {
        return nullptr;
    }
}

void engine_destroy(Session* s) { delete s; }

const char* engine_version(void) { return "0.2.1"; }

void engine_set_setting(Session* s, const char* key, const char* value) {
    if (!key || !value) return;
    guarded_void(s, [&](Session& ss) { ss.settings[key] = value; });
}

const char* engine_get_setting(Session* s, const char* key) {
    if (!key) return "";
    return guarded<const char*>(s, "", [&](Session& ss) -> const char* {
        auto it = ss.settings.find(key);
        // The value is copied into setting_text so the returned pointer outlives the lambda; each
        // call overwrites it, so callers must copy the text before the next call. A missing key
        // yields "".
        ss.setting_text = it == ss.settings.end() ? std::string() : it->second;
        return ss.setting_text.c_str();
    });
}

void engine_load_config(Session*, const char*) {}
const char* engine_settings_schema(void) { return ""; }

int engine_add_image(Session* s, const char* path) {
    if (!path) return 0;
    return guarded(s, 0, [&](Session& ss) {
        ss.image_paths.emplace_back(path);
        // Returns the new count, which is the added path's 1-based position: a third add returns
        // 3. A duplicate path is appended again.
        return static_cast<int>(ss.image_paths.size());
    });
}

void engine_clear_images(Session* s) {
    guarded_void(s, [](Session& ss) {
        ss.image_paths.clear();
        // Marking results invalid makes engine_frame_count report 0 once the inputs are gone.
        ss.results_valid = false;
    });
}

int engine_image_count(Session* s) {
    return guarded(s, 0, [](Session& ss) { return static_cast<int>(ss.image_paths.size()); });
}

int engine_set_dark(Session*, const char*) { return 0; }
int engine_set_flat(Session*, const char*) { return 0; }
const char* engine_image_header(Session*, int) { return ""; }
double engine_image_time(Session*, int) { return 0.0; }
void engine_set_image_time(Session*, int, double) {}

}  // extern "C"
