// Theme, fonts, window icon and drawing helpers.
#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app_state.h"
#include "i18n.h"
#include "look.h"
#include "session/json_text.h"

namespace orvane_app {

namespace {

// Every size the screens draw with; requests snap to the nearest of these.
const float kMonoSizes[] = {10, 11, 12, 12.5f, 13, 13.5f, 14, 14.5f, 15, 16};
const float kSerifSizes[] = {20, 22, 24, 26, 28, 34, 50};

// Fonts baked by load_fonts, keyed by pixel size. The pointers belong to the ImGui font atlas, so
// both maps are cleared whenever the atlas is cleared.
std::map<float, ImFont*> g_mono;
std::map<float, ImFont*> g_serif;

// Glyph ranges must outlive the atlas build.
ImVector<ImWchar> g_ranges;
// A zero-terminated ImGui range that holds the single code point 0x2715.
const ImWchar kCrossRange[] = {0x2715, 0x2715, 0};

// Probes the file by opening it for reading. A missing face then takes the built-in font path
// instead of being handed to ImGui.
bool file_exists(const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    return false;
}

// Linear scan for the smallest distance. The map iterates in ascending order and only a strictly
// smaller distance replaces the best, so ties go to the smaller size: 12.25 picks 12 rather than
// 12.5. With an empty map, the font currently pushed in ImGui is returned.
ImFont* nearest(const std::map<float, ImFont*>& fonts, float size) {
    ImFont* best = nullptr;
    float best_d = 1e9f;
    for (const auto& [s, f] : fonts) {
        float d = std::fabs(s - size);
        if (d < best_d) {
            best_d = d;
            best = f;
        }
    }
    return best ? best : ImGui::GetFont();
}

}  // namespace

ImFont* mono(float size) { return nearest(g_mono, size); }
// Falls back to mono when no serif face was loaded, or when serif loading was abandoned.
ImFont* serif(float size) { return g_serif.empty() ? mono(size) : nearest(g_serif, size); }

// Rebuilds the whole atlas, and needs a live ImGui context. Every ImFont pointer from an earlier
// call becomes invalid. The glyph set is limited to the default ranges plus every character of the
// translations, the settings schema and the listed symbols, so only those glyphs are baked.
void load_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    // Clearing the atlas frees its fonts, so the maps that point into it are emptied at the same
    // time.
    io.Fonts->Clear();
    g_mono.clear();
    g_serif.clear();

    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(io.Fonts->GetGlyphRangesDefault());
    for (const auto& [en, pt] : translation_table()) {
        builder.AddText(en);
        builder.AddText(pt);
    }
    builder.AddText(engine_settings_schema());  // labels, hints and options of the settings
    builder.AddText("○◐●✕↗↑▸⌘×µ↺·—…″′°±→←↓▾▴Σ\xEF\xBF\xBD");  // and U+FFFD for bad names
    // Cleared first so that a second call does not append to the ranges of the first.
    g_ranges.clear();
    builder.BuildRanges(&g_ranges);

    std::string fonts = assets_dir() + "fonts/";
    std::string mono_path = fonts + "mono.ttf";
    std::string serif_path = fonts + "serif.ttf";
    std::string sans_path = fonts + "sans.ttf";
    bool have_mono = file_exists(mono_path);
    bool have_serif = file_exists(serif_path);
    bool have_sans = file_exists(sans_path);

    // The default font (first added) is mono at 15.
    auto add_mono = [&](float size) {
        // Each size gets an entry in g_mono: a size whose file is missing or fails to load falls
        // back to the built-in font at that pixel size.
        ImFontConfig cfg;
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        ImFont* f = nullptr;
        if (have_mono)
            f = io.Fonts->AddFontFromFileTTF(mono_path.c_str(), size, &cfg, g_ranges.Data);
        if (!f) {
            ImFontConfig d;
            d.SizePixels = size;
            f = io.Fonts->AddFontDefault(&d);
        }
        g_mono[size] = f;
    };
    // The first font added becomes the atlas default, so 15 is added before the loop. The loop
    // then skips 15 so that it is not baked twice.
    add_mono(15);
    for (float s : kMonoSizes)
        if (s != 15) add_mono(s);
    if (have_serif) {
        for (float s : {22.0f, 20.0f, 24.0f, 26.0f, 28.0f, 34.0f, 50.0f}) {
            ImFontConfig cfg;
            cfg.OversampleH = 2;
            cfg.OversampleV = 1;
            ImFont* f = io.Fonts->AddFontFromFileTTF(serif_path.c_str(), s, &cfg, g_ranges.Data);
            // One failed size drops every serif size already added. serif() then falls back to
            // mono at all sizes, and the fonts already added stay in the atlas unused.
            if (!f) {
                g_serif.clear();
                break;
            }
            // In ImGui, merge mode adds glyphs to the font added just before, so this must
            // directly follow the serif font of the same size. A failure here is ignored, and the
            // serif font is kept without that glyph.
            if (have_sans) {  // the serif face has no "✕": take it from the sans face
                ImFontConfig merge;
                merge.MergeMode = true;
                merge.OversampleH = 2;
                merge.OversampleV = 1;
                io.Fonts->AddFontFromFileTTF(sans_path.c_str(), s, &merge, kCrossRange);
            }
            g_serif[s] = f;
        }
    }
    (void)kSerifSizes;
    io.Fonts->TexDesiredWidth = 1024;
    // Bakes the atlas immediately, so the fonts are complete before any frame draws with them.
    io.Fonts->Build();
}

// Overwrites the spacing and rounding fields and the listed colours of the current ImGui style.
// Colours not listed keep whatever the style already held. Borders, scrollbar grabs, separators
// and table borders all share one faint white line.
void apply_theme() {
    ImGuiStyle& st = ImGui::GetStyle();
    st.WindowPadding = ImVec2(22, 18);
    st.WindowRounding = 0;
    st.WindowBorderSize = 0;
    st.ChildRounding = 8;
    st.ChildBorderSize = 1;
    st.PopupRounding = 8;
    st.FramePadding = ImVec2(10, 7);
    st.FrameRounding = 6;
    st.FrameBorderSize = 1;
    st.ItemSpacing = ImVec2(10, 9);
    st.ScrollbarSize = 10;
    st.ScrollbarRounding = 6;
    st.GrabRounding = 4;

    ImVec4* c = st.Colors;
    const ImVec4 line(1, 1, 1, 0.09f);
    c[ImGuiCol_Text] = Ink;
    c[ImGuiCol_TextDisabled] = InkFaint;
    c[ImGuiCol_WindowBg] = Night;
    c[ImGuiCol_TitleBg] = Night;
    c[ImGuiCol_TitleBgCollapsed] = Night;
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = Panel;
    c[ImGuiCol_FrameBg] = Panel;
    c[ImGuiCol_TitleBgActive] = Panel;
    c[ImGuiCol_Button] = Panel;
    c[ImGuiCol_TableHeaderBg] = Panel;
    c[ImGuiCol_Border] = line;
    c[ImGuiCol_ScrollbarGrab] = line;
    c[ImGuiCol_Separator] = line;
    c[ImGuiCol_TableBorderStrong] = line;
    c[ImGuiCol_TableBorderLight] = line;
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.09f, 0.10f, 0.12f, 1);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.11f, 0.12f, 0.14f, 1);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.10f, 0.11f, 0.13f, 1);
    c[ImGuiCol_CheckMark] = Amber;
    c[ImGuiCol_SliderGrab] = Amber;
    c[ImGuiCol_SliderGrabActive] = Amber;
    c[ImGuiCol_PlotHistogram] = Amber;
    c[ImGuiCol_ButtonActive] = with_alpha(Amber, 0.16f);
    c[ImGuiCol_Header] = with_alpha(Amber, 0.16f);
    c[ImGuiCol_TextSelectedBg] = with_alpha(Amber, 0.16f);
    c[ImGuiCol_HeaderHovered] = with_alpha(Amber, 0.22f);
    c[ImGuiCol_HeaderActive] = with_alpha(Amber, 0.30f);
    c[ImGuiCol_TableRowBgAlt] = ImVec4(1, 1, 1, 0.025f);
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.6f);
}

void set_window_icon(SDL_Window* window) {
    if (!window) return;
    // Built once and kept static, because the surface below reads the pixels in place rather than
    // owning them. The pitch of 64 * 4 bytes per row matches the row-major RGBA layout of
    // icon_pixels.
    static std::vector<uint8_t> px = icon_pixels();
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(px.data(), 64, 64, 32, 64 * 4,
                                                        SDL_PIXELFORMAT_RGBA32);
    if (!s) return;
    SDL_SetWindowIcon(window, s);
    SDL_FreeSurface(s);
}

void title_text(const char* text, float size) {
    FontScope f(serif(size));
    ImGui::TextUnformatted(text);
}

namespace {

// A width of zero or less takes the whole width still available in the current region.
ImVec2 button_size(float width, float height) {
    return ImVec2(width > 0 ? width : ImGui::GetContentRegionAvail().x, height);
}

}  // namespace

// Pushes four colours and pops exactly four, so the style stack is balanced even when the button
// is clicked.
bool primary_button(const char* label, float width) {
    FontScope f(mono(14));
    ImGui::PushStyleColor(ImGuiCol_Button, Amber);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(1.0f, 0.77f, 0.40f, 1));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.90f, 0.62f, 0.22f, 1));
    ImGui::PushStyleColor(ImGuiCol_Text, Night);
    bool clicked = ImGui::Button(label, button_size(width, 44));
    ImGui::PopStyleColor(4);
    return clicked;
}

bool secondary_button(const char* label, float width) {
    FontScope f(mono(13));
    return ImGui::Button(label, button_size(width, 38));
}

void small_label(const char* text, ImVec4 color) {
    FontScope f(mono(11));
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    // A null text is drawn as an empty label.
    ImGui::TextUnformatted(spaced_caps(text ? text : "").c_str());
    ImGui::PopStyleColor();
}

void text_colored(ImVec4 color, const std::string& text, float wrap) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    // The wrap position is measured from the cursor's current x inside the window, not from the
    // window's left edge.
    if (wrap > 0) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::TextUnformatted(text.c_str());
    if (wrap > 0) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// The Selectable carries only the id and is one text line high. The text is then drawn over it
// through the draw list at the saved position, so the text itself is never parsed as a label.
bool text_row(const char* id, const std::string& text, bool selected, int flags) {
    ImVec2 pos = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::Selectable(id, selected, flags, ImVec2(0, ImGui::GetTextLineHeight()));
    ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
    return clicked;
}

void trace_rect(const std::string& name, ImVec2 p, ImVec2 size) {
    // The environment is read only on the first call. Any non-empty value turns tracing on for the
    // rest of the run.
    static const bool tracing = [] {
        const char* t = std::getenv("ORVANE_TRACE");
        return t && *t;
    }();
    if (!tracing) return;
    static std::map<std::string, std::string> last;
    ImVec2 o = ImGui::GetMainViewport()->Pos;
    char buf[96];
    // Coordinates are made relative to the main viewport and truncated to int. With p (130.7,
    // 250), origin (100, 200) and size (80.6, 24), this gives ,"x":30,"y":50,"w":80,"h":24}.
    std::snprintf(buf, sizeof buf, ",\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d}",
                  static_cast<int>(p.x - o.x), static_cast<int>(p.y - o.y), static_cast<int>(size.x),
                  static_cast<int>(size.y));
    // One remembered line per name, so a control is written again only when its rectangle changes.
    std::string& prev = last[name];
    if (prev != buf) {
        prev = buf;
        trace_line("{\"widget\":\"" + orvane::json_escape(name) + "\"" + buf);
    }
}

void trace_item(const std::string& name) {
    // Uses the rectangle of the item submitted last, so it must be called straight after that
    // item.
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    trace_rect(name, a, ImVec2(b.x - a.x, b.y - a.y));
}

// Each of the four corners (c.x ± h, c.y ± h) gets two strokes pointing back toward the centre,
// one along x and one along y, each f * h long. For example, h 10 and f 0.3 give 3-pixel arms.
void corner_marks(ImDrawList* dl, ImVec2 c, float h, float w, float f, ImU32 color) {
    float arm = f * h;
    for (int sx : {-1, 1}) {
        for (int sy : {-1, 1}) {
            ImVec2 corner(c.x + sx * h, c.y + sy * h);
            dl->AddLine(corner, ImVec2(corner.x - sx * arm, corner.y), color, w);
            dl->AddLine(corner, ImVec2(corner.x, corner.y - sy * arm), color, w);
        }
    }
}

// Draws a faint grid of 9 vertical and 13 horizontal quadratic curves, then the stars. Vertical
// curves lean outward in proportion to their distance e from the centre: the left edge (e = -w/2)
// ends 0.06 w further left at the bottom. Horizontal curves rise 18 pixels toward the middle. The
// same seed and size give the same stars every frame.
void star_field(ImDrawList* dl, ImVec2 o, ImVec2 size, uint64_t seed) {
    const float w = size.x, h = size.y;
    const ImU32 line = IM_COL32(255, 255, 255, 9);
    for (int k = 0; k <= 8; ++k) {
        float x = o.x + k * w / 8;
        float e = x - o.x - w / 2;
        dl->AddBezierQuadratic(ImVec2(x, o.y), ImVec2(x + 0.03f * e, o.y + h / 2),
                               ImVec2(x + 0.12f * e, o.y + h), line, 0.6f);
    }
    for (int k = 0; k <= 12; ++k) {
        float y = o.y + k * h / 12;
        dl->AddBezierQuadratic(ImVec2(o.x, y), ImVec2(o.x + w / 2, y - 18), ImVec2(o.x + w, y),
                               line, 0.6f);
    }
    for (const Star& s : star_field_stars(w, h, seed))
        dl->AddCircleFilled(ImVec2(o.x + s.x, o.y + s.y), s.radius, white(s.alpha), 12);
}

}  // namespace orvane_app
