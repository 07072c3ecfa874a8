// Weak stand-ins for the windowed entry points of seams.h, used until the
// inspector card and the dialogs are built.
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

__attribute__((weak)) void ui_center() {}
__attribute__((weak)) void ui_submit() {}

}  // namespace orvane_app
