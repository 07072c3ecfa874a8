// The image tools below the object cards: track and stack, contrast with the histogram, the
// detection list, headers and time corrections, and saving the plate as FITS with WCS.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app_state.h"
#include "i18n.h"
#include "image/obs_time.h"
#include "look.h"
#include "orvane_engine.h"
#include "plate_save.h"
#include "viewer.h"

namespace orvane_app {

namespace {

// The histogram size used in both the engine call and the fallback.
constexpr int kHistogramBins = 128;

// A collapsing header whose open state survives a change of language.
bool tool_header(const char* english, const char* id, bool translate = true) {
    // ImGui builds the widget id only from the text after "###". The id stays the same when tr
    // returns another language, so the header keeps its open state.
    const std::string label = std::string(translate ? tr(english) : english) + "###" + id;
    const bool open = ImGui::CollapsingHeader(label.c_str());
    trace_rect(id, ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    return open;
}

void track_and_stack(const Session& s, ViewerState& v) {
    // This header passes its title untranslated.
    if (!tool_header("Track & Stack", "tool_stack", false)) return;
    // The lock is held for the whole body because the inputs write straight into the stack fields
    // of the viewer state.
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    init_stack_motion(s, v);
    ImGui::SetNextItemWidth(200);
    ImGui::InputFloat("″/min", &v.stack_rate, 0.1f, 1.0f, "%.2f");
    ImGui::SetNextItemWidth(200);
    ImGui::InputFloat("AP °", &v.stack_pa, 1.0f, 10.0f, "%.1f");
    static const char* const modes[] = {"sum", "mean", "median"};
    ImGui::SetNextItemWidth(200);
    // The clamp keeps an out-of-range stack_mode from indexing past the three mode names.
    if (ImGui::BeginCombo(tr("mode"), tr(modes[std::clamp(v.stack_mode, 0, 2)]))) {
        for (int m = 0; m < 3; ++m)
            if (ImGui::Selectable(tr(modes[m]), v.stack_mode == m)) v.stack_mode = m;
        ImGui::EndCombo();
    }
    // A width of -FLT_MIN stretches the button to the right edge of the panel.
    if (ImGui::Button(tr("Stack"), ImVec2(-FLT_MIN, 0))) stack_plates();
    trace_rect("stack_btn", ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    text_colored(InkFaint, tr("Measurements on the stacked plate get note K."),
                 ImGui::GetContentRegionAvail().x);
}

// The 128-bin histogram of a frame, computed once per frame until the frames change.
const std::vector<float>& frame_histogram(ViewerState& v, int frame) {
    static std::vector<std::vector<float>> cache;
    if (v.histogram_frame < 0) cache.clear();  // a new run, or a new session
    // The cache grows to frame + 1 entries. Empty entries mark frames not yet computed.
    if (frame >= static_cast<int>(cache.size())) cache.resize(static_cast<size_t>(frame) + 1);
    std::vector<float>& h = cache[static_cast<size_t>(frame)];
    if (h.empty()) {
        std::vector<double> counts(kHistogramBins, 0.0);
        if (engine_histogram(g_app.session, frame, kHistogramBins, counts.data(), nullptr))
            h.assign(counts.begin(), counts.end());
        else
            h.assign(kHistogramBins, 0.0f);
    }
    v.histogram = h;
    v.histogram_frame = frame;
    return v.histogram;
}

void contrast(ViewerState& v) {
    if (!tool_header("Contrast", "tool_contrast")) return;
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    const std::vector<float>& h = frame_histogram(v, v.current_frame);
    // FLT_MAX for both scale bounds makes ImGui scale the plot to the data.
    ImGui::PlotHistogram("##h", h.data(), static_cast<int>(h.size()), 0, nullptr, FLT_MAX, FLT_MAX,
                         ImVec2(ImGui::GetContentRegionAvail().x, 70));
    bool changed = false;
    ImGui::SetNextItemWidth(260);
    // changed gathers every control's edit, so textures are restretched once and only when
    // something actually moved.
    changed |= ImGui::SliderFloat(tr("black %"), &v.black_pct, 0.0f, 99.0f, "%.1f");
    ImGui::SetNextItemWidth(260);
    changed |= ImGui::SliderFloat(tr("white %"), &v.white_pct, 50.0f, 100.0f, "%.2f");
    static const char* const stretches[] = {"linear", "square root", "log"};
    ImGui::SetNextItemWidth(260);
    if (ImGui::BeginCombo(tr("stretch"), tr(stretches[std::clamp(v.stretch, 0, 2)]))) {
        for (int k = 0; k < 3; ++k) {
            if (ImGui::Selectable(tr(stretches[k]), v.stretch == k)) {
                // Picking the stretch already in use does not count as a change.
                changed |= v.stretch != k;
                v.stretch = k;
            }
        }
        ImGui::EndCombo();
    }
    changed |= ImGui::Checkbox(tr("invert"), &v.invert);
    trace_rect("contrast_invert", ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    if (changed) restretch_textures();
}

// The frame index is used directly on s.frames.
void detection_list(const Session& s, int frame) {
    if (!tool_header("Detection list (Image Catalog)", "tool_catalog")) return;
    const orvane::Frame& f = s.frames[static_cast<size_t>(frame)];
    text_colored(InkDim, tr("R reference · S star · T trail fragment · L trail · ? loose"),
                 ImGui::GetContentRegionAvail().x);
    const std::vector<bool> reference = reference_matches(f);
    const double scale = frame_arcsec_per_pixel(s, f);
    const ImGuiTableFlags flags = ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg |
                                  ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingStretchProp;
    FontScope font(mono(12));
    // When BeginTable returns false, EndTable must not be called, so the function returns early.
    if (!ImGui::BeginTable("##cat", 6, flags, ImVec2(0, 260))) return;
    // Freezing one row keeps the column headers in view while the list scrolls.
    ImGui::TableSetupScrollFreeze(0, 1);
    for (const char* h : {"T", "x", "y", "mag", "SNR", "FWHM\""}) ImGui::TableSetupColumn(h);
    ImGui::TableHeadersRow();
    ImGuiListClipper clipper;
    // The clipper hands out only the rows in view, so long lists cost only the visible rows per
    // frame.
    clipper.Begin(static_cast<int>(f.detections.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const orvane::Detection& d = f.detections[static_cast<size_t>(i)];
            const char type = detection_type(f, static_cast<size_t>(i), reference);
            // Instrumental magnitude from the plate zero point. The flux floor keeps zero or
            // negative flux finite: at 1e-9 the term is 22.5, so such a detection reads as zero
            // point plus 22.5.
            const double mag = f.plate.zero_point - 2.5 * std::log10(std::max(d.flux, 1e-9));
            const std::string cells[5] = {format_number("%.2f", d.x), format_number("%.2f", d.y),
                                          format_number("%.2f", mag), format_number("%.1f", d.snr),
                                          format_number("%.1f", d.fwhm * scale)};
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            text_colored(type == 'R' ? Leaf : Ink, std::string(1, type));
            for (const std::string& c : cells) {
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(c.c_str());
            }
        }
    }
    ImGui::EndTable();
}

// File names, times and headers of the images, read once: each time is read from the file.
struct ImageInfo {
    std::string line;    // "name  ·  time"
    std::string header;  // read when first opened
    bool have_header = false;
};

void header_and_time(ViewerState& v) {
    // Both are static, so cached lines and headers outlive a single frame. They are rebuilt
    // together whenever the image list or the engine's image count changes.
    static std::vector<std::string> paths;
    static std::vector<ImageInfo> info;
    if (!tool_header("Header and time", "tool_header")) return;
    std::vector<std::string> images;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        // The list is copied under the lock and then used without it.
        images = g_app.images;
    }
    const int count = engine_image_count(g_app.session);
    if (images != paths || static_cast<int>(info.size()) != count) {
        paths = images;
        // Every cached line and header is dropped here, so each is read again on demand.
        info.assign(static_cast<size_t>(std::max(count, 0)), ImageInfo{});
    }
    for (int i = 0; i < count; ++i) {
        ImageInfo& im = info[static_cast<size_t>(i)];
        // Each image's widgets share labels, so the index keeps their ids apart.
        ImGui::PushID(i);
        if (im.line.empty()) {
            // Falls back to the 1-based image number when there are fewer paths than images.
            const std::string name =
                i < static_cast<int>(paths.size())
                    ? std::filesystem::path(paths[static_cast<size_t>(i)]).filename().string()
                    : std::to_string(i + 1);
            im.line = name + "  ·  " + orvane::iso_time(engine_image_time(g_app.session, i));
        }
        ImGui::TextUnformatted(im.line.c_str());
        if (ImGui::TreeNode(tr("header"))) {
            if (!im.have_header) {
                const char* h = engine_image_header(g_app.session, i);
                im.header = h ? h : "";
                im.have_header = true;
            }
            ImGui::BeginChild("##text", ImVec2(0, 200), true, ImGuiWindowFlags_HorizontalScrollbar);
            FontScope font(mono(12));
            ImGui::TextUnformatted(im.header.c_str());
            ImGui::EndChild();
            ImGui::TreePop();
        }
        {
            std::lock_guard<std::recursive_mutex> g(g_app.lock);
            ImGui::SetNextItemWidth(160);
            ImGui::InputDouble(tr("correct (s)"), &v.time_correction[static_cast<size_t>(i) % 64],
                               1.0, 10.0, "%.1f");
        }
        ImGui::SameLine();
        // A successful correction clears the line, so the corrected time is read again on the next
        // frame.
        if (ImGui::SmallButton(tr("apply")) && apply_time_correction(i)) im.line.clear();
        ImGui::PopID();
    }
    // Requests that the viewer close with ReduceAgain as its exit reason.
    if (ImGui::Button(tr("Reduce again"), ImVec2(-FLT_MIN, 0)))
        request_viewer_exit(ViewerExit::ReduceAgain);
}

void save_image(const ViewerState& v) {
    if (!tool_header("Save image", "tool_save")) return;
    // Saves the frame currently shown.
    if (ImGui::Button(tr("Save FITS with WCS (current plate)"))) save_plate_fits(v.current_frame);
    trace_rect("save_fits_btn", ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
}

}  // namespace

// The tools are drawn in this order, one collapsing header each.
void ui_viewer_tools() {
    const Session& s = *g_app.session;
    ViewerState& v = g_app.viewer;
    track_and_stack(s, v);
    contrast(v);
    detection_list(s, v.current_frame);
    header_and_time(v);
    save_image(v);
}

}  // namespace orvane_app
