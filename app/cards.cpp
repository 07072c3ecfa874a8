#include "cards.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace orvane_app {

namespace {

const ImVec2 kCardPadding(14, 12);

// Content height of each card on the previous frame, by its ID.
std::unordered_map<ImGuiID, float>& card_heights() {
    static std::unordered_map<ImGuiID, float> heights;
    return heights;
}
// The open cards, innermost last; a card scrolled wholly out of sight submits nothing (the
// library skips its items), so its measured height would be wrong and is not kept.
struct OpenCard {
    ImGuiID key;
    bool visible;
};
std::vector<OpenCard> g_open_cards;

}  // namespace

void begin_card(const char* id, ImVec4 border) {
    const ImGuiID key = ImGui::GetID(id);
    const auto it = card_heights().find(key);
    const float height = it == card_heights().end() ? 80.0f : it->second;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Panel);
    ImGui::PushStyleColor(ImGuiCol_Border, border);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kCardPadding);
    const bool visible = ImGui::BeginChild(
        id, ImVec2(0, height), true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleColor(2);  // the card's own colours; its fields keep the theme's
    g_open_cards.push_back({key, visible});
}

void end_card() {
    const float height =
        ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + kCardPadding.y;
    if (!g_open_cards.empty()) {
        // Out of sight the card keeps the height it had when last seen: were it to shrink, the
        // sheet's content would shrink with it and its scrolling jump.
        if (g_open_cards.back().visible)
            card_heights()[g_open_cards.back().key] = std::max(height, 2 * kCardPadding.y);
        g_open_cards.pop_back();
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

void label_value_row(const char* label, const std::string& value, ImVec4 value_color) {
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + 3);  // the small label sits on the value's baseline
    small_label(label, InkDim);
    ImGui::SameLine();
    FontScope f(mono(13.5f));
    const float w = ImGui::CalcTextSize(value.c_str()).x;
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SetCursorPos(ImVec2(std::max(ImGui::GetCursorPosX(), right - w), y));
    text_colored(value_color, value);
}

}  // namespace orvane_app
