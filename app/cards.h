// The sheet's building blocks: bordered cards on the Panel background that grow with their
// content, and label/value rows.
#pragma once

#include <string>

#include "look.h"

namespace orvane_app {

// A bordered child window `id` as high as its content (measured on the last frame it was in
// sight; scrolled out of sight it keeps that height).
// Every begin_card is closed by end_card.
void begin_card(const char* id, ImVec4 border);
void end_card();

// The label as a small label on the left (InkDim), the value in mono 13.5 right-aligned.
void label_value_row(const char* label, const std::string& value, ImVec4 value_color = Ink);

}  // namespace orvane_app
