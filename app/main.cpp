// Orvane, the window program: start-up, frame loop and shut-down.
#include <SDL.h>
#include <SDL_opengl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "click_guard.h"
#include "drop_queue.h"
#include "backends/imgui_impl_opengl3.h"
#include "backends/imgui_impl_sdl.h"
#include "i18n.h"
#include "imgui.h"
#include "input_check.h"
#include "look.h"
#include "screens.h"
#include "seams.h"

using namespace orvane_app;

namespace {

[[noreturn]] void fatal(SDL_Window* window, const char* what) {
    std::string text = std::string(what) + ": " + SDL_GetError() +
                       "\n\nOrvane needs OpenGL 3.0 or newer. Update the graphics driver, or use "
                       "the web version.";
    std::fprintf(stderr, "%s\n", text.c_str());
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Orvane", text.c_str(), window);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
    std::exit(1);
}

// How long the loop may wait for an event before it draws the next frame, in
// milliseconds (0: draw at once). On the home and session screens nothing
// changes between events but the home illustration's blink (every 0.7 s) and
// a running job's steps; the viewer animates on its own, and the windows
// over the screens (browser, settings, dialogs) are drawn every frame.
Uint32 idle_wait_ms(int frames_since_input, bool drops_pending, int screen) {
    const ImGuiIO& io = ImGui::GetIO();
    if (frames_since_input < 3 || screen == ScreenViewer) return 0;  // let hover and focus settle
    // The dialogs' flags only ask for them to open; once open they are popups.
    if (browser_open() || g_app.settings_open.load() || g_app.center_dialog_open.load() ||
        g_app.submit_dialog_open.load() ||
        ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel))
        return 0;
    for (bool down : io.MouseDown)
        if (down) return 0;
    double wait = 0.5;
    if (g_app.busy.load() || g_app.background_threads.load() > 0 || drops_pending) wait = 0.1;
    if (screen == ScreenHome) {
        const double t = ImGui::GetTime();
        wait = std::min(wait, 0.7 - std::fmod(t, 0.7) + 0.002);
    }
    return static_cast<Uint32>(std::max(1.0, wait * 1000.0));
}

}  // namespace

int main(int, char**) {
    // 1. SDL.
    SDL_SetHint("SDL_VIDEO_HIGHDPI_DISABLED", "0");
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return 1;
    }

    // 2. Window with an OpenGL 3.0 context.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_Window* window = SDL_CreateWindow(
        "Orvane", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1440, 900,
        SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window) fatal(nullptr, "Could not create the window");

    // 3. Icon.
    set_window_icon(window);

    // 4. OpenGL context.
    SDL_GLContext gl = SDL_GL_CreateContext(window);
    if (!gl) fatal(window, "Could not create an OpenGL context");
    SDL_GL_MakeCurrent(window, gl);
    SDL_GL_SetSwapInterval(1);

    // 5. User interface, fonts, theme, back ends.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    load_fonts();
    apply_theme();
    if (!ImGui_ImplSDL2_InitForOpenGL(window, gl) || !ImGui_ImplOpenGL3_Init("#version 130"))
        fatal(window, "Could not initialise OpenGL");

    // 6. Dropped files, language, equipment profiles.
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    load_language();
    load_profiles();

    // 7. Frame loop.
    DropQueue dropped;
    ClickGuard clicks;
    Uint32 last_press = 0;  // event time of the latest left-button press, ms
    bool running = true;
    bool first_frame = true;
    int frames_since_input = 0;
    // A stopped job winding down: when it was asked to stop, the frames drawn
    // meanwhile and the longest of them (traced when it has ended).
    Uint32 stop_seen = 0;
    int stop_frames = 0;
    Uint32 stop_longest = 0;
    while (running) {
        SDL_Event ev;
        const Uint32 wait = first_frame ? 0
                                        : idle_wait_ms(frames_since_input, !dropped.empty(),
                                                       g_app.screen.load());
        bool have_event = wait > 0 && SDL_WaitEventTimeout(&ev, static_cast<int>(wait)) == 1;
        Uint32 frame_start = SDL_GetTicks();
        ++frames_since_input;
        while (have_event || SDL_PollEvent(&ev)) {
            have_event = false;
            if (ev.type != SDL_WINDOWEVENT || ev.window.event != SDL_WINDOWEVENT_MOVED)
                frames_since_input = 0;
            ImGui_ImplSDL2_ProcessEvent(&ev);
            if (ev.type == SDL_QUIT) running = false;
            if (ev.type == SDL_MOUSEBUTTONDOWN && ev.button.button == SDL_BUTTON_LEFT)
                last_press = ev.button.timestamp;
            if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE &&
                ev.window.windowID == SDL_GetWindowID(window))
                running = false;
            if (ev.type == SDL_DROPFILE && ev.drop.file) {
                dropped.add(ev.drop.file, SDL_GetTicks());
                SDL_free(ev.drop.file);
            }
        }
        std::vector<std::string> batch =
            dropped.take_if_ready(SDL_GetTicks(), g_app.screen.load() == ScreenHome,
                                  browser_open(), g_app.busy.load());
        if (!batch.empty()) open_user_files(batch);
        g_app.drops_waiting = dropped.size();

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        {
            // A press made before this view was shown does not act on it.
            ImGuiIO& io = ImGui::GetIO();
            const long view = view_key();
            io.MouseDown[0] = clicks.filter(view, io.MouseDown[0], last_press / 1000.0);
            if (clicks.swallowed_now())
                trace_line("{\"click\":\"ignored\",\"view\":" + std::to_string(view) + "}");
        }
        ImGui::NewFrame();

        const ImGuiViewport* vp = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(vp->Pos);
        ImGui::SetNextWindowSize(vp->Size);
        ImGui::Begin("##root", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        int screen;
        {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            screen = g_app.screen.load();
        }
        if (screen != ScreenViewer)
            star_field(ImGui::GetWindowDrawList(), vp->Pos, vp->Size, 7);
        if (screen == ScreenHome)
            ui_home();
        else if (screen == ScreenSession)
            ui_session();
        else
            ui_viewer();
        ui_center();
        ui_submit();
        ui_browser();
        ImGui::End();
        ui_settings();

        ImGui::Render();
        int dw = 0, dh = 0;
        SDL_GL_GetDrawableSize(window, &dw, &dh);
        glViewport(0, 0, dw, dh);
        glClearColor(Night.x, Night.y, Night.z, Night.w);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window);
        clicks.presented(SDL_GetTicks() / 1000.0);
        if (g_app.cancel.load() && g_app.busy.load()) {
            if (stop_seen == 0) stop_seen = frame_start ? frame_start : 1;
            ++stop_frames;
            stop_longest = std::max(stop_longest, SDL_GetTicks() - frame_start);
        } else if (stop_seen != 0 && !g_app.busy.load()) {
            trace_line("{\"stopped\":{\"ms\":" + std::to_string(SDL_GetTicks() - stop_seen) +
                       ",\"frames\":" + std::to_string(stop_frames) +
                       ",\"longest_frame_ms\":" + std::to_string(stop_longest) + "}}");
            stop_seen = 0;
            stop_frames = 0;
            stop_longest = 0;
        }
        // Where vertical sync is not honoured (software GL, some drivers) the
        // loop would spin and starve the worker: keep to about 60 frames a second.
        Uint32 spent = SDL_GetTicks() - frame_start;
        if (spent < 15) SDL_Delay(15 - spent);
        if (first_frame) {
            first_frame = false;
            trace_line("{\"ready\":1}");
        }
    }

    // Shut-down. The worker stops at its next check (a plate run within a
    // fraction of a second); it and the background threads share a 2 s budget,
    // after which the process ends at once (nothing the user saved depends on
    // them), within 3 s of the close.
    SDL_HideWindow(window);
    g_app.quitting = true;
    request_stop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    while (g_app.busy.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool worker_done = !g_app.busy.load();
    if (worker_done && g_app.worker.joinable()) g_app.worker.join();
    for (int i = 0; i < 300 && g_app.background_threads.load() > 0 &&
                    std::chrono::steady_clock::now() < deadline;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool helpers_left = g_app.background_threads.load() > 0 || !worker_done;
    delete_viewer_textures();
    if (!helpers_left) {
        engine_destroy(g_app.session);
        g_app.session = nullptr;
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    SDL_Quit();
    trace_line(helpers_left ? "{\"exit\":\"abandoned\"}" : "{\"exit\":0}");
    if (helpers_left) std::_Exit(0);
    return 0;
}
