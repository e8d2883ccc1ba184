#pragma once
// The two colour sets of the main window and the toolkit style that follows them. Main thread
// only (the style belongs to the current ImGui context).

#include <array>
#include <cstdint>

#include <imgui.h>

namespace jx {

// Colours by role; values are packed ImU32 (IM_COL32 order, premultiplied where the toolkit
// expects it). Index order is the role order of the colour set.
struct Palette {
  ImU32 window_bg;       // 0
  ImU32 panel_bg;        // 1
  ImU32 surface;         // 2 raised surface: tracks, chips, text fields
  ImU32 hover;           // 3
  ImU32 selected;        // 4
  ImU32 card;            // 5
  ImU32 border;          // 6
  ImU32 border_strong;   // 7
  ImU32 text;            // 8 primary text
  ImU32 text_secondary;  // 9
  ImU32 text_tertiary;   // 10 (also the muted text of the pages)
  ImU32 accent;          // 11
  ImU32 accent_pressed;  // 12
  ImU32 accent_bg;       // 13 accent background ("accent soft")
  ImU32 accent_text;     // 14
  ImU32 success;         // 15
  ImU32 success_bg;      // 16
  ImU32 warning;         // 17
  ImU32 warning_bg;      // 18
  ImU32 danger;          // 19
  ImU32 danger_bg;       // 20
  ImU32 shadow;          // 21
};

const Palette& palette(bool dark);

// Applies the colour set to the current ImGui style: the toolkit's standard dark or light
// colours, then panel fill, window fill, the faint/extreme backgrounds, borders and text. Frames
// (text fields, buttons, check boxes) are filled with the raised surface and get a 1-point
// outline in the border colour.
void apply_theme_visuals(bool dark);

// Opacity helper: the colour with its alpha replaced.
ImU32 with_alpha(ImU32 colour, uint8_t alpha);

}  // namespace jx
