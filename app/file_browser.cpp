// The file browser: a modal window of its own that chooses one file, several
// files or a folder.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app_state.h"
#include "file_listing.h"
#include "i18n.h"
#include "look.h"
#include "seams.h"
#include "session/json_text.h"

namespace orvane_app {

namespace {

// State of the one browser window, shared by pick_file, which arms it, and ui_browser, which draws
// it each frame and hands the result to on_done. must_open carries the open request to the next
// ui_browser call, so OpenPopup is called once, from the frame loop.
struct Browser {
    bool open = false;
    bool multi = false;
    bool folder_mode = false;
    bool must_open = false;
    std::string directory;  // kept between uses
    std::string prompt;
    std::function<void(const std::vector<std::string>&)> on_done;
    std::set<std::string> selection;  // kept sorted
    FolderCache listing;
};

Browser g_browser;

// Writes one JSON trace line such as {"browser":"open","folder":"/home/a","paths":[]}. Names pass
// through display_text before json_escape, so bytes that are not UTF-8 appear as U+FFFD.
void trace_browser(const char* event, const std::vector<std::string>& paths) {
    std::string line = std::string("{\"browser\":\"") + event + "\",\"folder\":\"" +
                       orvane::json_escape(display_text(g_browser.directory)) + "\",\"paths\":[";
    for (size_t i = 0; i < paths.size(); ++i)
        line += (i ? ",\"" : "\"") + orvane::json_escape(display_text(paths[i])) + "\"";
    trace_line(line + "]}");
}

// The selection is cleared because its paths belong to the folder being left; Open would otherwise
// return files no longer shown.
void go_to(const std::string& folder) {
    g_browser.directory = normal_folder(folder);
    g_browser.selection.clear();
    trace_browser("folder", {});
}

}  // namespace

// Replaces any earlier callback and selection. invalidate makes the first frame list the folder
// anew rather than reuse the listing from the last use.
void pick_file(const std::string& prompt, bool multi,
               std::function<void(const std::vector<std::string>&)> on_done, bool folder_mode) {
    Browser& b = g_browser;
    b.prompt = prompt;
    b.multi = multi;
    b.folder_mode = folder_mode;
    b.on_done = std::move(on_done);
    b.selection.clear();
    b.open = true;
    b.must_open = true;
    if (b.directory.empty()) b.directory = start_folder();
    b.listing.invalidate();
    trace_browser("open", {});
}

bool browser_open() { return g_browser.open; }

void ui_browser() {
    Browser& b = g_browser;
    if (!b.open) return;
    if (b.must_open) {
        ImGui::OpenPopup("##browser");
        b.must_open = false;
    }
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2),
                            ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(720, 520), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal("##browser", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings)) {
        b.open = false;  // closed from outside: never leave the drops waiting
        return;
    }
    bool done = false, cancelled = false;
    std::string enter;

    small_label(b.prompt.c_str());
    if (ImGui::Button(tr("↑ up"))) go_to(parent_folder(b.directory));
    trace_item("browser_up");
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, InkDim);
    ImGui::TextWrapped("%s", display_text(b.directory).c_str());
    ImGui::PopStyleColor();

    const ImGuiStyle& st = ImGui::GetStyle();
    // Height kept free below the list for the hint and the buttons. With ItemSpacing.y = 8 it is
    // 11 + 44 + 16 = 71, and BeginChild's negative height leaves that much.
    float footer = 11.0f + 44.0f + 2 * st.ItemSpacing.y;
    ImGui::BeginChild("##list", ImVec2(0, -footer), true);
    const FolderListing& list = b.listing.get(b.directory, b.folder_mode);
    if (!list.readable) {
        ImGui::PushStyleColor(ImGuiCol_Text, InkFaint);
        ImGui::TextWrapped("%s",
                           (tr(std::string("This folder cannot be read: ")) + list.error).c_str());
        ImGui::PopStyleColor();
    }
    const ImGuiIO& io = ImGui::GetIO();
    // Shift counts as a modifier too, so in multi mode Shift-click adds one path just as Ctrl or
    // Cmd does; no range is selected.
    bool modifier = io.KeyCtrl || io.KeySuper || io.KeyShift;
    // Only the rows in view are drawn: a folder may hold tens of thousands of files.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(list.entries.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const FolderEntry& e = list.entries[static_cast<size_t>(i)];
            std::string shown = display_text(e.name);
            ImGui::PushID(i);
            if (text_row(
                    "##e", (e.folder ? "▸ " : "  ") + shown, b.selection.count(e.path) > 0,
                    ImGuiSelectableFlags_AllowDoubleClick | ImGuiSelectableFlags_DontClosePopups)) {
                // A double click on a folder enters it. A single click on a folder selects it only
                // in folder mode, and in file mode does nothing. Entering waits in enter until the
                // list is drawn, so every row of this frame comes from one folder.
                if (e.folder && ImGui::IsMouseDoubleClicked(0))
                    enter = e.path;
                else if (!e.folder || b.folder_mode)
                    click_selects(b.selection, e.path, b.multi, modifier);
            }
            trace_item("entry:" + shown);
            ImGui::PopID();
        }
    }
    ImGui::EndChild();

    small_label(b.multi ? tr("Ctrl/⌘ + click selects several · double-click opens a folder")
                        : tr("double-click opens a folder"));
    float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SetCursorPosX(right - 2 * 110.0f - st.ItemSpacing.x);
    if (secondary_button(tr("Cancel"), 110) ||
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))
        cancelled = true;
    trace_item("browser_cancel");
    ImGui::SameLine();
    // In folder mode Open is allowed with nothing selected; the result is then the folder on show.
    bool can_open = b.folder_mode || !b.selection.empty();
    ImGui::BeginDisabled(!can_open);
    if (primary_button(b.folder_mode ? tr("Use folder") : tr("Open"), 110) && can_open) done = true;
    ImGui::EndDisabled();
    trace_item("browser_open");

    if (!enter.empty()) go_to(enter);
    // CloseCurrentPopup must run between BeginPopupModal and EndPopup, so the window closes here
    // and the callback runs only after EndPopup.
    if (done || cancelled) {
        ImGui::CloseCurrentPopup();
        b.open = false;
    }
    ImGui::EndPopup();

    if (cancelled) {
        trace_browser("cancelled", {});
        // A cancel drops the callback without calling it.
        b.on_done = nullptr;
    } else if (done) {
        // The set is sorted, so the chosen paths arrive in byte order, not in click order.
        std::vector<std::string> result(b.selection.begin(), b.selection.end());
        if (result.empty()) result.push_back(b.directory);
        trace_browser("chosen", result);
        // Moved out and cleared before the call: if on_done reopens the browser through pick_file,
        // the callback that call installs is not erased afterwards.
        auto on_done = std::move(b.on_done);
        b.on_done = nullptr;
        if (on_done) on_done(result);
    }
}

}  // namespace orvane_app
