// The field-centre dialog: the centre typed as sexagesimal text, or found by the target's
// name through Sesame on a background thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app_state.h"
#include "i18n.h"
#include "look.h"
#include "online_services.h"
#include "seams.h"

namespace orvane_app {

namespace {

// Shared between the dialog and its lookup thread.
struct Lookup {
    // cancel is read by resolve_name; the thread writes the other fields once under the lock, with
    // done last.
    std::atomic<bool> cancel{false};
    std::mutex lock;
    bool done = false, found = false, answered = false;
    double ra = 0.0, dec = 0.0;
};

struct CenterDialog {
    char name[128] = "";
    char ra[64] = "";
    char dec[64] = "";
    std::string status;
    // Only the dialog holds this pointer; a dropped lookup's thread keeps its own copy, so a late
    // result goes to an object nobody reads.
    std::shared_ptr<Lookup> lookup;  // at most one
};

CenterDialog g_center;

// Cancels and forgets the current lookup without waiting; its thread finishes on its own.
void drop_lookup() {
    if (g_center.lookup) g_center.lookup->cancel = true;
    g_center.lookup.reset();
}

void start_lookup() {
    drop_lookup();
    auto lookup = std::make_shared<Lookup>();
    g_center.lookup = lookup;
    g_center.status.clear();
    const std::string name = g_center.name;
    trace_timed("resolve", 1);
    // Raised before the thread starts and lowered when it ends or fails to start, so it counts
    // running lookup threads.
    g_app.background_threads.fetch_add(1);
    try {
        std::thread([lookup, name] {
            double ra = 0.0, dec = 0.0;
            bool answered = false;
            const bool found = resolve_name(name, ra, dec, answered, &lookup->cancel);
            {
                std::lock_guard<std::mutex> g(lookup->lock);
                lookup->found = found;
                lookup->answered = answered;
                lookup->ra = ra;
                lookup->dec = dec;
                lookup->done = true;
            }
            g_app.background_threads.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        g_app.background_threads.fetch_sub(1);
        std::lock_guard<std::mutex> g(lookup->lock);
        lookup->done = true;
    }
}

// Takes the result of a finished lookup into the fields.
void collect_lookup() {
    if (!g_center.lookup) return;
    std::lock_guard<std::mutex> g(g_center.lookup->lock);
    const Lookup& l = *g_center.lookup;
    if (!l.done) return;
    if (l.found) {
        // RA arrives in degrees and is shown in hours: 83.82 degrees becomes 05 35 16.8.
        std::snprintf(g_center.ra, sizeof g_center.ra, "%s", format_sexagesimal(l.ra / 15.0, false).c_str());
        std::snprintf(g_center.dec, sizeof g_center.dec, "%s", format_sexagesimal(l.dec, true).c_str());
        g_center.status = "found";
    } else {
        // The status texts are English keys, passed through tr only when drawn.
        g_center.status = l.answered ? "not found" : "no answer from Sesame (no internet?)";
    }
    trace_line("{\"resolved\":\"" + g_center.status + "\"}");
    trace_timed("resolve_end", l.found ? 1 : 0);
    g_center.lookup.reset();
}

}  // namespace

void ui_center() {
    // exchange consumes the request so the popup is opened once; any earlier lookup and message
    // are dropped.
    if (g_app.center_dialog_open.exchange(false)) {
        drop_lookup();
        g_center.status.clear();
        ImGui::OpenPopup("##center");
    }
    ImGui::SetNextWindowSize(ImVec2(520, 0), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal("##center", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoSavedSettings))
        return;
    // Results are only collected while the popup is open.
    collect_lookup();
    small_label(tr("Field centre"), Amber);
    {
        FontScope f(serif(24.0f));
        ImGui::TextUnformatted(tr("Where was the telescope pointing?"));
    }
    text_colored(Ink, tr("No coordinates in the header. Search for the target by name or type RA and Dec."), 500);
    ImGui::SetNextItemWidth(380);
    ImGui::InputTextWithHint("##nm", "M42, NGC 2264, Betelgeuse…", g_center.name, sizeof g_center.name);
    trace_item("center_name");
    ImGui::SameLine();
    const bool searching = g_center.lookup != nullptr;
    ImGui::BeginDisabled(searching);
    // A search needs a non-empty name; the button is disabled while a lookup runs.
    if (ImGui::Button(searching ? tr("Searching…") : tr("Search")) && g_center.name[0] != '\0') start_lookup();
    trace_item("center_search");
    ImGui::EndDisabled();
    if (!g_center.status.empty())
        small_label(tr(g_center.status.c_str()), g_center.status == "found" ? Leaf : Coral);
    ImGui::SetNextItemWidth(240);
    ImGui::InputText(tr("RA h m s"), g_center.ra, sizeof g_center.ra);
    trace_item("center_ra");
    ImGui::SetNextItemWidth(240);
    ImGui::InputText("Dec ° ' \"", g_center.dec, sizeof g_center.dec);
    trace_item("center_dec");
    if (secondary_button(tr("Cancel"), 120)) {
        drop_lookup();
        ImGui::CloseCurrentPopup();
    }
    trace_item("center_cancel");
    ImGui::SameLine();
    // Nothing happens until both RA and Dec have text; the texts are stored unparsed and the run
    // restarted with retry_run, so the loaded inputs stay.
    if (primary_button(tr("CONTINUE"), 200) && g_center.ra[0] != '\0' && g_center.dec[0] != '\0') {
        {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            g_app.ra_text = g_center.ra;
            g_app.dec_text = g_center.dec;
        }
        drop_lookup();
        ImGui::CloseCurrentPopup();
        retry_run();
    }
    trace_item("center_continue");
    ImGui::EndPopup();
}

}  // namespace orvane_app
