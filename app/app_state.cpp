// Shared state, folders, worker and run control, input routing, header hints
// and the example session.
#include "app_state.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "i18n.h"
#include "image/header_keywords.h"
#include "session/input_files.h"
#include "session_run.h"

namespace fs = std::filesystem;

namespace orvane_app {

// The single shared instance; its constructor creates the engine session and its destructor
// destroys it, so both happen during static initialization and teardown.
AppState g_app;

AppState::AppState() {
    // Every setting, image and configuration call in this file goes through this session, so it
    // must exist before any of them runs.
    session = engine_create();
    set_language("en", false);
}

AppState::~AppState() {
    // The shell joins the worker before it returns; this only covers programs
    // (tests) that leave a job behind.
    if (worker.joinable()) {
        // cancel is raised first so a job that checks it can end early; the join then waits for
        // the job either way.
        cancel = true;
        worker.join();
    }
    // The worker is joined above before the session is destroyed, because a job such as
    // add_input_file uses the session.
    engine_destroy(session);
    session = nullptr;
}

void ViewerState::reset_session_fields() {
    // textures keep their GL names: reset_inputs also runs on the worker, where
    // no GL call can be made; the viewer deletes or reuses them when it rebuilds.
    textures_dirty = false;
    current_frame = 0;
    blink = true;
    last_blink = 0.0;
    inspector_open = false;
    inspector_x = inspector_y = 0.0;
    inspector_ra = inspector_dec = 0.0;
    inspector_title.clear();
    inspector_text.clear();
    // The same four values as the field's start value in the header.
    inspector_color = {0.93f, 0.91f, 0.86f, 0.55f};
    selected_object = -1;
    measurement_shown = false;
    measurement = PointMeasurement{};
    measurement_frame = 0;
    manual_mover = -1;
    histogram.clear();
    // -1 is the field's start value in the header and matches no frame index.
    histogram_frame = -1;
}

// ---------------------------------------------------------------- folders

namespace {

// Guards both test overrides, so one thread can set them while another reads a folder.
std::mutex g_dir_mutex;
std::string g_user_dir_override;
std::string g_assets_dir_override;

// Returns SDL's per-user folder for the pair, or an empty string when SDL gives none; the SDL
// buffer is copied and freed here, so callers get a plain string.
std::string pref_path(const char* org, const char* app) {
    char* p = SDL_GetPrefPath(org, app);
    if (!p) return std::string();
    std::string s(p);
    SDL_free(p);
    return s;
}

// True only for an existing directory with no entries; a missing path, a plain file or an
// iteration error gives false, so callers leave folders they cannot read alone.
bool dir_is_empty(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return false;
    fs::directory_iterator it(p, ec);
    if (ec) return false;
    return it == fs::directory_iterator();
}

// Copies the former per-user folder into a new, empty one (once per process).
void migrate_user_dir(const std::string& new_dir) {
    std::error_code ec;
    // Runs only when the new folder exists and is still empty, so a folder already in use is never
    // touched and a later call after a copy does nothing.
    if (new_dir.empty() || !dir_is_empty(fs::path(new_dir))) return;
    std::string old_dir = pref_path("brindlework", "Quorvel");
    if (old_dir.empty()) return;
    fs::path old_p = fs::path(old_dir);
    // SDL_GetPrefPath creates the folder if it is missing, so an empty old folder is removed here
    // rather than left behind.
    if (dir_is_empty(old_p)) {
        fs::remove(old_p, ec);
        return;
    }
    fs::directory_iterator it(old_p, ec);
    if (ec) return;
    // An iteration error ends the copy quietly; entries already copied stay.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Entries whose names start with http_ are not carried over.
        if (name.rfind("http_", 0) == 0) continue;
        std::error_code ec2;
        // skip_existing keeps any file already in the new folder, and each entry has its own error
        // code, so one failed copy does not stop the rest.
        fs::copy(it->path(), fs::path(new_dir) / it->path().filename(),
                 fs::copy_options::recursive | fs::copy_options::skip_existing, ec2);
    }
}

}  // namespace

// A trailing slash is added so callers can append file names directly; an empty string clears the
// override and user_dir falls back to SDL.
void set_user_dir_for_tests(const std::string& dir) {
    std::lock_guard<std::mutex> g(g_dir_mutex);
    g_user_dir_override = dir;
    if (!g_user_dir_override.empty() && g_user_dir_override.back() != '/')
        g_user_dir_override += '/';
}

// Same rules as the user folder override: slash appended, empty restores the SDL base path.
void set_assets_dir_for_tests(const std::string& dir) {
    std::lock_guard<std::mutex> g(g_dir_mutex);
    g_assets_dir_override = dir;
    if (!g_assets_dir_override.empty() && g_assets_dir_override.back() != '/')
        g_assets_dir_override += '/';
}

std::string user_dir() {
    {
        std::lock_guard<std::mutex> g(g_dir_mutex);
        // The override is checked on every call, before the cached value, so tests can switch
        // folders after the static below is set.
        if (!g_user_dir_override.empty()) return g_user_dir_override;
    }
    // The function-local static is initialized once and thread-safely, so the SDL lookup and the
    // migration run only on the first call without an override.
    static const std::string dir = [] {
        std::string d = pref_path("brindlework", "Orvane");
        // Without an SDL folder the current directory is used and no migration is tried.
        if (d.empty()) return std::string("./");
        migrate_user_dir(d);
        return d;
    }();
    return dir;
}

std::string assets_dir() {
    {
        std::lock_guard<std::mutex> g(g_dir_mutex);
        if (!g_assets_dir_override.empty()) return g_assets_dir_override;
    }
    // Unlike user_dir this is not cached; SDL is asked for the base path on every call.
    char* p = SDL_GetBasePath();
    std::string base = p ? std::string(p) : std::string("./");
    if (p) SDL_free(p);
    // The slash is added only if missing, so a base of app and of app/ both give app/assets/.
    if (!base.empty() && base.back() != '/') base += '/';
    return base + "assets/";
}

std::string output_dir() {
    std::string d;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        d = g_app.output_folder;
    }
    if (d.empty()) d = user_dir();
    // Either separator counts as already ending the folder, so output_dir() + file name always
    // forms a path, also for a Windows folder the user picked.
    if (d.empty() || (d.back() != '/' && d.back() != '\\')) d += '/';
    return d;
}

// --------------------------------------------------------------- settings

std::string get_setting(const std::string& key) {
    // A null answer becomes an empty string, so an unset key and an empty value look the same to
    // callers.
    const char* v = engine_get_setting(g_app.session, key.c_str());
    return v ? std::string(v) : std::string();
}

void set_setting(const std::string& key, const std::string& value) {
    engine_set_setting(g_app.session, key.c_str(), value.c_str());
}

void set_setting_number(const std::string& key, double value) {
    char buf[64];
    // Ten significant digits with trailing zeros dropped: 0.5 is stored as 0.5 and 1234.56789012
    // as 1234.56789.
    std::snprintf(buf, sizeof buf, "%.10g", value);
    set_setting(key, buf);
}

// ------------------------------------------------------------------ trace

namespace {
std::mutex g_trace_mutex;
}

void trace_line(const std::string& json_line) {
    // The variable is read on each call; unset or empty makes the function do nothing.
    const char* path = std::getenv("ORVANE_TRACE");
    if (!path || !*path) return;
    // The mutex keeps lines from different threads whole; the file is opened in append mode and
    // closed for each line, so nothing stays buffered.
    std::lock_guard<std::mutex> g(g_trace_mutex);
    if (FILE* f = std::fopen(path, "a")) {
        std::fputs(json_line.c_str(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

namespace {

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Unknown values give "?" instead of null, so the concatenation in set_screen stays valid.
const char* screen_name(int s) {
    switch (s) {
        case ScreenHome: return "Home";
        case ScreenSession: return "Session";
        case ScreenViewer: return "Viewer";
    }
    return "?";
}

const char* status_name(int s) {
    switch (s) {
        case StepPending: return "pending";
        case StepRunning: return "running";
        case StepDone: return "done";
        case StepFailed: return "failed";
    }
    return "?";
}

}  // namespace

void set_screen(int screen) {
    // exchange swaps in the new screen and returns the old one atomically, so setting the same
    // screen again writes no trace line.
    int old = g_app.screen.exchange(screen);
    if (old != screen) trace_line(std::string("{\"screen\":\"") + screen_name(screen) + "\"}");
}

// ------------------------------------------------------------ run control

void join_worker() {
    if (g_app.worker.joinable()) {
        // cancel stays true after the join until run_async clears it for the next job.
        g_app.cancel = true;
        g_app.worker.join();
    }
}

void run_async(std::function<void()> job) {
    // There is only one worker: the previous job is cancelled and joined before the thread object
    // is reused, since assigning to a joinable std::thread calls std::terminate.
    join_worker();
    // Cleared only after the join, otherwise the new job would start already cancelled.
    g_app.cancel = false;
    // busy is set on the calling thread, not inside the job, so the UI sees it before the thread
    // has started.
    g_app.busy = true;
    g_app.worker = std::thread([job = std::move(job)] {
        // Exceptions are caught inside the thread because one escaping a thread function ends the
        // process; here they become a failed step and a status line.
        try {
            job();
        } catch (const std::exception& e) {
            fail_run(std::string(tr("Error: ")) + e.what());
        } catch (...) {
            fail_run(tr("Unexpected error in the worker thread."));
        }
        // busy drops only after fail_run has recorded any error, so a screen waiting for it sees
        // the final step states.
        g_app.busy = false;
    });
}

void start_session(std::function<void()> preparation) {
    join_worker();
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // Steps are reset and the screen switched under the lock before the job starts, so the
        // session screen never shows rows from the previous run.
        reset_steps();
        set_screen(ScreenSession);
    }
    // The preparation runs on the worker before run_session, so loading files also stays off the
    // UI thread and its exceptions fail the run.
    run_async([preparation = std::move(preparation)] {
        preparation();
        run_session();
    });
}

void start_with_files(const std::vector<std::string>& paths) {
    // The paths are copied into the closure because the caller's vector may be gone by the time
    // the worker runs.
    std::vector<std::string> copy = paths;
    start_session([copy] { prepare_files(copy); });
}

void start_example() {
    std::string folder = assets_dir() + "example/";
    std::string configuration = folder + "example.cfg";
    std::error_code ec;
    // Checked on the calling thread, so a missing example only sets a status line and starts no
    // run.
    if (!fs::is_regular_file(fs::path(configuration), ec)) {
        set_status(tr("Example files not found: ") + configuration);
        return;
    }
    start_session([folder, configuration] { prepare_example(folder, configuration); });
}

// Like start_session without a preparation: the inputs already loaded stay, only the steps start
// over.
void retry_run() {
    join_worker();
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        reset_steps();
        set_screen(ScreenSession);
    }
    run_async([] { run_session(); });
}

void go_home() {
    // The worker is joined first so it cannot load inputs or change settings after they are
    // restored and cleared below.
    join_worker();
    // Settings the example overrode are put back before the inputs are cleared; does nothing if no
    // example backup is pending.
    restore_example_settings();
    reset_inputs();
    set_screen(ScreenHome);
}

void reset_steps() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    // Five rows in this order; set_step and fail_run address them by index 0 to 4.
    static const char* const names[5] = {"Images", "Reference catalog", "Astrometric plate",
                                         "Moving objects", "Identification"};
    g_app.steps.clear();
    for (const char* n : names) {
        StepRecord r;
        r.name = n;
        g_app.steps.push_back(r);
    }
    // run_started is the zero point of every step's mm:ss time.
    g_app.run_started = std::chrono::steady_clock::now();
    trace_line("{\"run\":\"reset\"}");
}

void set_step(int index, int status, const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    // Out-of-range indexes are ignored, for example any index before reset_steps has filled the
    // list.
    if (index < 0 || index >= static_cast<int>(g_app.steps.size())) return;
    StepRecord& r = g_app.steps[static_cast<size_t>(index)];
    r.status = status;
    r.text = text;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now() - g_app.run_started)
                    .count();
    if (secs < 0) secs = 0;
    char buf[32];
    // Minutes are not capped at 59: 3725 seconds gives 62:05.
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(secs / 60),
                  static_cast<int>(secs % 60));
    r.time = buf;
    // Only name and text go through json_quote; the status names and the mm:ss time contain no
    // characters that need escaping.
    trace_line("{\"step\":" + std::to_string(index) + ",\"name\":" + json_quote(r.name) +
               ",\"status\":\"" + status_name(status) + "\",\"text\":" + json_quote(text) +
               ",\"time\":\"" + r.time + "\"}");
}

void set_status(const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    g_app.status = text;
    trace_line("{\"status\":" + json_quote(text) + "}");
}

void fail_run(const std::string& message) {
    // set_status takes and releases the same lock first; the lock taken below is then reentered by
    // set_step, which the recursive mutex allows.
    set_status(message);
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    // The failure goes to the first running step, else to the first step not done: with done,
    // done, pending, pending, pending, step 2 fails. With every step done, or none, only the
    // status carries the message.
    int pick = -1;
    for (size_t i = 0; i < g_app.steps.size(); ++i)
        if (g_app.steps[i].status == StepRunning) {
            pick = static_cast<int>(i);
            break;
        }
    if (pick < 0)
        for (size_t i = 0; i < g_app.steps.size(); ++i)
            if (g_app.steps[i].status != StepDone) {
                pick = static_cast<int>(i);
                break;
            }
    if (pick >= 0) set_step(pick, StepFailed, message);
}

void reset_inputs() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    // The engine's images and the app's path list are cleared together under the lock, so the two
    // stay in step.
    engine_clear_images(g_app.session);
    g_app.images.clear();
    g_app.catalog_path.clear();
    g_app.ra_text.clear();
    g_app.dec_text.clear();
    g_app.designation.clear();
    g_app.known_objects.clear();
    g_app.labels.clear();
    // orbit_path, comet_path, dark_path, flat_path and output_folder are not cleared here and
    // outlast a reset.
    g_app.viewer.reset_session_fields();
}

// ----------------------------------------------------------------- inputs

void add_input_file(const std::string& path) {
    // The kind is decided from the path; each case takes the lock only around the app fields it
    // touches.
    switch (orvane::input_kind(path)) {
        case orvane::InputKind::Configuration:
            // A configuration file goes straight to the engine and changes no app field.
            engine_load_config(g_app.session, path.c_str());
            break;
        case orvane::InputKind::Catalogue: {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            g_app.catalog_path = path;
            break;
        }
        case orvane::InputKind::OrbitFile: {
            std::string orbit, comet;
            {
                std::lock_guard<std::recursive_mutex> g(g_app.lock);
                (orvane::is_comet_file(path) ? g_app.comet_path : g_app.orbit_path) = path;
                orbit = g_app.orbit_path;
                comet = g_app.comet_path;
            }
            g_app.orbits_loaded = engine_load_orbits(g_app.session, orbit.c_str(), comet.c_str());
            break;
        }
        case orvane::InputKind::Image: {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            // The path list and the engine receive the image in the same order, under the same
            // lock.
            g_app.images.push_back(path);
            engine_add_image(g_app.session, path.c_str());
            break;
        }
    }
}

void prepare_files(const std::vector<std::string>& paths) {
    // Restores first so a file run does not inherit an earlier example's overrides; then inputs
    // are cleared, files added in the given order, and header hints read last, once images are
    // known.
    restore_example_settings();
    reset_inputs();
    for (const std::string& p : paths) add_input_file(p);
    apply_header_hints();
}

void apply_header_hints() {
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        if (g_app.images.empty()) return;
    }
    // Only the first image's header is read, and the lock is not held during the engine call or
    // the parsing.
    const char* header = engine_image_header(g_app.session, 0);
    bool want_centre;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        want_centre = g_app.ra_text.empty() || g_app.dec_text.empty();
    }
    // A null header is parsed as an empty string.
    const orvane::HeaderHints h = orvane::read_header_hints(header ? header : "", want_centre);
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // A centre the user gave meanwhile stays.
        const bool wanted = g_app.ra_text.empty() || g_app.dec_text.empty();
        // The objct pair is used as text; CRVAL is in degrees, so RA is divided by 15 into hours:
        // 150 degrees becomes 10 00 00.0.
        if (wanted && h.has_objct()) {
            g_app.ra_text = h.objct_ra;
            g_app.dec_text = h.objct_dec;
        } else if (wanted && h.has_crval()) {
            g_app.ra_text = format_sexagesimal(h.crval_ra / 15.0, false);
            g_app.dec_text = format_sexagesimal(h.crval_dec, true);
        }
    }
    // The optics settings are written whether or not the centre was taken from the header.
    if (!h.focal_length_mm.empty()) set_setting("focal_length_mm", h.focal_length_mm);
    if (!h.pixel_width_mm.empty()) set_setting("pixel_width_mm", h.pixel_width_mm);
    if (!h.pixel_height_mm.empty()) set_setting("pixel_height_mm", h.pixel_height_mm);
    // A header value that is not a number ends the run with its message.
    if (!h.error.empty()) throw std::runtime_error(h.error);
}

void prepare_example(const std::string& folder, const std::string& configuration) {
    // exchange makes the backup only when none is pending, so a second example run keeps the
    // user's values rather than saving the example's own.
    if (!g_app.example_backup_pending.exchange(true)) {
        std::ifstream in{fs::path(configuration)};
        std::string line;
        std::map<std::string, std::string> backup;
        while (std::getline(in, line)) {
            // Blank lines, lines starting with ';' and section headers are skipped; the key is the
            // text before '=' with trailing blanks and tabs removed.
            if (line.empty() || line[0] == ';' || line[0] == '[') continue;
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
            // Only the first occurrence of a key is saved, read before the engine loads the
            // configuration below; an unset key is saved as empty.
            if (!backup.count(key)) backup[key] = get_setting(key);
        }
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.example_backup = std::move(backup);
    }
    reset_inputs();
    engine_load_config(g_app.session, configuration.c_str());
    std::string list = get_setting("example_images");
    size_t pos = 0;
    // pos <= size lets the loop reach the part after the last ';' and empty parts are skipped:
    // "a;;b;" adds folder+a and folder+b only.
    while (pos <= list.size()) {
        size_t semi = list.find(';', pos);
        if (semi == std::string::npos) semi = list.size();
        std::string part = list.substr(pos, semi - pos);
        if (!part.empty()) add_input_file(folder + part);
        pos = semi + 1;
    }
    // The orbits of the example's simulated asteroids, for the offline identification.
    const std::string orbits = get_setting("example_orbits");
    if (!orbits.empty()) add_input_file(folder + orbits);
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    g_app.catalog_path = folder + get_setting("example_catalog");
    g_app.ra_text = get_setting("example_ra");
    g_app.dec_text = get_setting("example_dec");
}

void restore_example_settings() {
    // Clearing the flag atomically lets only one caller restore; any later call returns at once.
    if (!g_app.example_backup_pending.exchange(false)) return;
    std::map<std::string, std::string> backup;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // The backup is swapped out under the lock and applied after it, so set_setting runs
        // without g_app.lock held.
        backup.swap(g_app.example_backup);
    }
    for (const auto& [k, v] : backup) set_setting(k, v);
}

// ------------------------------------------------------------ sexagesimal

std::string format_sexagesimal(double value, bool signed_form) {
    // t counts tenths of a second: 36000 per whole unit (hours or degrees), 600 per minute, 10 per
    // second; 12.5 gives 450000, printed as 12 30 00.0. Non-finite input prints as zero.
    long long t = 0;
    bool negative = false;
    if (std::isfinite(value)) {
        double scaled = std::fabs(value) * 36000.0;
        // Beyond this, the value cannot be a coordinate; clamp before converting.
        if (scaled > 9.0e15) scaled = 9.0e15;
        t = std::llround(scaled);
        negative = value < 0;
    }
    std::string sign;
    if (signed_form) {
        // A value that rounds to zero gets "+", so -0.00001 prints as +00 00 00.0.
        sign = (negative && t != 0) ? "-" : "+";
    } else {
        // The unsigned form wraps into 24 hours: 25.0 prints 01 00 00.0 and -1.0 prints 23 00
        // 00.0.
        t %= 864000;
        if (negative) t = (864000 - t) % 864000;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%02lld %02lld %02lld.%lld", sign.c_str(), t / 36000,
                  (t / 600) % 60, (t % 600) / 10, t % 10);
    return buf;
}

double parse_sexagesimal(const std::string& text) {
    double a = 0, b = 0, c = 0;
    // Fields must be separated by white space; a colon ends the scan, so "12:30" reads only 12.
    int n = std::sscanf(text.c_str(), "%lf %lf %lf", &a, &b, &c);
    // Text that does not start with a number gives NaN.
    if (n < 1) return std::nan("");
    // A single number is returned as is, with its own sign.
    if (n < 2) return a;
    // The sign comes from any '-' in the text, because a of "-00 30 00" is -0 and its sign would
    // be lost: that text gives -0.5.
    double v = std::fabs(a) + b / 60.0 + (n >= 3 ? c : 0.0) / 3600.0;
    return text.find('-') != std::string::npos ? -v : v;
}

}  // namespace orvane_app
