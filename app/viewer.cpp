// The image viewer: toolbar, plate label, the plate with its overlays (zoom, pan, hover
// read-out, clicks) on the left, the sheet on the right.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "app_state.h"
#include "i18n.h"
#include "imgui_internal.h"  // SetNextWindowScroll, SetItemUsingMouseWheel
#include "look.h"
#include "orvane_engine.h"
#include "seams.h"
#include "viewer.h"

namespace orvane_app {

// Draws the viewer each frame through ui_viewer. When the engine reports no frames, it goes home.
// Otherwise it detects a fresh entry by comparing ImGui frame counts and advances the blink. It
// then lays out a left child with the toolbar, plate label and zoomable plate, and a 430-pixel
// sheet on the right. Viewer state lives in g_app.viewer and changes under g_app.lock. Exits
// requested while drawing are kept in g_exit and acted on only at the end of ui_viewer. Zoom and
// pan become a scroll position applied when the plate child begins on the next frame, and
// FrameClock writes timing summaries to the trace.
bool viewer_ready() { return true; }

namespace {

// The exit requested during this frame; it is reset on entry, so a stale request from an earlier
// visit does nothing.
ViewerExit g_exit = ViewerExit::None;
// The status text at entry; viewer_status hides it until it changes.
std::string g_status_on_entry;

// Frame times while the viewer is shown, summarised in the trace every two seconds: the wall
// time between frames (the 60 Hz budget is 16.7 ms; the frame loop waits to keep about 60
// frames a second), and the processor time per frame of the UI thread and of the whole
// program (the software renderer's threads included), which a busy machine does not inflate.
class FrameClock {
public:
    // The first tick after stop only records start values; later ticks add the interval since the
    // previous tick. After at least two seconds with samples, a report is written and the window
    // starts again.
    void tick(bool blink, float zoom) {
        const auto now = std::chrono::steady_clock::now();
        const double cpu = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        const double process = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        if (running_) {
            wall_.push_back(std::chrono::duration<double, std::milli>(now - last_).count());
            cpu_sum_ += cpu - last_cpu_;
            process_sum_ += process - last_process_;
        } else {
            running_ = true;
            start_ = now;
        }
        last_ = now;
        last_cpu_ = cpu;
        last_process_ = process;
        // !wall_.empty() ensures report never divides by zero or reads back() of an empty vector.
        if (std::chrono::duration<double>(now - start_).count() >= 2.0 && !wall_.empty()) {
            report(blink, zoom);
            wall_.clear();
            cpu_sum_ = process_sum_ = 0;
            start_ = now;
        }
    }
    // Called on entry and when there are no frames, so time spent outside the viewer is never
    // counted as a frame.
    void stop() {
        running_ = false;
        wall_.clear();
        cpu_sum_ = process_sum_ = 0;
    }

private:
    static double cpu_ms(clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        // Seconds and nanoseconds as milliseconds, e.g. 2 s and 500000 ns give 2000.5.
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    }
    void report(bool blink, float zoom) {
        std::vector<double> w = wall_;
        std::sort(w.begin(), w.end());
        double sum = 0;
        for (double x : w) sum += x;
        const size_t n = w.size();
        char buf[256];
        // The p95 index is n*95/100, capped at n-1: 120 frames pick sorted index 114, and 10
        // frames pick index 9, the maximum.
        std::snprintf(buf, sizeof buf,
                      "{\"viewer_frames\":%zu,\"mean_ms\":%.2f,\"p95_ms\":%.2f,\"max_ms\":%.2f,"
                      "\"ui_cpu_ms\":%.2f,\"process_cpu_ms\":%.2f,\"blink\":%s,\"zoom\":%.2f}",
                      n, sum / n, w[std::min(n - 1, n * 95 / 100)], w.back(), cpu_sum_ / n,
                      process_sum_ / n, blink ? "true" : "false", zoom);
        trace_line(buf);
    }
    bool running_ = false;
    std::chrono::steady_clock::time_point start_, last_;
    double last_cpu_ = 0, cpu_sum_ = 0, last_process_ = 0, process_sum_ = 0;
    std::vector<double> wall_;
};
FrameClock g_clock;
// Starts at -2 so that the first call always counts as entering.
int g_last_viewer_frame = -2;

// The toolbar button of one frame: its number, "Σ" for a stacked plate; the shown frame's
// button is filled with amber.
bool frame_button(int k, bool current, bool stacked) {
    // "##f" plus the index gives each button a unique ID apart from its text; e.g. index 2 of a
    // stacked plate reads "3Σ".
    const std::string label = std::to_string(k + 1) + (stacked ? "Σ" : "") + "##f" + std::to_string(k);
    if (current) {
        ImGui::PushStyleColor(ImGuiCol_Button, Amber);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Amber);
        ImGui::PushStyleColor(ImGuiCol_Text, Night);
    }
    const bool clicked = ImGui::Button(label.c_str(), ImVec2(34, 36));
    // Pops exactly the three colours pushed for the current frame's button.
    if (current) ImGui::PopStyleColor(3);
    trace_rect(("frame_btn_" + std::to_string(k)).c_str(), ImGui::GetItemRectMin(),
               ImGui::GetItemRectSize());
    return clicked;
}

void toolbar(const Session& s, ViewerState& v) {
    FontScope f(mono(13));
    // Only records the request; leave_if_asked acts once the frame has been drawn.
    if (ImGui::Button("<", ImVec2(36, 36))) request_viewer_exit(ViewerExit::Home);
    for (size_t k = 0; k < s.frames.size(); ++k) {
        ImGui::SameLine();
        const int ki = static_cast<int>(k);
        if (frame_button(ki, ki == v.current_frame, s.frames[k].stacked)) {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            v.current_frame = ki;
            // Choosing a frame stops the blink, so the chosen plate stays on screen.
            v.blink = false;
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(v.blink ? tr("pause") : tr("blink"), ImVec2(80, 36))) {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        v.blink = !v.blink;
        // Resetting last_blink gives the current plate a full interval before the first switch.
        v.last_blink = ImGui::GetTime();
    }
    trace_rect("blink_btn", ImGui::GetItemRectMin(), ImGui::GetItemRectSize());

    ImGui::SameLine();
    static const char* const modes[] = {"click: identify", "click: measure"};
    ImGui::SetNextItemWidth(200);
    // A vertical padding of (36 − font size)/2 makes the combo as tall as the 36-pixel buttons; a
    // 13 px font gives 11.5.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, (36 - ImGui::GetFontSize()) / 2));
    // The clamp keeps an out-of-range click_mode from indexing past modes.
    const bool open = ImGui::BeginCombo("##mode", tr(modes[std::clamp(v.click_mode, 0, 1)]));
    ImGui::PopStyleVar();
    trace_rect("mode_combo", ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    if (open) {
        for (int m = 0; m < 2; ++m) {
            if (ImGui::Selectable(tr(modes[m]), v.click_mode == m)) {
                std::lock_guard<std::recursive_mutex> g(g_app.lock);
                v.click_mode = m;
            }
            trace_rect(("mode_item" + std::to_string(m)).c_str(), ImGui::GetItemRectMin(),
                       ImGui::GetItemRectSize());
        }
        ImGui::EndCombo();
    }

    ImGui::SameLine();
    if (ImGui::Button(tr("layers"), ImVec2(0, 36))) ImGui::OpenPopup("##lay");
    trace_rect("layers_btn", ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    if (ImGui::BeginPopup("##lay")) {
        const struct {
            const char* label;
            bool* flag;
            const char* trace;
        } layers[] = {{"Object track", &v.layer_track, "layer_track"},
                      {"Known asteroids", &v.layer_known, "layer_known"},
                      {"Reference stars", &v.layer_refs, "layer_refs"},
                      {"All detections", &v.layer_all, "layer_all"}};
        for (const auto& l : layers) {
            // The checkbox edits a local copy; the flag is written back only under the lock.
            bool on = *l.flag;
            if (ImGui::Checkbox(tr(l.label), &on)) {
                std::lock_guard<std::recursive_mutex> g(g_app.lock);
                *l.flag = on;
            }
            trace_rect(l.trace, ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
        }
        ImGui::EndPopup();
    }
}

void plate_label(const orvane::Frame& f, int frame) {
    const std::string label = tr("Plate ") + std::to_string(frame + 1) + " · " + time_of_day(f.jd);
    small_label(label.c_str(), Amber);
    const std::string status = viewer_status();
    if (!status.empty()) {
        ImGui::SameLine(0, 24);
        FontScope font(mono(12));
        text_colored(Ink, status);
    }
}

// The hover read-out: sky position, pixel and raw value.
void hover_tooltip(int frame, const orvane::Frame& f, double x, double y) {
    double ra, dec;
    // No tooltip where the pixel has no sky position.
    if (!engine_pixel_to_sky(g_app.session, frame, x, y, &ra, &dec)) return;
    char line[128];
    std::snprintf(line, sizeof line, "x %.1f  y %.1f  ·  ADU %d", x, y, pixel_value(f, x, y));
    FontScope font(mono(12));
    ImGui::BeginTooltip();
    // Right ascension in degrees divided by 15 gives hours for the sexagesimal text.
    ImGui::TextUnformatted((format_sexagesimal(ra / 15.0, false) + "  " +
                            format_sexagesimal(dec, true) + "\n" + line).c_str());
    ImGui::EndTooltip();
}

// Zoom kept within [1, 8]; the image point under the mouse stays under it (the scroll that
// does so is applied when the image area begins on the next frame).
void zoom_to(ViewerState& v, float zoom, const PlateView& view, double fit, ImVec2 mouse,
             ImVec2& pending_scroll) {
    double x, y;
    view.to_image(mouse.x, mouse.y, x, y);
    const ImVec2 win = ImGui::GetWindowPos();
    const double s1 = zoom * fit;
    // Scroll that keeps the image point under the mouse: the pixel centre times the new scale,
    // minus the mouse's offset in the window. With x = 99.5, scale 2 and the mouse 150 px from the
    // left edge, this gives 200 − 150 = 50. Negative results clamp to 0.
    pending_scroll = ImVec2(static_cast<float>(std::max(0.0, (x + 0.5) * s1 - (mouse.x - win.x))),
                            static_cast<float>(std::max(0.0, (y + 0.5) * s1 - (mouse.y - win.y))));
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    v.zoom = zoom;
    trace_line("{\"zoom\":" + std::to_string(zoom) + "}");
}

// The plate area "##img": the texture at the display scale, the overlays, and the mouse.
void plate_area(int frame, const orvane::Frame& f, ViewerState& v) {
    // These statics persist across frames. A scroll asked for in one frame is applied when the
    // child begins in the next, and panning lasts while the button is held.
    static ImVec2 pending_scroll(-1, -1);
    static bool panning = false;
    const ImVec2 area = ImGui::GetContentRegionAvail();
    const double fit = fit_scale(area.x, area.y, f.width, f.height);
    // The stored zoom is clamped before use, so the drawn scale stays within kZoomMin..kZoomMax.
    const float zoom = std::clamp(v.zoom, kZoomMin, kZoomMax);
    const float s = static_cast<float>(zoom * fit);
    const ImVec2 content(f.width * s, f.height * s);

    ImGui::SetNextWindowContentSize(content);
    // Applied once; the -1 reset means no scroll is pending.
    if (pending_scroll.x >= 0) ImGui::SetNextWindowScroll(pending_scroll);
    pending_scroll = ImVec2(-1, -1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // Zero padding puts the plate origin at the child's content origin, matching the
    // window-relative scroll computed in zoom_to.
    ImGui::BeginChild("##img", area, false, ImGuiWindowFlags_HorizontalScrollbar);
    ImGui::PopStyleVar();

    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    draw_plate(dl, frame, origin, s);
    const PlateView view{origin.x, origin.y, s};
    draw_overlays(dl, view, frame);

    // The whole visible area takes the mouse, so that a click beside the plate is told so.
    const ImVec2 win = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    // Moving the cursor back to the window corner places the invisible button over the visible
    // area rather than after the plate.
    ImGui::SetCursorScreenPos(win);
    ImGui::InvisibleButton("##plate", size, ImGuiButtonFlags_MouseButtonLeft |
                                                ImGuiButtonFlags_MouseButtonRight |
                                                ImGuiButtonFlags_MouseButtonMiddle);
    const bool hovered = ImGui::IsItemHovered();
    trace_rect("image", origin, content);
    trace_rect("image_area", win, size);

    const ImGuiIO& io = ImGui::GetIO();
    double x, y;
    view.to_image(io.MousePos.x, io.MousePos.y, x, y);
    if (hovered) {
        hover_tooltip(frame, f, x, y);
        // The first click of a series acts; the second one of a double click zooms.
        const int clicks = ImGui::GetMouseClickedCount(ImGuiMouseButton_Left);
        // A double click reports 1 on its first click and 2 on its second, so it both acts once
        // and zooms.
        if (clicks == 1) image_click(frame, x, y);
        if (clicks == 2)
            zoom_to(v, zoom_after_double_click(zoom), view, fit, io.MousePos, pending_scroll);
        // Ctrl or Cmd with the wheel zooms; SetItemUsingMouseWheel keeps the wheel from also
        // scrolling the child.
        if ((io.KeyCtrl || io.KeySuper) && io.MouseWheel != 0.0f) {
            ImGui::SetItemUsingMouseWheel();
            zoom_to(v, zoom_after_wheel(zoom, io.MouseWheel), view, fit, io.MousePos, pending_scroll);
        }
        // Panning starts only with a press over the plate, but it continues while the button is
        // held, even off the plate.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Right) || ImGui::IsMouseClicked(ImGuiMouseButton_Middle))
            panning = true;
    }
    // Dragging with the right or middle button moves the plate.
    if (panning && (ImGui::IsMouseDown(ImGuiMouseButton_Right) || ImGui::IsMouseDown(ImGuiMouseButton_Middle))) {
        // The scroll moves opposite to the drag by the same number of pixels and is clamped at 0.
        if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0)
            pending_scroll = ImVec2(std::max(0.0f, ImGui::GetScrollX() - io.MouseDelta.x),
                                    std::max(0.0f, ImGui::GetScrollY() - io.MouseDelta.y));
    } else {
        panning = false;
    }
    ImGui::EndChild();
}

void step_blink(const Session& s, ViewerState& v) {
    const double now = ImGui::GetTime();
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    const int count = static_cast<int>(s.frames.size());
    v.current_frame = std::clamp(v.current_frame, 0, count - 1);
    // While blinking, the plate changes every 0.6 s.
    if (v.blink && now - v.last_blink > 0.6) {
        v.current_frame = next_blink_frame(s, v.current_frame);
        v.last_blink = now;
    }
}

void leave_if_asked() {
    // Read and cleared before acting, so each request is handled once.
    const ViewerExit exit = g_exit;
    g_exit = ViewerExit::None;
    if (exit == ViewerExit::Home)
        go_home();
    else if (exit == ViewerExit::ReduceAgain)
        retry_run();
}

}  // namespace

void request_viewer_exit(ViewerExit exit) { g_exit = exit; }

std::string viewer_status() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    // Empty while the status still equals its text at entry.
    return g_app.status == g_status_on_entry ? std::string() : g_app.status;
}

void ui_viewer() {
    Session* s = g_app.session;
    if (engine_frame_count(s) <= 0) {
        g_clock.stop();
        go_home();
        return;
    }
    // Entering the viewer: what the status said before is not news here.
    const int ui_frame = ImGui::GetFrameCount();
    // Entering means the previous call was not on the immediately preceding ImGui frame.
    const bool entering = g_last_viewer_frame != ui_frame - 1;
    if (entering) {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_status_on_entry = g_app.status;
        g_app.viewer.last_blink = ImGui::GetTime();  // the first plate is shown its full time
        g_exit = ViewerExit::None;
        g_clock.stop();
    }
    g_last_viewer_frame = ui_frame;

    ViewerState& v = g_app.viewer;
    step_blink(*s, v);
    static int shown = -1;
    static bool blinking = false;
    // Traces only entry and changes of the shown frame or blink state, not every frame.
    if (entering || v.current_frame != shown || v.blink != blinking) {
        shown = v.current_frame;
        blinking = v.blink;
        trace_line("{\"shown\":" + std::to_string(shown) + ",\"blink\":" +
                   (blinking ? "true" : "false") + "}");
    }
    g_clock.tick(v.blink, v.zoom);
    update_viewer_textures(v.current_frame);

    const float avail = ImGui::GetContentRegionAvail().x;
    // Leaves 442 px for the 430-pixel sheet and the 12-pixel gap, but is never narrower than 200.
    ImGui::BeginChild("##viewer", ImVec2(std::max(200.0f, avail - 442), 0), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    toolbar(*s, v);
    const int frame = v.current_frame;
    const orvane::Frame& f = s->frames[static_cast<size_t>(frame)];
    plate_label(f, frame);
    plate_area(frame, f, v);
    ImGui::EndChild();

    ImGui::SameLine(0, 12);
    ImGui::BeginChild("##sheet", ImVec2(430, 0));
    trace_rect("sheet", ImGui::GetWindowPos(), ImGui::GetWindowSize());
    ui_sheet();
    ImGui::EndChild();

    // Runs last, so go_home or retry_run happen only after this frame's viewer has been fully
    // drawn.
    leave_if_asked();
}

}  // namespace orvane_app
