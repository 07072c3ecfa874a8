// Weak stand-ins for the windowed entry points of seams.h, used until the
// inspector card, the file browser, the dialogs and the settings window are built.
#include <mutex>

#include "app_state.h"
#include "cards.h"
#include "i18n.h"
#include "look.h"
#include "screens.h"
#include "seams.h"

namespace orvane_app {

// Until the online inspection exists: the card with the clicked position alone.
__attribute__((weak)) void ui_inspector_card() {
    double ra, dec;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        if (!g_app.viewer.inspector_open) return;
        ra = g_app.viewer.inspector_ra;
        dec = g_app.viewer.inspector_dec;
    }
    begin_card("##insp", ImGui::GetStyle().Colors[ImGuiCol_Border]);
    small_label(tr("What is this?"));
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 24);
    if (ImGui::SmallButton("✕")) {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.viewer.inspector_open = false;
    }
    {
        FontScope f(mono(12.5f));
        text_colored(InkDim, format_sexagesimal(ra / 15.0, false) + "   " +
                                 format_sexagesimal(dec, true));
    }
    end_card();
}

__attribute__((weak)) void pick_file(const std::string&, bool,
                                     std::function<void(const std::vector<std::string>&)>, bool) {}
__attribute__((weak)) bool browser_open() { return false; }
__attribute__((weak)) void ui_browser() {}

__attribute__((weak)) void ui_center() {}
__attribute__((weak)) void ui_submit() {}
__attribute__((weak)) void load_profiles() {}

// Until the full settings window exists: the language choice alone.
__attribute__((weak)) void ui_settings() {
    if (!g_app.settings_open) return;
    bool open = true;
    ImGui::SetNextWindowSize(ImVec2(680, 720), ImGuiCond_Appearing);
    std::string title = tr(std::string("Settings")) + "###settings";
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse)) {
        ImGui::SetNextItemWidth(220);
        const char* preview = language() == "pt" ? "Português" : "English";
        if (ImGui::BeginCombo(tr("Language"), preview)) {
            if (ImGui::Selectable("English", language() == "en")) set_language("en");
            if (ImGui::Selectable("Português", language() == "pt")) set_language("pt");
            ImGui::EndCombo();
        }
    }
    ImGui::End();
    if (!open) g_app.settings_open = false;
}

}  // namespace orvane_app
