// The "What is this?" card at the top of the object sheet.
#include <mutex>

#include "app_state.h"
#include "cards.h"
#include "i18n.h"
#include "inspector.h"
#include "look.h"
#include "seams.h"

namespace orvane_app {

void ui_inspector_card() {
    // The shown fields are copied under the lock and drawn after it is released, so the lookup
    // thread is not held up while the card draws; a closed card draws nothing.
    ViewerState v;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        const ViewerState& s = g_app.viewer;
        if (!s.inspector_open) return;
        v.inspector_ra = s.inspector_ra;
        v.inspector_dec = s.inspector_dec;
        v.inspector_busy = s.inspector_busy;
        v.inspector_title = s.inspector_title;
        v.inspector_text = s.inspector_text;
        v.inspector_rows = s.inspector_rows;
        v.inspector_color = s.inspector_color;
    }
    const ImVec4 color(v.inspector_color[0], v.inspector_color[1], v.inspector_color[2],
                       v.inspector_color[3]);
    begin_card("##insp", ImGui::GetStyle().Colors[ImGuiCol_Border]);
    small_label(tr("What is this?"));
    // The close button sits 24 pixels in from the right edge of the content.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 24);
    // close_inspector takes the lock itself; this frame still draws from the copy.
    if (ImGui::SmallButton("✕")) close_inspector();
    trace_item("inspector_close");
    {
        FontScope f(mono(12.5f));
        // Right ascension is held in degrees and divided by 15 into hours: 150° becomes 10h.
        text_colored(InkDim, format_sexagesimal(v.inspector_ra / 15.0, false) + "   " +
                                 format_sexagesimal(v.inspector_dec, true));
    }
    // While busy, the waiting text takes the place of the title, subtitle and rows.
    if (v.inspector_busy) {
        text_colored(InkDim, tr("Querying SIMBAD, VSX, Gaia and SkyBoT…"));
    } else {
        {
            FontScope f(serif(24.0f));
            text_colored(Ink, v.inspector_title, ImGui::GetContentRegionAvail().x);
        }
        text_colored(color, v.inspector_text, ImGui::GetContentRegionAvail().x);
        for (const auto& [source, text] : v.inspector_rows) label_value_row(source.c_str(), text, Ink);
    }
    end_card();
}

}  // namespace orvane_app
