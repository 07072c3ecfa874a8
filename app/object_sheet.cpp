// The sheet: the result of the session beside the plates. The inspector and manual
// measurement cards, one card per moving object (identification, motion, measurements with
// their MPC notes and exclusions, the reports), the image tools, the plate quality of every
// frame, the known asteroids of the field and NEW SESSION.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app_state.h"
#include "cards.h"
#include "i18n.h"
#include "look.h"
#include "orvane_engine.h"
#include "report_save.h"
#include "reports/formats.h"
#include "seams.h"
#include "session/json_text.h"
#include "viewer.h"

namespace orvane_app {

namespace {

// Copies the viewer fields under the app lock and draws without holding it; the close button takes
// the lock again only to write.
void measurement_card() {
    bool shown;
    PointMeasurement pm;
    int frame, manual;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        const ViewerState& v = g_app.viewer;
        shown = v.measurement_shown;
        pm = v.measurement;
        frame = v.measurement_frame;
        manual = v.manual_mover;
    }
    // A hidden measurement draws nothing at all, not even an empty card.
    if (!shown) return;
    begin_card("##meas", ImGui::GetStyle().Colors[ImGuiCol_Border]);
    // The frame index is zero-based, so the label shows frame + 1.
    small_label((tr("Manual measurement · plate ") + std::to_string(frame + 1)).c_str(), Amber);
    // Places the close button 24 px left of the content region's right edge.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 24);
    if (ImGui::SmallButton("✕##m")) {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.viewer.measurement_shown = false;
    }
    // pm.ra is in degrees and /15 turns it into hours, so 150° is shown as 10h.
    label_value_row(tr("RA / Dec"), format_sexagesimal(pm.ra / 15.0, false) + "  " +
                                        format_sexagesimal(pm.dec, true));
    label_value_row(tr("Magnitude"), format_number("%.2f", pm.mag));
    label_value_row(tr("SNR peak / total"),
                    format_number("%.1f", pm.peak_snr) + " / " + format_number("%.1f", pm.snr));
    label_value_row(tr("FWHM"), format_number("%.1f\"", pm.fwhm_arcsec));
    label_value_row(tr("x, y"), format_number("%.2f", pm.x) + ", " + format_number("%.2f", pm.y));
    label_value_row(tr("Fit RMS"), format_number("%.3f", pm.fit_rms));
    // A negative manual index means no manual object exists yet; only the label differs, and both
    // labels call the same action.
    if (secondary_button(manual < 0 ? tr("CREATE OBJECT FROM THIS MEASUREMENT")
                                    : tr("ADD TO THE MANUAL OBJECT")))
        add_card_measurement_to_manual_object();
    // Records the button's rectangle in the trace under a fixed name.
    trace_rect("measure_add_btn", ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    end_card();
}

void nothing_moved(size_t known) {
    small_label(tr("Result"), Amber);
    title_text(tr("Nothing moved."), 26);
    char buf[512];
    // The translated text must keep exactly one %d for the count; longer texts are cut at 511
    // bytes.
    std::snprintf(buf, sizeof buf,
                  tr("No object moved between the images above the threshold. %d known "
                     "asteroid(s) in the field."),
                  static_cast<int>(known));
    text_colored(InkDim, buf, ImGui::GetContentRegionAvail().x);
}

// One measurement row: number, time of day, position, magnitude, MPC note and exclusion.
void measurement_row(const Session& s, int k, size_t i, const orvane::Measurement& m) {
    // Pushing the row index keeps the "##n" and "##x" widget IDs distinct between rows.
    ImGui::PushID(static_cast<int>(i));
    FontScope f(mono(12));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 3));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(7, 5));
    ImGui::AlignTextToFramePadding();
    text_colored(Amber, std::to_string(i + 1));
    ImGui::SameLine();
    text_colored(InkDim, time_of_day(m.jd));
    ImGui::SameLine();
    ImGui::TextUnformatted(
        (orvane::format_ra(m.ra, false) + " " + orvane::format_dec(m.dec, false)).c_str());
    ImGui::SameLine();
    text_colored(InkDim, format_number("%.1f", m.mag));
    ImGui::SameLine();
    // Two bytes allow one character plus the terminator, so only the first character of a stored
    // note is shown and editable.
    char note[2] = {0, 0};  // one character
    const std::string stored = note_override(s, k, m.frame);
    if (!stored.empty()) note[0] = stored[0];
    ImGui::SetNextItemWidth(30);
    // The edit is stored by object index and frame, not by row index; clearing the field passes
    // "".
    if (ImGui::InputText("##n", note, sizeof note)) engine_set_note(g_app.session, k, m.frame, note);
    ImGui::SameLine();
    // Exclusion is also looked up by the measurement's frame.
    bool excluded = is_excluded(s, k, m.frame);
    if (ImGui::Checkbox("##x", &excluded))
        engine_set_excluded(g_app.session, k, m.frame, excluded ? 1 : 0);
    // Pops exactly the two style variables pushed above; FontScope restores the font when the
    // function returns.
    ImGui::PopStyleVar(2);
    ImGui::PopID();
}

// A mover card's title: the name it was identified as, else its designation.
std::string card_title(const orvane::Mover& m, const std::string& label) {
    // Only the first part of the label becomes the title.
    if (!label.empty()) return label_parts(label)[0];
    return m.designation.empty() ? tr("Possible new object") : m.designation;
}

// A missing entry gives "", which the cards treat as not identified.
std::string label_of(const std::map<int, std::string>& labels, size_t k) {
    const auto it = labels.find(static_cast<int>(k));
    return it == labels.end() ? std::string() : it->second;
}

void mover_card(const Session& s, size_t k, const std::string& label) {
    const orvane::Mover& m = *mover_at(s, k);
    const bool identified = !label.empty();
    const std::vector<std::string> parts = label_parts(label);
    ImGui::PushID(static_cast<int>(k));
    // The border is translucent amber for identified objects and coral for the rest.
    begin_card("##obj", with_alpha(identified ? Amber : Coral, 0.45f));
    small_label(identified ? tr("Object sheet · identified") : tr("Object sheet · not identified"),
                identified ? Amber : Coral);
    title_text(card_title(m, label).c_str(), 28);
    char buf[128];
    // Without a designation the card shows a one-based number, e.g. "object 3" for k = 2.
    if (m.designation.empty()) {
        std::snprintf(buf, sizeof buf, tr("object %zu"), k + 1);
        label_value_row(tr("Label"), buf);
    }
    // Class and detail rows appear only when the label has that many parts.
    if (identified && parts.size() > 1) label_value_row(tr("Class"), parts[1]);
    if (identified && parts.size() > 2) label_value_row(tr("Detail"), parts[2]);
    label_value_row(tr("Rate"), format_number("%.2f\"/min", m.rate));
    label_value_row(tr("Position angle"), format_number("%.1f°", m.position_angle));
    small_label(tr("Measurements · MPC note · exclude"));
    for (size_t i = 0; i < m.measurements.size(); ++i)
        measurement_row(s, static_cast<int>(k), i, m.measurements[i]);
    // Subtracting the item spacing makes the gap exactly 4 px.
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    // Only sets the flag; this card draws no dialog.
    if (primary_button(tr("SUBMIT TO MPC"))) g_app.submit_dialog_open = true;
    if (secondary_button(tr("SAVE ADES · PHOTOMETRIC · MPC 80"))) save_reports();
    // The suffix k gives each card's save button its own name in the trace.
    trace_rect(("save_reports_btn_" + std::to_string(k)).c_str(), ImGui::GetItemRectMin(),
               ImGui::GetItemRectSize());
    end_card();
    ImGui::PopID();
}

ImVec4 verdict_color(Verdict v) {
    switch (v) {
        case Verdict::Excellent: return Leaf;
        case Verdict::Good: return Amber;
        case Verdict::FewStars:
        case Verdict::Poor: return Coral;
    }
    // Reached only for a value outside the listed enumerators.
    return Coral;
}

void plate_quality_rows(const Session& s) {
    small_label(tr("Plate quality"));
    for (size_t j = 0; j < s.frames.size(); ++j) {
        const orvane::Frame& f = s.frames[j];
        const PlateQuality pq = plate_quality(f);
        const ImVec4 color = verdict_color(pq.verdict);
        FontScope font(mono(12.5f));
        char buf[160];
        std::snprintf(buf, sizeof buf, tr("Plate %zu%s"), j + 1, f.stacked ? tr(" (stacked)") : "");
        ImGui::TextUnformatted(buf);
        ImGui::SameLine();
        text_colored(color, tr(verdict_text(pq.verdict)));
        // The numbers column starts 170 px from the right edge of the content region.
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 170);
        std::snprintf(buf, sizeof buf, "%d refs · %s\" · %s\"", f.plate.nref,
                      format_number("%.2f", pq.q).c_str(), format_number("%.1f", f.seeing).c_str());
        text_colored(InkDim, buf);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float w = ImGui::GetContentRegionAvail().x;
        dl->AddRectFilled(p, ImVec2(p.x + w, p.y + 3), white(0.09f));
        // pq.fill scales the coloured bar over a faint full-width track, so 0.5 colours half the
        // width.
        dl->AddRectFilled(p, ImVec2(p.x + w * static_cast<float>(pq.fill), p.y + 3), col32(color));
        // The draw list does not move the cursor, so this reserves the bar's 3 px before the next
        // row.
        ImGui::Dummy(ImVec2(w, 3));
    }
}

void known_asteroids(const std::vector<KnownObject>& known) {
    if (known.empty()) return;
    small_label(tr("Known asteroids in the field"));
    // Shows at most the first 8 entries.
    for (size_t i = 0; i < known.size() && i < 8; ++i) {
        const KnownObject& k = known[i];
        // Objects brighter than V 18.5 are drawn in Sky, the rest dimmed.
        label_value_row(known_object_name(k).c_str(), format_number("V %.1f", k.vmag),
                        k.vmag < 18.5 ? Sky : InkDim);
    }
}

// The sheet's content in the trace, when it changes: the cards' measurement counts and titles.
void trace_sheet(const Session& s, const std::map<int, std::string>& labels) {
    // Static across calls, so the line is written only when the counts or titles differ from the
    // previous one.
    static std::string last;
    std::string counts, titles;
    for (size_t k = 0; k < mover_count(s); ++k) {
        const orvane::Mover& m = *mover_at(s, k);
        counts += (k ? "," : "") + std::to_string(m.measurements.size());
        const std::string title = card_title(m, label_of(labels, k));
        // Titles are JSON-escaped and quoted; counts and titles are comma-joined in mover order.
        titles += (k ? ",\"" : "\"") + orvane::json_escape(title) + "\"";
    }
    const std::string line = "{\"sheet_cards\":[" + counts + "],\"titles\":[" + titles + "]}";
    if (line != last) {
        last = line;
        trace_line(line);
    }
}

}  // namespace

void ui_sheet() {
    // The session is read without the lock; only known objects and labels are copied under it.
    const Session& s = *g_app.session;
    std::vector<KnownObject> known;
    std::map<int, std::string> labels;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        known = g_app.known_objects;
        labels = g_app.labels;
    }
    trace_sheet(s, labels);
    ui_inspector_card();
    measurement_card();
    // With no movers, the known-object count is shown instead of any object cards.
    if (mover_count(s) == 0) {
        nothing_moved(known.size());
    } else {
        for (size_t k = 0; k < mover_count(s); ++k) mover_card(s, k, label_of(labels, k));
    }
    ui_viewer_tools();
    ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
    plate_quality_rows(s);
    known_asteroids(known);
    ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
    // Asks the viewer to exit to the home screen.
    if (secondary_button(tr("NEW SESSION"))) request_viewer_exit(ViewerExit::Home);
    trace_rect("new_session_btn", ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
}

}  // namespace orvane_app
