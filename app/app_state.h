// The application's shared state, folders and run control.
//
// One AppState (g_app) with static storage owns the engine session and every
// field the screens and the worker share. Non-atomic fields are read and
// written under g_app.lock (recursive: the operations below call each other
// with the lock held). The worker thread runs one job at a time (run_async).
//
// Window-free: this header and app_state.cpp build into the orvane_app_core
// library that the network services and the tests link.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine.h"

namespace orvane_app {

enum Screen : int { ScreenHome = 0, ScreenSession = 1, ScreenViewer = 2 };

enum StepStatus : int { StepPending = 0, StepRunning = 1, StepDone = 2, StepFailed = 3 };

// One row of the observing log.
struct StepRecord {
    std::string name;  // English step name, translated when drawn
    int status = StepPending;
    std::string text;  // result or error line
    std::string time;  // "mm:ss" since run_started when the step last changed
};

// A catalogued object in the field.
struct KnownObject {
    std::string number;
    std::string name;
    std::string cls;  // class; "local orbit" (translated) for local orbits
    double ra = 0.0;
    double dec = 0.0;
    double vmag = 0.0;
    double separation = 0.0;  // arcsec from the query centre
};

// The GL texture of one frame: a single texture, or a grid of tiles when the frame is larger
// than the largest texture the driver takes.
struct PlateTexture {
    std::vector<unsigned int> tiles;  // GL names, row after row
    int width = 0, height = 0;        // frame size, pixels
    int tile = 0;                     // tile edge, pixels
    bool stale = true;                // to be rendered again before it is shown
};

// The viewer's fields. Those marked "kept" survive reset_inputs.
struct ViewerState {
    std::vector<PlateTexture> textures;  // one per frame
    bool textures_dirty = false;
    int current_frame = 0;
    bool blink = true;
    double last_blink = 0.0;
    float zoom = 1.0f;          // kept
    bool layer_track = true;    // kept
    bool layer_known = true;    // kept
    bool layer_refs = false;    // kept
    bool layer_all = false;     // kept
    float black_pct = 50.0f;    // kept
    float white_pct = 99.5f;    // kept
    int stretch = 1;            // kept
    bool invert = false;        // kept
    int click_mode = 0;         // kept
    // inspector ("What is this?")
    bool inspector_open = false;
    double inspector_x = 0.0, inspector_y = 0.0;
    double inspector_ra = 0.0, inspector_dec = 0.0;  // degrees
    std::string inspector_title, inspector_text;
    std::array<float, 4> inspector_color{0.93f, 0.91f, 0.86f, 0.55f};  // InkDim
    int selected_object = -1;
    // manual measurement card
    bool measurement_shown = false;
    PointMeasurement measurement{};
    int measurement_frame = 0;
    int manual_mover = -1;
    float stack_rate = -1.0f;   // kept
    float stack_pa = 0.0f;      // kept
    int stack_mode = 1;         // kept
    std::array<double, 64> time_correction{};  // kept
    std::vector<float> histogram;
    int histogram_frame = -1;

    // Back to the start values of everything that is not kept, except the
    // texture names, which only the viewer (on the UI thread) may delete.
    void reset_session_fields();
};

struct AppState {
    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Session* session = nullptr;
    std::recursive_mutex lock;
    std::atomic<int> screen{ScreenHome};
    std::vector<std::string> images;
    std::string catalog_path;
    std::string ra_text;
    std::string dec_text;
    std::string designation;  // never filled by the application
    std::string status;
    std::vector<StepRecord> steps;
    std::chrono::steady_clock::time_point run_started{};
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
    std::atomic<bool> quitting{false};
    std::atomic<int> background_threads{0};
    std::thread worker;
    std::vector<KnownObject> known_objects;
    std::map<int, std::string> labels;
    ViewerState viewer;
    std::string output_folder;
    std::string profile_name = "Default";
    std::atomic<bool> example_backup_pending{false};
    std::map<std::string, std::string> example_backup;
    std::string dark_path, flat_path;
    std::string orbit_path, comet_path;
    std::atomic<int> orbits_loaded{0};

    // Dialog flags read and written by several screens.
    std::atomic<bool> settings_open{false};
    std::atomic<bool> center_dialog_open{false};
    std::atomic<bool> submit_dialog_open{false};  // set by "SUBMIT TO MPC"
};

extern AppState g_app;

// Folders (UTF-8). user_dir runs the one-time migration on its first call.
std::string user_dir();
std::string assets_dir();
std::string output_dir();

// Settings access through the engine.
std::string get_setting(const std::string& key);
void set_setting(const std::string& key, const std::string& value);
void set_setting_number(const std::string& key, double value);  // "%.10g"

// Run control (UI thread unless said otherwise).
void run_async(std::function<void()> job);
void start_session(std::function<void()> preparation);
void start_with_files(const std::vector<std::string>& paths);
void start_example();
void retry_run();
void go_home();
void join_worker();  // set cancel and join the worker, if any

void reset_steps();
void set_step(int index, int status, const std::string& text);
void fail_run(const std::string& message);
void set_status(const std::string& text);
void reset_inputs();

// Inputs (worker).
void add_input_file(const std::string& path);
void prepare_files(const std::vector<std::string>& paths);
void apply_header_hints();
void prepare_example(const std::string& folder, const std::string& configuration);
void restore_example_settings();

// Field-centre texts.
std::string format_sexagesimal(double value, bool signed_form);
double parse_sexagesimal(const std::string& text);

// Optional machine-readable trace of the run: when the environment variable
// ORVANE_TRACE names a file, every step change and screen change appends one
// JSON line to it.
void trace_line(const std::string& json_line);
void set_screen(int screen);  // stores the screen and traces the change

// Test hooks: replace the folders that user_dir and assets_dir return (empty
// restores SDL's).
void set_user_dir_for_tests(const std::string& dir);
void set_assets_dir_for_tests(const std::string& dir);

}  // namespace orvane_app
