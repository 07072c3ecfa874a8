// The settings window: language, equipment profiles, every engine setting
// from the schema, calibration and orbit files, and the output folder.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_state.h"
#include "file_listing.h"
#include "i18n.h"
#include "imgui.h"
#include "imgui_stdlib.h"  // after imgui.h
#include "look.h"
#include "profiles.h"
#include "seams.h"
#include "settings_model.h"

namespace fs = std::filesystem;

namespace orvane_app {

namespace {

struct SettingsWindow {
    // Holds the pending edits, their messages and the restore rules for the schema settings;
    // setting_row reads and writes it every frame.
    SettingEdits edits;
    // The values last read from the engine. While a job runs the engine is
    // the worker's, so the window shows these and reads nothing.
    std::map<std::string, std::string> values;
    // Fixed buffer for the profile-name input: 79 characters plus the terminator. It is cleared
    // after a successful save or rename.
    char profile_name[80] = {};
    bool show_status = false;  // the status line holds a message of this window
    // Picks the status colour in ui_settings, Coral for errors and InkDim otherwise; notify sets
    // it together with show_status.
    bool status_error = false;
};

SettingsWindow g_win;

// Puts the text in the shared status line and marks it as this window's, so ui_settings shows it.
// Reopening the window clears the mark, so an old message does not reappear.
void notify(const std::string& text, bool error) {
    set_status(text);
    g_win.show_status = true;
    g_win.status_error = error;
}

void text_in(ImVec4 color, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

// Strips spaces and tabs from both ends. For an all-blank "  ", find_first_not_of gives npos and
// the first erase empties the string; find_last_not_of's npos plus one wraps to 0, so the result
// stays empty, and an empty name is what stops Save and Rename.
std::string trimmed(const char* s) {
    std::string t(s);
    t.erase(0, t.find_first_not_of(" \t"));
    t.erase(t.find_last_not_of(" \t") + 1);
    return t;
}

void language_combo() {
    ImGui::SetNextItemWidth(220);
    bool pt = language() == "pt";
    bool open = ImGui::BeginCombo(tr("Language"), pt ? "Português" : "English");
    // Traced right after BeginCombo, so the combo is recorded whether or not it is open.
    trace_item("lang_combo");
    if (!open) return;
    const char* chosen = nullptr;
    if (ImGui::Selectable("English", !pt)) chosen = "en";
    trace_item("lang:en");
    if (ImGui::Selectable("Português", pt)) chosen = "pt";
    trace_item("lang:pt");
    ImGui::EndCombo();
    // chosen stays null unless an entry was clicked this frame. Only a failed save of the choice
    // is reported.
    if (chosen && !set_language(chosen)) {
        char buf[256];
        std::snprintf(buf, sizeof buf, tr("Could not save %s — the previous file is kept."),
                      "lang.txt");
        notify(buf, true);
    }
}

void equipment() {
    small_label(tr("Equipment"), Amber);
    std::string notice = profiles_notice();
    if (!notice.empty()) text_in(Coral, notice);
    std::string current;
    {
        // Copies the current profile name under the lock, so the list loop and the rename and
        // delete actions all use one consistent value.
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        current = g_app.profile_name;
    }
    std::vector<EquipmentProfile> list = profiles();
    // Becomes true only if the active profile appears in the list; Rename and Delete act on that
    // name, so they stay disabled otherwise.
    bool current_listed = false;
    {
        FontScope f(mono(12.5f));
        for (size_t i = 0; i < list.size(); ++i) {
            // Every row uses the label "##p", so the index is pushed as an ID to keep the rows
            // distinct widgets.
            ImGui::PushID(static_cast<int>(i));
            bool selected = list[i].name == current;
            current_listed = current_listed || selected;
            // A click applies that profile at once. The highlighted row is the one whose name
            // equals the current profile name.
            if (text_row("##p", display_text(profile_row(list[i])), selected))
                apply_profile(list[i]);
            trace_item("profile:" + display_text(list[i].name));
            ImGui::PopID();
        }
    }

    ImGui::SetNextItemWidth(380);
    ImGui::InputTextWithHint("##pn", tr("Profile name (e.g. C11 + ASI533)"), g_win.profile_name,
                             sizeof g_win.profile_name);
    trace_item("profile_name");
    // Trimmed every frame, so the Save test and the Rename call both use the name without
    // surrounding blanks.
    std::string name = trimmed(g_win.profile_name);
    ImGui::SameLine();
    // With a blank name the click does nothing. On success the input is cleared; on failure the
    // returned text is shown as an error.
    if (ImGui::Button(tr("Save current")) && !name.empty()) {
        std::string problem = save_current_profile(name);
        if (problem.empty())
            g_win.profile_name[0] = '\0';
        else
            notify(problem, true);
    }
    trace_item("save_profile");

    // Two nested disabled scopes. Rename needs a listed current profile and a non-blank name; the
    // EndDisabled after it closes only the name condition, so Delete depends on the listed profile
    // alone.
    ImGui::BeginDisabled(!current_listed);
    ImGui::BeginDisabled(name.empty());
    if (ImGui::SmallButton(tr("Rename current"))) {
        std::string problem = rename_profile(current, name);
        if (problem.empty())
            g_win.profile_name[0] = '\0';
        else
            notify(problem, true);
    }
    trace_item("rename_profile");
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::SmallButton(tr("Delete current"))) ImGui::OpenPopup("##delete");
    trace_item("delete_profile");
    ImGui::EndDisabled();
    // The popup names the current profile. Any text returned by delete_profile is reported, and
    // the popup closes either way.
    if (ImGui::BeginPopup("##delete")) {
        char buf[256];
        std::snprintf(buf, sizeof buf, tr("Delete the profile %s?"), display_text(current).c_str());
        ImGui::TextUnformatted(buf);
        if (ImGui::Button(tr("Delete"))) {
            std::string problem = delete_profile(current);
            if (!problem.empty()) notify(problem, true);
            ImGui::CloseCurrentPopup();
        }
        trace_item("delete_confirm");
        ImGui::SameLine();
        if (ImGui::Button(tr("Cancel"))) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

void setting_row(const SettingDescriptor& d, bool pt) {
    // operator[] inserts an empty string for a key never read from the engine, so a missing value
    // shows as empty text, an unchecked box or no matching option.
    const std::string& value = g_win.values[d.key];
    SettingEdits& edits = g_win.edits;
    ImGui::PushID(d.key.c_str());
    const std::string& label = in_language(d.en, d.pt, pt);
    // The group lets the hover test after EndGroup cover the whole control, label included, for
    // the tooltip.
    ImGui::BeginGroup();
    ImGui::SetNextItemWidth(220);
    if (d.type == "bool") {
        // A bool setting is on only when its text is exactly "1"; toggling stores "1" or "0".
        bool on = value == "1";
        if (ImGui::Checkbox(label.c_str(), &on)) edits.edit(d, on ? "1" : "0");
        trace_item("field:" + d.key);
    } else if (d.type == "enum") {
        bool open = ImGui::BeginCombo(label.c_str(), option_label(d, value, pt).c_str());
        trace_item("field:" + d.key);
        if (open) {
            for (const SettingOption& o : d.options) {
                if (ImGui::Selectable(in_language(o.en, o.pt, pt).c_str(),
                                      same_value(o.value, value)))
                    edits.edit(d, o.value);
                trace_item("option:" + d.key + ":" + o.value);
            }
            ImGui::EndCombo();
        }
    } else {
        // Text fields show a pending edit in preference to the engine value, so typed text
        // survives the next frame's refresh of g_win.values.
        const std::string* pending = edits.pending(d.key);
        std::string text = pending ? *pending : value;
        if (ImGui::InputText(label.c_str(), &text)) edits.edit(d, text);
        trace_item("field:" + d.key);
    }
    ImGui::EndGroup();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", setting_tooltip(d, pt).c_str());

    ImGui::SameLine();
    // The restore arrow is enabled only when can_restore allows it for the current engine value;
    // AllowWhenDisabled keeps its tooltip while it is disabled.
    ImGui::BeginDisabled(!edits.can_restore(d, g_win.values[d.key]));
    if (ImGui::SmallButton("↺")) edits.restore(d);
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", tr("Restore default"));
    trace_item("restore:" + d.key);
    // A message recorded for this key by the edits is shown translated, in Coral, under the row.
    if (const char* message = edits.message(d.key)) text_in(Coral, tr(message));
    ImGui::PopID();
}

void parameters(const SettingsSchema& schema) {
    small_label(tr("Parameters"), Amber);
    bool pt = language() == "pt";
    for (const SettingGroup& grp : schema.groups) {
        // The text after "###" is the ImGui ID, so the header keeps its open state when the
        // visible title changes with the language.
        std::string title = in_language(grp.en, grp.pt, pt) + "###grp_" + grp.id;
        // Groups marked collapsed start closed and the rest start open; after that ImGui keeps the
        // user's choice.
        bool open = ImGui::CollapsingHeader(title.c_str(),
                                            grp.collapsed ? 0 : ImGuiTreeNodeFlags_DefaultOpen);
        trace_item("group:" + grp.id);
        if (!open) continue;
        ImGui::Indent(8);
        // Each open group scans the whole settings list and draws only the settings whose group
        // matches, in schema order.
        for (const SettingDescriptor& d : schema.settings)
            if (d.group == grp.id) setting_row(d, pt);
        ImGui::Unindent(8);
    }
    if (ImGui::Button(tr("Restore defaults"))) {
        g_win.edits.restore_all(schema);
        notify(tr("Defaults restored."), false);
    }
    trace_item("restore_defaults");
}

// A file chosen for a file row (UI thread, from the browser).
void file_chosen(std::string AppState::*field, bool orbit, const std::vector<std::string>& paths) {
    // An empty selection, as from a cancelled browser, changes nothing.
    if (paths.empty()) return;
    // Refused while a session runs, because the worker owns the engine then.
    if (g_app.busy.load()) {
        notify(tr("Wait for the session to finish before changing this file."), true);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // field points to an AppState string member, so one function serves every file row.
        g_app.*field = paths.front();
    }
    if (!orbit) return;
    notify(tr("Loading orbits…"), false);
    // The task rereads both orbit paths under the lock and passes both to the engine, so choosing
    // either file reloads both. The returned count becomes orbits_loaded and the status text.
    run_async([] {
        std::string orbits, comets;
        {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            orbits = g_app.orbit_path;
            comets = g_app.comet_path;
        }
        int n = engine_load_orbits(g_app.session, orbits.c_str(), comets.c_str());
        g_app.orbits_loaded = n;
        set_status(std::to_string(n) + tr(" orbits loaded."));
    });
}

void file_row(const char* label, std::string AppState::*field, bool orbit) {
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        path = g_app.*field;
    }
    // Only the file name is shown; an empty path shows "(none)".
    std::string shown =
        path.empty() ? std::string(tr("(none)")) : display_text(fs::path(path).filename().string());
    ImGui::PushStyleColor(ImGuiCol_Text, InkDim);
    ImGui::Text("%s: %s", label, shown.c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine();
    // The label after "##" gives each row's button its own ID, although every button reads
    // "choose".
    std::string choose = std::string(tr("choose")) + "##" + label;
    if (ImGui::SmallButton(choose.c_str()))
        pick_file(
            label, false,
            [field, orbit](const std::vector<std::string>& paths) {
                file_chosen(field, orbit, paths);
            },
            false);
    trace_item(std::string("choose:") + label);
    // The remove button appears only while a path is set.
    if (path.empty()) return;
    ImGui::SameLine();
    std::string remove = std::string(tr("remove")) + "##" + label;
    if (ImGui::SmallButton(remove.c_str())) {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        (g_app.*field).clear();  // orbits already loaded stay loaded
    }
}

void calibration_and_output() {
    small_label(tr("Calibration and orbits"), Amber);
    file_row("Dark", &AppState::dark_path, false);
    file_row("Flat", &AppState::flat_path, false);
    file_row("MPCORB.DAT", &AppState::orbit_path, true);
    file_row("COMET.DAT", &AppState::comet_path, true);
    char buf[160];
    std::snprintf(buf, sizeof buf, tr("%d orbits loaded (offline identification)."),
                  g_app.orbits_loaded.load());
    text_in(InkFaint, buf);

    ImGui::Separator();
    small_label(tr("Output"), Amber);
    std::string folder;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        folder = g_app.output_folder;
    }
    {
        FontScope f(mono(12));
        // With no folder chosen, user_dir() is shown in its place.
        text_in(InkDim, display_text(folder.empty() ? user_dir() : folder));
    }
    if (ImGui::SmallButton(tr("choose folder")))
        pick_file(
            tr("Folder for reports and FITS"), false,
            [](const std::vector<std::string>& paths) {
                // The choice is dropped if the browser returned nothing, or if a session started
                // while it was open.
                if (paths.empty() || g_app.busy.load()) return;
                std::lock_guard<std::recursive_mutex> g(g_app.lock);
                g_app.output_folder = paths.front();
            },
            true);
    trace_item("choose_folder");
}

}  // namespace

void ui_settings() {
    if (!g_app.settings_open) return;
    const SettingsSchema& schema = settings_schema();
    // busy is sampled once per frame, so the value refresh, the warning and the disabled scope all
    // agree within the frame.
    bool busy = g_app.busy.load();
    // Rereads every schema value from the engine each frame, but only while no job runs; during a
    // job the last values stay on screen.
    if (!busy)
        for (const SettingDescriptor& d : schema.settings) g_win.values[d.key] = get_setting(d.key);

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Centred on the main viewport and sized only when the window appears, so the user's moves and
    // resizes persist.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2),
                            ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(680, 720), ImGuiCond_Appearing);
    bool open = true;
    // "###settings" fixes the window ID, so the translated title does not lose the window's
    // position and size.
    std::string title = tr(std::string("Settings")) + "###settings";
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse)) {
        // A status set elsewhere before the window opened is not shown here.
        if (ImGui::IsWindowAppearing()) g_win.show_status = false;
        trace_rect("settings_window", ImGui::GetWindowPos(), ImGui::GetWindowSize());
        language_combo();
        ImGui::Separator();
        if (busy) text_in(Amber, tr("Session running — settings are locked until it finishes."));
        if (g_win.show_status) {
            std::string status;
            {
                std::lock_guard<std::recursive_mutex> g(g_app.lock);
                status = g_app.status;
            }
            text_in(g_win.status_error ? Coral : InkDim, status);
        }
        ImGui::BeginDisabled(busy);
        equipment();
        ImGui::Separator();
        parameters(schema);
        ImGui::Separator();
        calibration_and_output();
        ImGui::EndDisabled();
    }
    ImGui::End();
    // The close button clears open; settings_open is updated after End, so the window stops being
    // drawn from the next frame.
    if (!open) g_app.settings_open = false;
}

}  // namespace orvane_app
