#pragma once
// The frame shared by every section of the settings page: section headings, cards with their
// own inner margins, separators and the uniform rows (label, description, one control on the
// right; a vertical stack below 460 px). Also a log of the texts the page painted in the
// current frame, for UI automation. Main thread only, inside an ImGui frame.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "views/theme.h"
#include "views/widgets.h"

namespace jx {

// Below this available width every row is drawn as a stack.
inline constexpr float kSettingsNarrowWidth = 460;
inline constexpr float kRowControlWidth = 124;

// The arguments of one toggle row.
struct SettingsRow {
  bool enabled = true;           // false draws the whole row greyed and not clickable
  std::string_view label;        // 13 px
  std::string_view description;  // 11.5 px; may be empty
  bool value = false;            // in and out
  bool changed = false;          // out: the switch was clicked in this frame
};

// Label and description colours of the rows.
ImU32 settings_label_colour(const Palette& p);
ImU32 settings_description_colour(const Palette& p);

// A 20-px strip with the heading at 11.5 px, then 4 px of space.
void settings_section_heading(ImU32 colour, std::string_view text);
// A 1-px line across the available width.
void settings_separator(ImU32 colour);

// A row that opens and closes the part drawn below it while it returns true: `label` at 13 px
// with a chevron at the right end, the hover fill of the rows. The open state lives in the
// toolkit's storage under `id` (closed at first). Noted under `label`.
bool settings_disclosure_row(const Palette& p, const char* id, std::string_view label);

// A card whose content is inset `left` / `right` px and `vertical` px top and bottom; the card
// (radius 10, shadow 1 px lower, fill, 1-px border) is painted behind the content at the end.
void settings_card_begin(const char* id, float left, float right, float vertical);
void settings_card_end(const Palette& p);

// Where a row's control goes: in the wide layout a region `kRowControlWidth` wide at the row's
// right edge, spanning the row's height; in the narrow layout the cursor below the description.
class RowSlot {
 public:
  RowSlot(ImVec2 min, ImVec2 max, bool narrow) : min_(min), max_(max), narrow_(narrow) {}
  // Puts the cursor where a control of `size` goes: right-aligned and centred vertically in the
  // wide layout, at the slot's start in the narrow one.
  void place(ImVec2 size) const;
  bool narrow() const { return narrow_; }

 private:
  ImVec2 min_;
  ImVec2 max_;
  bool narrow_;
};

// One row with any control. `id` scopes the row's widgets and names its rectangle for
// `item_rect` ("{id}-row").
void settings_row_frame(const Palette& p, const char* id, bool enabled, std::string_view label,
                        std::string_view description, const std::function<void(const RowSlot&)>& control);
// One toggle row; returns the switch's click (also in `row.changed`).
bool settings_row(const Palette& p, const char* id, SettingsRow& row);

// Paints and logs a text (placed as `paint_text` places it).
ImRect settings_paint_text(ImDrawList* painter, float x, float y, TextAlign align, std::string_view text, float size,
                           ImU32 colour, ImFont* font = nullptr);
// A layout line of text, logged (unformatted: outside texts are safe here).
void settings_text(std::string_view text, float size, ImU32 colour, ImFont* font = nullptr);
void settings_text_wrapped(std::string_view text, float size, ImU32 colour);

// The texts the settings page painted since `forget_settings_texts` (the page forgets them at
// the start of each frame).
const std::vector<std::string>& settings_texts();
void forget_settings_texts();
// Logs a text painted by some other widget.
void note_settings_text(std::string_view text);
// True when some logged text equals `text`.
bool settings_text_shown(std::string_view text);

}  // namespace jx
