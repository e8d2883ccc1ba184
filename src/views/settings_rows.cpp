/*
 * Draws the settings page's cards, rows and texts in immediate mode: space is claimed or measured
 * through ImGui's layout, and the page's own graphics are painted over or under it. A card opened
 * by `settings_card_begin` keeps its saved state on a static stack until `settings_card_end` pops
 * it, so the two calls must be paired within one frame. Toggle rows are built on the general row
 * frame, which hands a `RowSlot` to the caller's control. Texts painted through the helpers are
 * copied into one static log that grows until it is explicitly cleared.
 */
#include "views/settings_rows.h"

#include <imgui_internal.h>

#include <algorithm>

#include "base/ui_thread.h"

namespace jx {
namespace {

// What an open card must remember from begin to end: its draw channels, its outer box so far and
// the window limits it overrides.
struct SettingsCard {
  ImDrawListSplitter splitter;
  ImVec2 start;
  float width = 0;
  float vertical = 0;
  // Right edges of the window's work and content rectangles before the card narrowed them;
  // `settings_card_end` puts them back.
  float saved_work = 0;
  float saved_content = 0;
};

std::vector<SettingsCard>& open_cards() {
  static std::vector<SettingsCard> cards;
  return cards;
}

std::vector<std::string>& text_log() {
  static std::vector<std::string> texts;
  return texts;
}

// Greys a control drawn with its own colours (switches, chips) by veiling it in the card fill.
void veil_disabled_control(const Palette& p, ImVec2 min, ImVec2 max) {
  ImGui::GetWindowDrawList()->AddRectFilled(min, max, with_alpha(p.card, 150));
}

}  // namespace

ImU32 settings_label_colour(const Palette& p) { return p.text; }
ImU32 settings_description_colour(const Palette& p) { return p.text_tertiary; }

void settings_section_heading(ImU32 colour, std::string_view text) {
  JX_ASSERT_UI_THREAD();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(width, 20));
  settings_paint_text(ImGui::GetWindowDrawList(), pos.x + 2, pos.y + 10, kAlignLeftCentre, text, 11.5f, colour);
  ImGui::Dummy(ImVec2(1, 4));
}

void settings_separator(ImU32 colour) {
  JX_ASSERT_UI_THREAD();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(width, 1));
  // The half pixel centres the 1-px line on its pixel row instead of letting it straddle two.
  ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, pos.y + 0.5f), ImVec2(pos.x + width, pos.y + 0.5f), colour, 1);
}

bool settings_disclosure_row(const Palette& p, const char* id, std::string_view label) {
  JX_ASSERT_UI_THREAD();
  constexpr float kHeight = 30;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(id);
  // A key that was never stored reads as false. The key depends on the ImGui ID stack, so the same
  // `id` under another pushed ID has its own state.
  bool open = storage->GetBool(key, false);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  bool hovered = false;
  // The click is applied before the chevron is drawn and the state returned, so the caller can
  // draw the opened part in the very frame of the click.
  if (invisible_target(id, ImVec2(width, kHeight), &hovered)) {
    open = !open;
    storage->SetBool(key, open);
  }
  note_last_item(label);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (hovered) painter->AddRectFilled(min, ImVec2(min.x + width, min.y + kHeight), p.hover, 6);
  const float cy = min.y + kHeight / 2;
  settings_paint_text(painter, min.x + 4, cy, kAlignLeftCentre, label, 13, settings_label_colour(p));
  const float cx = min.x + width - 14;
  if (open) {
    const ImVec2 points[3] = {ImVec2(cx - 4.5f, cy - 2), ImVec2(cx, cy + 2.5f), ImVec2(cx + 4.5f, cy - 2)};
    painter->AddPolyline(points, 3, settings_description_colour(p), ImDrawFlags_None, 1.5f);
  } else {
    const ImVec2 points[3] = {ImVec2(cx - 2, cy - 4.5f), ImVec2(cx + 2.5f, cy), ImVec2(cx - 2, cy + 4.5f)};
    painter->AddPolyline(points, 3, settings_description_colour(p), ImDrawFlags_None, 1.5f);
  }
  return open;
}

void settings_card_begin(const char* id, float left, float right, float vertical) {
  JX_ASSERT_UI_THREAD();
  ImGui::PushID(id);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  open_cards().emplace_back();
  SettingsCard& card = open_cards().back();
  // Content goes to channel 1 while channel 0 stays empty: the card's height is known only after
  // its content, yet the background has to lie under it.
  card.splitter.Split(ImGui::GetWindowDrawList(), 2);
  card.splitter.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
  card.start = ImGui::GetCursorScreenPos();
  card.width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  card.vertical = vertical;
  card.saved_work = window->WorkRect.Max.x;
  card.saved_content = window->ContentRegionRect.Max.x;
  ImGui::SetCursorScreenPos(ImVec2(card.start.x + left, card.start.y + vertical));
  ImGui::BeginGroup();
  // The content column ends `right` px before the card's right edge.
  window->WorkRect.Max.x = card.start.x + card.width - right;
  // Both rectangles are narrowed, as ImGui takes available widths from them. With the card at x
  // 100, width 500 and `right` 12, the content ends at x 588.
  window->ContentRegionRect.Max.x = window->WorkRect.Max.x;
  ImGui::PushItemWidth(-1);
  // The wrap position is relative to the window, hence the subtraction of its screen position.
  ImGui::PushTextWrapPos(window->WorkRect.Max.x - window->Pos.x);
}

void settings_card_end(const Palette& p) {
  JX_ASSERT_UI_THREAD();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  SettingsCard& card = open_cards().back();
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  // Closing the group turns the content into one item, whose rectangle gives the bottom edge read
  // below; no other item may be submitted in between.
  ImGui::EndGroup();
  window->WorkRect.Max.x = card.saved_work;
  window->ContentRegionRect.Max.x = card.saved_content;
  const ImVec2 content_end = ImGui::GetItemRectMax();
  const ImVec2 min = card.start;
  // The card is at least as tall as its two margins: with `vertical` 8, empty content gives 16 px,
  // and content ending 100 px below the top gives 108.
  const ImVec2 max(min.x + card.width, std::max(content_end.y, min.y + card.vertical) + card.vertical);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  card.splitter.SetCurrentChannel(painter, 0);
  painter->AddRectFilled(ImVec2(min.x, min.y + 1), ImVec2(max.x, max.y + 1), p.shadow, 10);
  painter->AddRectFilled(min, max, p.card, 10);
  painter->AddRect(min, max, p.border, 10, 0, 1.0f);
  // Merging puts channel 0 first, so shadow, fill and border end up beneath the content.
  card.splitter.Merge(painter);
  // Destroys the object `card` refers to; the lines after this use only the copies in `min` and
  // `max`.
  open_cards().pop_back();
  // The cursor returns to the corner and one Dummy claims the whole outer box, so the next item
  // starts below the bottom margin rather than right below the content.
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
  ImGui::PopID();
}

void RowSlot::place(ImVec2 size) const {
  if (narrow_) {
    ImGui::SetCursorScreenPos(min_);
    return;
  }
  // A 38 x 22 switch in a slot 124 wide and 52 high lands 86 px from the slot's left and 15 px
  // from its top. A control larger than the slot starts at its left or top edge instead of before
  // it.
  const float x = std::max(min_.x, max_.x - size.x);
  const float y = min_.y + std::max(0.0f, (max_.y - min_.y - size.y) * 0.5f);
  ImGui::SetCursorScreenPos(ImVec2(x, y));
}

void settings_row_frame(const Palette& p, const char* id, bool enabled, std::string_view label,
                        std::string_view description, const std::function<void(const RowSlot&)>& control) {
  JX_ASSERT_UI_THREAD();
  ImGui::PushID(id);
  if (!enabled) ImGui::BeginDisabled();
  // Colours go through the style alpha so that a disabled row is greyed as a whole.
  const ImU32 label_colour = ImGui::GetColorU32(settings_label_colour(p));
  const ImU32 description_colour = ImGui::GetColorU32(settings_description_colour(p));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const std::string row_name = std::string(id) + "-row";
  if (width < kSettingsNarrowWidth) {
    ImGui::BeginGroup();
    settings_text(label, 13, label_colour);
    if (!description.empty()) {
      ImGui::Dummy(ImVec2(1, 2));
      settings_text_wrapped(description, 11.5f, description_colour);
    }
    ImGui::Dummy(ImVec2(1, 4));
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    // The slot is an empty rectangle here, since the narrow `place` uses only its start. The inner
    // group measures the control for the veil, the outer one the whole row for its noted
    // rectangle.
    control(RowSlot(start, start, true));
    ImGui::EndGroup();
    if (!enabled) veil_disabled_control(p, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::EndGroup();
    note_item(row_name, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    ImGui::Dummy(ImVec2(1, 8));
  } else {
    const float height = description.empty() ? 44 : 52;
    // The full row is claimed before anything is painted on it. The control may then move the
    // cursor, and `after` restores it, so the next row's position does not depend on the control.
    ImGui::Dummy(ImVec2(width, height));
    const ImVec2 after = ImGui::GetCursorScreenPos();
    note_item(row_name, ImRect(pos, ImVec2(pos.x + width, pos.y + height)));
    ImDrawList* painter = ImGui::GetWindowDrawList();
    settings_paint_text(painter, pos.x, pos.y + 14, kAlignLeftTop, label, 13, label_colour);
    if (!description.empty()) {
      // The description stops short of the control region.
      const float clip_right = pos.x + width - kRowControlWidth - 8;
      // In a row 600 px wide the text is cut 468 px from the left, 8 px before the control region;
      // the log still receives the whole string.
      painter->PushClipRect(ImVec2(pos.x, pos.y), ImVec2(std::max(pos.x + 1, clip_right), pos.y + height), true);
      settings_paint_text(painter, pos.x, pos.y + 32, kAlignLeftTop, description, 11.5f, description_colour);
      painter->PopClipRect();
    }
    const ImVec2 slot_min(pos.x + width - kRowControlWidth, pos.y);
    const ImVec2 slot_max(pos.x + width, pos.y + height);
    control(RowSlot(slot_min, slot_max, false));
    if (!enabled) veil_disabled_control(p, slot_min, slot_max);
    ImGui::SetCursorScreenPos(after);
  }
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopID();
}

bool settings_row(const Palette& p, const char* id, SettingsRow& row) {
  JX_ASSERT_UI_THREAD();
  // Reset first, so that a reused row does not report an earlier click. The callback runs before
  // `settings_row_frame` returns, which keeps its captured references valid and makes `changed`
  // final by the return below.
  row.changed = false;
  settings_row_frame(p, id, row.enabled, row.label, row.description, [&](const RowSlot& slot) {
    slot.place(ImVec2(38, 22));
    row.changed = toggle_switch(p, "toggle", &row.value);
    note_last_item(std::string(id) + "-toggle");
  });
  return row.changed;
}

ImRect settings_paint_text(ImDrawList* painter, float x, float y, TextAlign align, std::string_view text, float size,
                           ImU32 colour, ImFont* font) {
  JX_ASSERT_UI_THREAD();
  if (!text.empty()) text_log().emplace_back(text);
  return paint_text(painter, x, y, align, text, size, colour, font);
}

void settings_text(std::string_view text, float size, ImU32 colour, ImFont* font) {
  JX_ASSERT_UI_THREAD();
  if (!text.empty()) text_log().emplace_back(text);
  sized_text(text, size, colour, font);
}

void settings_text_wrapped(std::string_view text, float size, ImU32 colour) {
  JX_ASSERT_UI_THREAD();
  if (!text.empty()) text_log().emplace_back(text);
  sized_text_wrapped(text, size, colour);
}

// Hands out the live log, not a copy: the next logged text or a clear alters what the caller sees.
const std::vector<std::string>& settings_texts() {
  JX_ASSERT_UI_THREAD();
  return text_log();
}
void forget_settings_texts() {
  JX_ASSERT_UI_THREAD();
  text_log().clear();
}
void note_settings_text(std::string_view text) {
  JX_ASSERT_UI_THREAD();
  if (!text.empty()) text_log().emplace_back(text);
}
bool settings_text_shown(std::string_view text) {
  JX_ASSERT_UI_THREAD();
  // Compares whole strings: a logged "安全密码" is not found by asking for "安全".
  return std::find(text_log().begin(), text_log().end(), text) != text_log().end();
}

}  // namespace jx
