/*
 * Draws the list of recent connections as up to two cards and lets the user reconnect or clear it.
 * The entries are split by their time text, each card reports the row clicked in it, and the page
 * asks for the connection once both cards are drawn. Clearing takes two clicks, with the armed
 * state kept in the view state between frames. An empty list gets a placeholder instead, without
 * cards or a clear button.
 */
#include "views/recent_page.h"

#include <algorithm>
#include <optional>
#include <string>

#include <imgui.h>

#include "base/ui_thread.h"
#include "views/home_page.h"
#include "views/widgets.h"

namespace jx {
namespace {

// No clock is read: the text alone decides, so "3 小时前" or "14:05" is not today.
bool is_today(std::string_view time_text) {
  return time_text == "刚刚" || time_text == "今天" || time_text == "2 小时前";
}

// One group: the title row with its count, then a card of rows. Returns the clicked entry.
std::optional<RecentConnection> recent_group_cards(const Palette& p, const char* id, std::string_view title,
                                                   const std::vector<RecentConnection>& entries) {
  // Both groups use the same inner IDs ("rows", the row index), so this outer ID is what keeps
  // their rows apart.
  ImGui::PushID(id);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(w, 20));
  paint_text(dl, pos.x + 2, pos.y + 10, kAlignLeftCentre, title, 11.5f, p.text_tertiary);
  paint_text(dl, pos.x + w - 2, pos.y + 10, kAlignRightCentre, std::to_string(entries.size()), 11.5f, p.text_tertiary);
  ImGui::Dummy(ImVec2(1, 4));
  std::optional<RecentConnection> clicked;
  card_begin("rows", 6, 6);
  float rw = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // No vertical spacing, so the 48 high rows touch and leave no dead gap between them; the
  // horizontal spacing is kept.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  for (size_t i = 0; i < entries.size(); ++i) {
    const RecentConnection& r = entries[i];
    ImVec2 row = ImGui::GetCursorScreenPos();
    if (i > 0) dl->AddLine(ImVec2(row.x + 50, row.y), ImVec2(row.x + rw - 8, row.y), p.border, 1);
    ImGui::PushID(static_cast<int>(i));
    bool hovered = false;
    if (invisible_target("##recent-row", ImVec2(rw, 48), &hovered)) clicked = r;
    ImGui::PopID();
    note_item(std::string(id) + ":" + std::to_string(i), ImRect(row, ImVec2(row.x + rw, row.y + 48)));
    if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      // Drawn before the row's content, which would otherwise be covered by the fill.
      dl->AddRectFilled(ImVec2(row.x + 2, row.y + 2), ImVec2(row.x + rw - 2, row.y + 46), p.hover, 8);
    }
    recent_row_content(dl, p, r, row, rw, row.y + 24, cjk_font());
  }
  ImGui::PopStyleVar();
  card_end(p);
  ImGui::PopID();
  return clicked;
}

}  // namespace

RecentGroups split_recent_groups(const std::vector<RecentConnection>& entries) {
  RecentGroups groups;
  for (const RecentConnection& r : entries) (is_today(r.connected_at) ? groups.today : groups.earlier).push_back(r);
  return groups;
}

void recent_page(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  // Taken before the header moves the cursor; the clear button is placed from this corner later.
  ImVec2 top = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  page_header(p.text, p.text_secondary, "最近记录", "点任意一条即可重新连接");
  if (ui.recent_connections.empty()) {
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w, 160));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float cx = pos.x + w / 2;
    paint_icon(dl, ImRect(cx - 15, pos.y + 46 - 15, cx + 15, pos.y + 46 + 15), 1, p.text_tertiary, 1.5f);
    paint_text(dl, cx, pos.y + 84, kAlignCentre, "还没有连接记录", 13, p.text);
    paint_text(dl, cx, pos.y + 106, kAlignCentre, "连过一台设备后，这里会留下痕迹", 11.5f, p.text_tertiary);
    // Leaves before the clear button, so there is nothing to clear or arm on an empty page.
    return;
  }
  // The clear button sits at the column's top right, over the header.
  ImVec2 after_header = ImGui::GetCursorScreenPos();
  // 92 is the button's width: with a column 600 wide it starts at 508 and ends flush with the
  // right edge.
  ImGui::SetCursorScreenPos(ImVec2(top.x + w - 92, top.y + 8));
  if (chip_button(p, vs.clear_recent_armed ? "确认清空？" : "清空记录", true, 92, 26)) {
    // The first click only arms and explains, the second one clears and disarms. The label was
    // picked before the click was known, so it changes in the next frame.
    if (vs.clear_recent_armed) {
      vs.clear_recent_armed = false;
      emit(vs, action::ClearRecent{});
    } else {
      vs.clear_recent_armed = true;
      emit_toast(vs, kClearRecentHintToast);
    }
  }
  // Puts the cursor back below the header; otherwise the groups would start under the button.
  ImGui::SetCursorScreenPos(after_header);
  ImGui::Dummy(ImVec2(1, 8));
  RecentGroups groups = split_recent_groups(ui.recent_connections);
  std::optional<RecentConnection> clicked;
  if (!groups.today.empty()) {
    if (auto c = recent_group_cards(p, "今天", "今天", groups.today)) clicked = c;
  }
  ImGui::Dummy(ImVec2(1, 10));
  if (!groups.earlier.empty()) {
    if (auto c = recent_group_cards(p, "更早", "更早", groups.earlier)) clicked = c;
  }
  // Uses the copy made in the card, after both groups have been drawn.
  if (clicked) emit_connect(vs, clicked->device_id, clicked->name);
}

}  // namespace jx
