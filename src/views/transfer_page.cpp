/*
 * Lays out the transfer page: a drop zone whose button queues a request to pick a file, then a
 * card with one row per transfer. Zone and rows work alike: a Dummy reserves the space in the
 * layout, then the contents are painted at fixed offsets through the draw list, which does not
 * move the cursor. Progress and state are read from UiState, so nothing here changes a transfer.
 */
#include "views/transfer_page.h"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "base/ui_thread.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Dashes 5 points long every 9 points along one edge from `a` to `b` (horizontal or vertical).
void dashed_edge(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 colour) {
  // Expects `a` to be the left or upper end; a negative length draws nothing.
  const bool horizontal = a.y == b.y;
  const float length = horizontal ? b.x - a.x : b.y - a.y;
  for (float s = 0; s < length; s += 9) {
    // Cuts the last dash at the edge's end: a length of 20 gives 0–5, 9–14 and 18–20.
    const float e = std::min(length, s + 5);
    if (horizontal) {
      dl->AddLine(ImVec2(a.x + s, a.y), ImVec2(a.x + e, a.y), colour, 1);
    } else {
      dl->AddLine(ImVec2(a.x, a.y + s), ImVec2(a.x, a.y + e), colour, 1);
    }
  }
}

// The drop zone; returns the click of "选择文件". The window system reports no drag over the
// window, so the zone keeps its normal look (dropped files still arrive).
bool drop_zone(const Palette& p, bool picking) {
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(w, 150));
  // Remembers where the layout continues below the zone. Placing the button moves the cursor back
  // inside, so it is restored before returning.
  ImVec2 after = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 end(pos.x + w, pos.y + 150);
  dl->AddRectFilled(pos, end, p.card);
  const float l = pos.x + 0.5f;
  const float t = pos.y + 0.5f;
  const float r = end.x - 0.5f;
  const float b = end.y - 0.5f;
  dashed_edge(dl, ImVec2(l, t), ImVec2(r, t), p.border_strong);
  dashed_edge(dl, ImVec2(l, b), ImVec2(r, b), p.border_strong);
  dashed_edge(dl, ImVec2(l, t), ImVec2(l, b), p.border_strong);
  dashed_edge(dl, ImVec2(r, t), ImVec2(r, b), p.border_strong);
  float cx = pos.x + w / 2;
  paint_icon(dl, ImRect(cx - 13, pos.y + 34 - 13, cx + 13, pos.y + 34 + 13), 25, p.text_tertiary, 1.5f);
  paint_text(dl, cx, pos.y + 72, kAlignCentre, "把文件拖到这里", 13, p.text);
  paint_text(dl, cx, pos.y + 92, kAlignCentre, "文件将发送到当前连接的设备", 11.5f, p.text_tertiary);
  // Offsets of half the button's 84 by 26 size centre it on `cx`, 116 points below the zone's top.
  ImGui::SetCursorScreenPos(ImVec2(cx - 42, pos.y + 116 - 13));
  // One dialog at a time: the button waits while one is up.
  bool clicked = chip_button(p, "选择文件", true, 84, 26, !picking);
  ImGui::SetCursorScreenPos(after);
  return clicked;
}

// Paints one row of 58 points: name and badge centred at 16, progress text at 36, bar from 48 to
// 51. A change to one offset has to fit the others and the reserved height.
void transfer_row(const Palette& p, const TransferRow& row, size_t index) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(w, 58));
  ImRect tile(pos.x + 2, pos.y + 12, pos.x + 30, pos.y + 40);
  dl->AddRectFilled(tile.Min, tile.Max, p.surface, 7);
  ImVec2 c = tile.GetCenter();
  paint_icon(dl, ImRect(c.x - 7.5f, c.y - 7.5f, c.x + 7.5f, c.y + 7.5f), 3, p.text_tertiary, 1.5f);
  const float tx = tile.Max.x + 10;
  // The badge, then the file name (outside text) clipped before it.
  ImU32 fg = p.accent_text;
  ImU32 bg = p.accent_bg;
  std::string_view state = "传输中";
  // Failure is tested first, so a row marked both failed and finished shows as failed.
  if (row.failed) {
    state = "传输失败";
    fg = p.danger;
    bg = p.danger_bg;
  } else if (row.finished) {
    state = "已完成";
    fg = p.success;
    bg = p.success_bg;
  }
  // Drawn before the name because its measured left edge limits how far the name may run.
  ImRect badge = text_badge(dl, pos.x + w - 52, pos.y + 16, kAlignLeftCentre, state, fg, bg);
  // Ends the name 6 points before the badge or its anchor, whichever is further left. With the row
  // at x 0, 400 wide, and the badge starting at 348, that is 342. The outer max keeps the
  // rectangle from turning inside out in a narrow row.
  dl->PushClipRect(ImVec2(tx, pos.y), ImVec2(std::max(tx, std::min(pos.x + w - 52, badge.Min.x) - 6), pos.y + 58), true);
  paint_text(dl, tx, pos.y + 16, kAlignLeftCentre, row.name, 13, p.text);
  dl->PopClipRect();
  paint_text(dl, tx, pos.y + 36, kAlignLeftCentre, row.progress_text, 11.5f, p.text_tertiary);
  const float bar_right = std::max(tx, pos.x + w - 40);
  ImRect track(tx, pos.y + 48, bar_right, pos.y + 51);
  dl->AddRectFilled(track.Min, track.Max, p.surface, 1.5f);
  const float fill = progress_fill_width(row.fraction, track.GetWidth());
  if (fill > 0) dl->AddRectFilled(track.Min, ImVec2(track.Min.x + fill, track.Max.y), p.accent, 1.5f);
  // Recorded even when the fill is zero wide, so a transfer at 0 still has its item.
  note_item("transfer-bar:" + std::to_string(index), ImRect(track.Min, ImVec2(track.Min.x + fill, track.Max.y)));
}

}  // namespace

// For a bar of 200, a fraction of 0.5 gives 100, while 0.01 gives 2 and is raised to 3 so that a
// started transfer is visible.
float progress_fill_width(float fraction, float bar_width) {
  const float f = std::clamp(fraction, 0.0f, 1.0f);
  // Written as a negated comparison so that a NaN would also end up as zero.
  if (!(f > 0.0f)) return 0.0f;
  return std::max(f * bar_width, 3.0f);
}

void file_transfer_page(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  page_header(p.text, p.text_secondary, "文件传输", "将文件拖入已连接的会话进行传输");
  ImGui::Dummy(ImVec2(1, 2));
  if (drop_zone(p, ui.services.file_send.picking)) emit(vs, action::PickSendFile{});
  ImGui::Dummy(ImVec2(1, 10));
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(pos.x + 2, pos.y));
  sized_text("传输记录", 11.5f, p.text_tertiary);
  ImGui::Dummy(ImVec2(1, 4));
  card_begin("transfers", 14, 10);
  if (ui.transfer_rows.empty()) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + 4, at.y));
    sized_text_wrapped("还没有传输记录。拖一个文件进来试试。", 11.5f, p.text_tertiary);
  } else {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Removes the vertical gap between rows, so each separator lies exactly where two rows meet.
    // Horizontal spacing is kept.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    for (size_t i = 0; i < ui.transfer_rows.size(); ++i) {
      ImVec2 row = ImGui::GetCursorScreenPos();
      // The line belongs to the top of a row, so there is none above the first or below the last.
      if (i > 0) {
        dl->AddLine(row, ImVec2(row.x + std::max(1.0f, ImGui::GetContentRegionAvail().x), row.y), p.border, 1);
      }
      // Scopes widget IDs by position in the list, so an ID does not follow a transfer that moves.
      ImGui::PushID(static_cast<int>(i));
      transfer_row(p, ui.transfer_rows[i], i);
      ImGui::PopID();
    }
    ImGui::PopStyleVar();
  }
  card_end(p);
}

}  // namespace jx
