// Home and session screens.
#include "screens.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app_state.h"
#include "i18n.h"
#include "input_check.h"
#include "look.h"
#include "seams.h"

namespace orvane_app {

namespace {

// Width cap, in pixels, of the centred column used by both screens.
constexpr float kColumn = 620.0f;

// Opens a centred child column at most 620 pixels wide; returns its width.
float begin_column(const char* id) {
    float avail = ImGui::GetContentRegionAvail().x;
    float w = std::min(avail, kColumn);
    // Centring example: with 1000 px available the column is 620 wide and starts 190 px in. The
    // floor keeps the start on a whole pixel.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::floor((avail - w) / 2));
    // A height of 0 takes the rest of the window. Callers must close it with ImGui::EndChild, as
    // ui_home and ui_session do.
    ImGui::BeginChild(id, ImVec2(w, 0), false, ImGuiWindowFlags_NoBackground);
    return w;
}

void draw_illustration(float w) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = 150.0f;
    ImVec2 q(p.x + w, p.y + h);
    dl->AddRectFilled(p, q, IM_COL32(5, 6, 8, 255), 4.0f);
    dl->PushClipRect(p, q, true);
    star_field(dl, p, ImVec2(w, h), 11);
    dl->AddLine(ImVec2(p.x + 0.64f * w, p.y + 52), ImVec2(p.x + 0.49f * w, p.y + 82),
                col32(with_alpha(Amber, 0.4f)));
    // Every 1.4 s the dot spends 0.7 s at each of two positions, so it jumps back and forth.
    bool first_half = std::fmod(ImGui::GetTime(), 1.4) < 0.7;
    ImVec2 dot = first_half ? ImVec2(p.x + 0.55f * w, p.y + 64.5f)
                            : ImVec2(p.x + 0.58f * w, p.y + 70.5f);
    dl->AddCircleFilled(dot, 1.6f, IM_COL32(255, 255, 255, 255), 12);
    corner_marks(dl, dot, 15.0f, 1.5f, 0.35f, col32(Amber));
    dl->PopClipRect();
    dl->AddRect(p, q, white(0.09f), 4.0f);
    ImFont* f = mono(11);
    ImU32 c = col32(with_alpha(Amber, 0.8f));
    dl->AddText(f, 11, ImVec2(p.x + 10, p.y + 130), c, "0 7  1 1  4 4 . 2 8  + 2 2  2 4  1 6");
    dl->AddText(f, 11, ImVec2(p.x + w - 110, p.y + 130), c, "0 . 3 5 \" / M I N");
    // Reserves 164 px for the 150 px panel plus a gap; subtracting the item spacing keeps the
    // total at 164.
    ImGui::Dummy(ImVec2(w, 164.0f - ImGui::GetStyle().ItemSpacing.y));
}

// Offsets the column so that content of about this height sits mid-window.
void centre_vertically(float content_h) {
    float avail_h = ImGui::GetContentRegionAvail().y;
    // When the window is shorter than the content, nothing is added and the column starts at the
    // top.
    if (avail_h > content_h) ImGui::Dummy(ImVec2(0, std::floor((avail_h - content_h) / 2)));
}

// One clickable card; returns true when clicked.
bool draw_card(int number, bool primary, const char* title, const char* action,
               const char* description, float w) {
    const float h = 104.0f;
    // The ID scope gives the two cards' "##c" buttons distinct IDs.
    ImGui::PushID(number);
    ImVec2 p = ImGui::GetCursorScreenPos();
    // The invisible button takes the whole area and handles the click. Everything after it is
    // painted over it on the window's draw list.
    bool clicked = ImGui::InvisibleButton("##c", ImVec2(w, h));
    bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    // Any number other than 1 is traced as "card2".
    trace_rect(number == 1 ? "card1" : "card2", p, ImVec2(w, h));
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 q(p.x + w, p.y + h);
    dl->AddRectFilled(p, q, col32(with_alpha(Panel, 0.92f)), 8.0f);
    dl->AddRect(p, q, (hovered || primary) ? col32(with_alpha(Amber, 0.45f)) : white(0.09f), 8.0f);

    ImVec2 s0(p.x + 16, p.y + 16), s1(p.x + 50, p.y + 50);
    dl->AddRectFilled(s0, s1, primary ? col32(Amber) : col32(with_alpha(Amber, 0.16f)), 6.0f);
    char num[8];
    // The number is drawn with two digits, such as "01", and centred in the 34 px square from s0
    // to s1.
    std::snprintf(num, sizeof num, "%02d", number);
    ImFont* f14 = mono(14);
    ImVec2 ns = f14->CalcTextSizeA(14, FLT_MAX, 0, num);
    dl->AddText(f14, 14, ImVec2(s0.x + (34 - ns.x) / 2, s0.y + (34 - ns.y) / 2),
                primary ? col32(Night) : col32(Amber), num);

    float x = p.x + 66;
    std::string label = spaced_caps(title);
    dl->AddText(mono(11), 11, ImVec2(x, p.y + 14), col32(InkDim), label.c_str());
    dl->AddText(serif(22), 22, ImVec2(x, p.y + 31), col32(Ink), action);
    // The description wraps at w − 110 px.
    dl->AddText(mono(14.5f), 14.5f, ImVec2(x, p.y + 60), col32(InkDim), description, nullptr,
                w - 110.0f);
    ImFont* f16 = mono(16);
    dl->AddText(f16, 16, ImVec2(q.x - 32, p.y + 14), primary ? col32(Amber) : col32(InkFaint),
                "↗");
    return clicked;
}

// StepPending, and any value not listed, shows as an open circle.
const char* step_glyph(int status) {
    switch (status) {
        case StepRunning: return "◐";
        case StepDone: return "●";
        case StepFailed: return "✕";
    }
    return "○";
}

}  // namespace

void ui_home() {
    // The status line shows only what happened on this screen (for example a
    // missing example), not the leftovers of an earlier session.
    static std::string status_on_entry;
    // Entry detection: when ui_home was not drawn on the previous frame, the screen has just been
    // entered, and the status at that moment is remembered and not shown. At frame 100 after an
    // absence, last_frame_seen is 57 ≠ 99, so the current status is recorded. The initial −2 also
    // triggers this at frame 0.
    static int last_frame_seen = -2;
    int frame = ImGui::GetFrameCount();
    std::string status;
    std::string profile;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        status = g_app.status;
        profile = g_app.profile_name;
    }
    if (last_frame_seen != frame - 1) status_on_entry = status;
    last_frame_seen = frame;

    float w = begin_column("##home");
    centre_vertically(600.0f);

    {
        // The alignment is taken under the button's 12 px font so the frame padding matches.
        FontScope f(mono(12));
        ImGui::AlignTextToFramePadding();  // level with the button beside it
    }
    small_label(tr("Pocket observatory"), InkDim);
    // Starting at w − 260 puts the 260 px button flush with the column's right edge.
    ImGui::SameLine(w - 260);
    {
        FontScope f(mono(12));
        ImGui::PushStyleColor(ImGuiCol_Text, Amber);
        std::string text = tr(profile) + tr("  ·  settings");
        if (ImGui::Button(text.c_str(), ImVec2(260, 0))) g_app.settings_open = true;
        trace_item("settings_button");
        ImGui::PopStyleColor();
    }

    title_text("Orvane", 50);
    {
        FontScope f(serif(20));
        text_colored(InkDim, tr("Measure the sky. Find what moves."));
    }
    ImGui::Dummy(ImVec2(0, 10));
    draw_illustration(w);

    if (draw_card(1, true, tr("Your plates"), tr("Open my images"),
                  tr("FITS or SBIG from your telescope. Or drag the files onto the window."), w)) {
        pick_file(tr("Choose the images (and, optionally, the .cfg and the catalog)"), true,
                  [](const std::vector<std::string>& paths) { open_user_files(paths); }, false);
    }
    // Cancels the item spacing, leaving a 4 px gap between the cards.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 4);
    if (draw_card(2, false, tr("Example"), tr("Open example"), tr(kExampleDescription), w))
        start_example();

    // Only a status that changed since the screen was entered is shown.
    if (!status.empty() && status != status_on_entry) {
        ImGui::Dummy(ImVec2(0, 4));
        FontScope f(mono(12.5f));
        text_colored(InkDim, status, w);
    }
    ImGui::EndChild();
}

void ui_session() {
    std::vector<StepRecord> steps;
    std::string status;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        steps = g_app.steps;
        status = g_app.status;
    }
    // n counts finished steps; a single failed step marks the whole run as failed.
    int n = 0;
    bool failed = false;
    for (const auto& s : steps) {
        if (s.status == StepDone) ++n;
        if (s.status == StepFailed) failed = true;
    }
    // busy is atomic and is read outside the lock.
    bool busy = g_app.busy.load();

    float w = begin_column("##sess");
    centre_vertically(600.0f);
    bool home = false, retry = false;

    {
        FontScope f(mono(15));
        if (ImGui::Button("x", ImVec2(36, 36))) home = true;
    }
    ImGui::SameLine(w - 110);
    {
        // The step shown is the next one, capped at 5: n = 2 shows "Step 3/5", and n = 5 shows
        // "Step 5/5".
        std::string label = tr("Step ") + std::to_string(std::min(n + 1, 5)) + "/5";
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 11);
        small_label(label.c_str(), Amber);
    }

    {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ImVec2 p = ImGui::GetCursorScreenPos();
        dl->AddRectFilled(p, ImVec2(p.x + w, p.y + 2), white(0.09f));
        // The bar fills n/5 of the width and turns coral once any step has failed.
        dl->AddRectFilled(p, ImVec2(p.x + w * static_cast<float>(n) / 5.0f, p.y + 2),
                          col32(failed ? Coral : Amber));
        ImGui::Dummy(ImVec2(w, 2));
        ImGui::Dummy(ImVec2(0, 20 - ImGui::GetStyle().ItemSpacing.y));
    }

    // A failure takes precedence over "Done." even when five steps finished.
    const char* heading = failed ? "Needs attention." : n == 5 ? "Done." : "Reducing the plates…";
    title_text(tr(heading), 34);
    {
        FontScope f(mono(15));
        text_colored(InkDim, status, w);
    }

    ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Panel);
    ImGui::BeginChild("##log", ImVec2(w, 300), true);
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    small_label(tr("Observing log"), InkDim);
    for (const auto& s : steps) {
        // The ID is the address of the copied record, which is distinct for each step within this
        // frame.
        ImGui::PushID(&s);
        float y = ImGui::GetCursorPosY();
        {
            FontScope f(mono(12));
            ImGui::SetCursorPosY(y + 2);
            text_colored(InkFaint, s.time.empty() ? "--:--" : s.time);
        }
        ImGui::SameLine(70);
        ImGui::SetCursorPosY(y);
        {
            FontScope f(mono(14));
            ImVec4 gc = s.status == StepPending ? InkFaint : s.status == StepFailed ? Coral : Amber;
            text_colored(gc, step_glyph(s.status));
            ImGui::SameLine(96);
            ImGui::SetCursorPosY(y);
            text_colored(s.status == StepPending ? InkFaint : Ink, tr(s.name));
        }
        if (!s.text.empty()) {
            FontScope f(mono(12.5f));
            ImGui::SetCursorPosX(96);
            text_colored(s.status == StepFailed ? Coral : InkDim, s.text,
                         ImGui::GetContentRegionAvail().x);
        }
        ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();

    ImGui::Dummy(ImVec2(0, 14 - ImGui::GetStyle().ItemSpacing.y));
    if (failed) {
        // The button is disabled while the worker is busy, and the !busy test also keeps a click
        // from getting through.
        ImGui::BeginDisabled(busy);
        if (primary_button(tr("TRY AGAIN")) && !busy) retry = true;
        ImGui::EndDisabled();
        if (secondary_button(tr("BACK TO START"))) home = true;
    } else {
        if (secondary_button(tr("CANCEL"))) home = true;
    }
    ImGui::EndChild();

    // Acting may join the worker: no lock is held here.
    if (retry)
        retry_run();
    else if (home)
        go_home();
}

}  // namespace orvane_app
