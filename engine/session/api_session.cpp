// Interface: lifecycle, settings and inputs.
#include <cmath>
#include <string>

#include "session/api_guard.h"
#include "image/image_reader.h"
#include "image/load_frame.h"
#include "orvane_engine.h"
#include "session/settings.h"

using namespace orvane;

namespace {

// Rejects a negative index before the cast to size_t, where -1 would otherwise turn into a huge
// value and pass the size test.
bool valid_image_index(const Session& s, int i) {
    return i >= 0 && static_cast<size_t>(i) < s.image_paths.size();
}

// A calibration frame is accepted when it reads (without mirroring) to a width of at least 1.
int set_calibration_path(Session* s, const char* path, std::string Session::*field) {
    // One routine serves both calibration frames through the member pointer. A null or empty path
    // clears the stored path and returns 1; otherwise the file is test-read, and the path is
    // stored only when that read neither throws nor gives a width below 1, so a failed call
    // returns 0 and keeps the previous path.
    return guarded(s, 0, [&](Session& ss) {
        if (!path || !*path) {
            (ss.*field).clear();
            return 1;
        }
        try {
            const Image img = read_image(path, false, false, true);
            if (img.width < 1) return 0;
        } catch (...) {
            return 0;
        }
        ss.*field = path;
        return 1;
    });
}

}  // namespace

extern "C" {

Session* engine_create(void) {
    // The outer handler covers a failed allocation, and the inner one frees the session when
    // filling the defaults throws, so neither case leaks and both return null. The caller owns the
    // result and releases it with engine_destroy.
    try {
        auto* s = new Session();
        try {
            fill_default_settings(s->settings);
        } catch (...) {
            delete s;
            return nullptr;
        }
        return s;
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
        // The answer is kept in the session so the returned pointer outlives this call, but only
        // until the next engine_get_setting on the same session. A missing key and an empty value
        // both give an empty text.
        ss.setting_text = it == ss.settings.end() ? std::string() : it->second;
        return ss.setting_text.c_str();
    });
}

void engine_load_config(Session* s, const char* path) {
    if (!path) return;
    guarded_void(s, [&](Session& ss) {
        // Read into a copy so that a failure part-way leaves the settings as they were.
        Settings updated = ss.settings;
        if (load_config_file(updated, path)) ss.settings.swap(updated);
    });
}

const char* engine_settings_schema(void) {
    try {
        return settings_schema_json().c_str();
    } catch (...) {
        return "{\"groups\":[],\"settings\":[]}";
    }
}

int engine_add_image(Session* s, const char* path) {
    if (!path) return 0;
    return guarded(s, 0, [&](Session& ss) {
        // The path is not checked here. The return is the new count, so the first image added
        // gives 1.
        ss.image_paths.emplace_back(path);
        return static_cast<int>(ss.image_paths.size());
    });
}

void engine_clear_images(Session* s) {
    guarded_void(s, [](Session& ss) {
        ss.image_paths.clear();
        // Marks the results stale, so engine_track_stack refuses to run until the results are
        // valid again.
        ss.results_valid = false;
    });
}

int engine_image_count(Session* s) {
    return guarded(s, 0, [](Session& ss) { return static_cast<int>(ss.image_paths.size()); });
}

int engine_set_dark(Session* s, const char* path) {
    return set_calibration_path(s, path, &Session::dark_path);
}

int engine_set_flat(Session* s, const char* path) {
    return set_calibration_path(s, path, &Session::flat_path);
}

const char* engine_image_header(Session* s, int image) {
    return guarded<const char*>(s, "", [&](Session& ss) -> const char* {
        ss.header_text.clear();
        if (valid_image_index(ss, image))
            ss.header_text = header_text(ss.image_paths[static_cast<size_t>(image)]).text;
        return ss.header_text.c_str();
    });
}

double engine_image_time(Session* s, int image) {
    return guarded(s, 0.0, [&](Session& ss) {
        if (!valid_image_index(ss, image)) return 0.0;
        return load_frame(ss, static_cast<size_t>(image), false).jd;
    });
}

void engine_set_image_time(Session* s, int image, double jd) {
    guarded_void(s, [&](Session& ss) {
        if (!valid_image_index(ss, image)) return;
        const std::string& path = ss.image_paths[static_cast<size_t>(image)];
        // A time of 0.0 drops the override, and NaN or infinity is ignored. Overrides are keyed by
        // path, so list entries that name the same file share one.
        if (jd == 0.0) {
            ss.time_overrides.erase(path);
        } else if (std::isfinite(jd)) {
            ss.time_overrides[path] = jd;
        }
    });
}

}  // extern "C"
