// The shared look: palette, theme, fonts, window icon, star field and the
// drawing helpers every screen uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imgui.h"

struct SDL_Window;

namespace orvane_app {

// Palette (straight alpha).
inline const ImVec4 Night{0.027f, 0.031f, 0.039f, 1.0f};
inline const ImVec4 Panel{0.055f, 0.063f, 0.075f, 1.0f};
inline const ImVec4 Ink{0.93f, 0.91f, 0.86f, 1.0f};
inline const ImVec4 InkDim{0.93f, 0.91f, 0.86f, 0.55f};
inline const ImVec4 InkFaint{0.93f, 0.91f, 0.86f, 0.32f};
inline const ImVec4 Amber{1.0f, 0.71f, 0.28f, 1.0f};
inline const ImVec4 Coral{1.0f, 0.36f, 0.31f, 1.0f};
inline const ImVec4 Sky{0.5f, 0.83f, 1.0f, 1.0f};
inline const ImVec4 Leaf{0.61f, 0.90f, 0.39f, 1.0f};

// A palette colour with another alpha.
inline ImVec4 with_alpha(ImVec4 c, float a) { return ImVec4(c.x, c.y, c.z, a); }
inline ImU32 col32(ImVec4 c) { return ImGui::ColorConvertFloat4ToU32(c); }
inline ImU32 white(float a) { return col32(ImVec4(1, 1, 1, a)); }

// ------------------------------------------------------- window-free parts

// Letter-spaced capitals of a UTF-8 text ("Observing log" -> "O B S E R V I N G   L O G").
std::string spaced_caps(const std::string& text);

// The 64 x 64 RGBA window icon, row after row.
std::vector<uint8_t> icon_pixels();

// One star of the star field, relative to the rectangle's origin.
struct Star {
    float x, y, radius, alpha;  // alpha in [0, 1]
};
std::vector<Star> star_field_stars(float w, float h, uint64_t seed);

// ---------------------------------------------------------- UI set-up

void set_window_icon(SDL_Window* window);
// Loads mono.ttf and serif.ttf from assets_dir() + "fonts/" at every size the
// screens use (falling back to the built-in font), and builds the atlas.
void load_fonts();
void apply_theme();

// The baked font nearest to the requested pixel size.
ImFont* mono(float size);
ImFont* serif(float size);

// Pushes a font for the lifetime of the scope.
struct FontScope {
    explicit FontScope(ImFont* f) { ImGui::PushFont(f); }
    ~FontScope() { ImGui::PopFont(); }
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;
};

// ------------------------------------------------------- drawing helpers

void title_text(const char* text, float size);
// Width 0 = the full available width.
bool primary_button(const char* label, float width = 0.0f);
bool secondary_button(const char* label, float width = 0.0f);
void small_label(const char* text, ImVec4 color = InkDim);
// A selectable row of the full width showing text as it is (a "##" in a
// file or profile name is not taken for an identity); true when clicked.
bool text_row(const char* id, const std::string& text, bool selected, int flags = 0);
// One text in a colour, wrapped `wrap` pixels right of the cursor when wrap > 0.
void text_colored(ImVec4 color, const std::string& text, float wrap = 0.0f);
// Four L-shaped strokes around centre c: half-size h, stroke w, arms f * h.
void corner_marks(ImDrawList* dl, ImVec2 c, float h, float w, float f, ImU32 color);
void star_field(ImDrawList* dl, ImVec2 origin, ImVec2 size, uint64_t seed);

// Where a control is, in window pixels, written to the trace file (when
// ORVANE_TRACE names one, and only when it moved) so that tests can click it.
void trace_rect(const std::string& name, ImVec2 p, ImVec2 size);
// The same for the item drawn last.
void trace_item(const std::string& name);

}  // namespace orvane_app
