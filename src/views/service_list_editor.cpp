/*
 * Edits the ordered list of services: switching them on, opening their panels, reordering by drag,
 * adding and removing nodes, and choosing how they are dialled. All of this works on
 * `vs.service_list`, and saving it is a separate action. A frame first moves the dragged entry,
 * then draws the rows while collecting their rectangles and noting removals by index. Those notes
 * are acted on after the loop, so the entries do not shift while they are being drawn. The
 * recorded rectangles are what the next frames use to turn the pointer's height into a position in
 * the list.
 */
#include "views/service_list_editor.h"

#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/ui_thread.h"
#include "proto/node_profile.h"
#include "views/service_rows.h"
#include "views/theme.h"
#include "views/view_state.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Changes only A to Z and leaves other bytes alone, so multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Moves the dragged entry to where the pointer puts it; the list changes live.
void follow_drag(ServiceListState& list) {
  const ImVec2 pointer = ImGui::GetIO().MousePos;
  // ImGui reports an invalid position when there is no mouse; the list then keeps its order.
  if (!list.drag || !ImGui::IsMousePosValid(&pointer)) return;
  const size_t target = drag_target_index(*list.drag, pointer.y);
  // Looked up by key because the entry's index changes as the drag moves it.
  auto it = std::find_if(list.entries.begin(), list.entries.end(),
                         [&](const ServiceListEntry& e) { return e.key == list.drag->key; });
  if (it == list.entries.end()) return;
  const size_t index = static_cast<size_t>(it - list.entries.begin());
  if (index == target || target >= list.entries.size()) return;
  ServiceListEntry moved = std::move(*it);
  // `target` is the index in the finished list, so inserting after the erase needs no correction:
  // moving A to 2 in [A, B, C] leaves [B, C], and the insert at 2 gives [B, C, A].
  list.entries.erase(it);
  list.entries.insert(list.entries.begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
}

// The handle "☰": senses dragging only. True when a drag starts on it this frame.
bool drag_handle(const std::string& key) {
  const ImVec2 size = ImGui::CalcTextSize("☰");
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("handle", ImVec2(size.x + 4, ImGui::GetFrameHeight()));
  note_last_item("drag-" + key);
  const bool hovered = ImGui::IsItemHovered();
  const bool started = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f);
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("拖动排序");
  }
  // The button itself is invisible; the sign is painted over it, 2 from the left and centred in
  // the frame height.
  ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + 2, pos.y + (ImGui::GetFrameHeight() - size.y) * 0.5f),
                                      ImGui::GetColorU32(ImGuiCol_Text), "☰");
  return started;
}

}  // namespace

void add_service_node(ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  ServiceListState& list = vs.service_list;
  std::optional<std::string> normalised = normalize_server_addr(list.new_address);
  // The typed text stays in the field after a failure, so it can be corrected.
  if (!normalised) {
    emit_toast(vs, kServiceAddressInvalid);
    return;
  }
  // Lower-casing makes the same address typed in another case match the entry already listed. That
  // entry is switched on where it stands; only an unknown address is added, at the end.
  const std::string key = ascii_lower(*normalised);
  auto it = std::find_if(list.entries.begin(), list.entries.end(), [&](const ServiceListEntry& e) { return e.key == key; });
  if (it != list.entries.end()) {
    it->enabled = true;
  } else {
    list.entries.push_back(ServiceListEntry{key, true, false});
  }
  list.new_address.clear();
}

// Compares the dragged row's moved centre with the recorded centres of the others. With centres
// 10, 30, 50, row 0 pressed at 10 and the pointer at 35, the centre is 35: it has passed 30 but
// not 50, so the result is 1. Upwards, the first row whose centre is reached wins; downwards, the
// last one. An index without a rectangle is returned unchanged.
size_t drag_target_index(const ServiceDrag& drag, float pointer_y) {
  if (drag.from_index >= drag.row_rects.size()) return drag.from_index;
  auto centre_y = [](const Rect<float>& r) { return r.y + r.height * 0.5f; };
  const float centre = centre_y(drag.row_rects[drag.from_index]) + (pointer_y - drag.press_y);
  size_t target = drag.from_index;
  for (size_t i = 0; i < drag.row_rects.size(); ++i) {
    const float row_centre = centre_y(drag.row_rects[i]);
    if (i < drag.from_index && centre <= row_centre) return i;
    if (i > drag.from_index && row_centre <= centre) target = i;
  }
  return target;
}

void service_list_editor(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  ServiceListState& list = vs.service_list;
  const Palette& p = palette(vs.dark_theme);
  ImGui::PushID("service-list");
  sized_text_wrapped("勾选启用的服务，拖动左侧手柄调整顺序。", 11.5f, p.text_tertiary);
  // Checked before `follow_drag`, so the frame that sees the button released moves nothing more.
  // The order reached so far stays, as the list was changed live.
  if (list.drag && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) list.drag.reset();
  follow_drag(list);

  std::optional<size_t> removed;
  std::optional<size_t> drag_started;
  std::vector<Rect<float>> rects;
  std::optional<ImRect> dragged_rect;
  for (size_t i = 0; i < list.entries.size(); ++i) {
    ServiceListEntry& entry = list.entries[i];
    const std::string key = entry.key;  // the body may change the list's texts, never its rows
    ImGui::PushID(key.c_str());
    ImGui::BeginGroup();
    if (drag_handle(key)) drag_started = i;
    ImGui::SameLine(0, 8);
    {
      // The switch sits on the row's middle line.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // Centres the 22 high switch: with a frame height of 30 it is moved down by 4.
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + (ImGui::GetFrameHeight() - 22) * 0.5f));
      toggle_switch(p, ("enabled-" + key).c_str(), &entry.enabled);
    }
    ImGui::SameLine(0, 10);
    {
      // The service's name opens and closes its panel.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const std::string header = std::string(entry.open ? "▾" : "▸") + "  " + key;
      const float width = text_size(header, 13).x + 16;
      bool hovered = false;
      // The arrow was chosen before the click, so it turns in the next frame, while the body below
      // already follows the new state.
      if (invisible_target("##row", ImVec2(width, ImGui::GetFrameHeight()), &hovered)) entry.open = !entry.open;
      note_last_item("row-" + key);
      ImDrawList* painter = ImGui::GetWindowDrawList();
      if (hovered) painter->AddRectFilled(at, ImVec2(at.x + width, at.y + ImGui::GetFrameHeight()), p.hover, 6);
      paint_text(painter, at.x + 8, at.y + ImGui::GetFrameHeight() * 0.5f, kAlignLeftCentre, header, 13,
                 entry.enabled ? p.text : p.text_tertiary);
    }
    if (entry.open) {
      ImGui::Indent(24);
      ImGui::PushID("body");
      third_party_service_panel(entry.enabled, key, ui, vs);
      ImGui::PopID();
      // Built-in services can be switched off but get no remove button.
      if (!is_builtin_service_name(key)) {
        if (text_chip(p, "移除节点")) removed = i;
        note_last_item("移除节点 " + key);
      }
      ImGui::Unindent(24);
    }
    // Closing the group makes the whole row one item, so the rectangle read next covers the
    // handle, the switch, the name and an open body.
    ImGui::EndGroup();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // One rectangle per entry in list order, so an index means the same row in both vectors.
    rects.push_back(Rect<float>{min.x, min.y, max.x - min.x, max.y - min.y});
    if (list.drag && list.drag->key == key) dragged_rect = ImRect(min, max);
    ImGui::PopID();
  }
  if (removed && *removed < list.entries.size()) {
    list.entries.erase(list.entries.begin() + static_cast<std::ptrdiff_t>(*removed));
    request_repaint(vs, 0);  // the rows were drawn before the removal
  }
  const ImVec2 press = ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left];
  if (drag_started && !removed && ImGui::IsMousePosValid(&press)) {
    list.drag = ServiceDrag{list.entries[*drag_started].key, rects, *drag_started, press.y};
    request_repaint(vs, 0);
  }
  // The dragged row follows the pointer on the foreground layer.
  if (list.drag && dragged_rect) {
    const ImVec2 pointer = ImGui::GetIO().MousePos;
    // `dragged_rect->Min.y` cancels out in `min`: the box's top is the recorded row's top plus the
    // pointer's travel since the press, wherever the row is drawn now. The box is one frame high
    // even for an opened row.
    const float shift = pointer.y - list.drag->press_y + list.drag->row_rects[list.drag->from_index].y - dragged_rect->Min.y;
    ImDrawList* layer = ImGui::GetForegroundDrawList();
    const ImVec2 min(dragged_rect->Min.x, dragged_rect->Min.y + shift);
    const ImVec2 max(dragged_rect->Max.x, dragged_rect->Min.y + shift + ImGui::GetFrameHeight());
    layer->AddRectFilled(min, max, p.accent_bg, 6);
    layer->AddText(ImVec2(min.x + 8, min.y + ImGui::GetStyle().FramePadding.y), p.text, ("☰  " + list.drag->key).c_str());
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
  }

  ImGui::Dummy(ImVec2(1, 4));
  // Leaves 100 for the button and stays within 120 and 260: 300 available gives 200, 500 gives
  // 260.
  ImGui::SetNextItemWidth(std::min(260.0f, std::max(120.0f, ImGui::GetContentRegionAvail().x - 100)));
  ImGui::InputTextWithHint("##server-addr-input", "澄岚信令地址 · 默认端口 21116", &list.new_address);
  note_last_item("server-addr-input");
  ImGui::SameLine(0, 8);
  if (text_chip(p, "添加节点")) {
    add_service_node(vs);
    request_repaint(vs, 0);  // the new row shows in the next frame
  }

  ImGui::Dummy(ImVec2(1, 4));
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    paint_text(ImGui::GetWindowDrawList(), at.x, at.y + 13, kAlignLeftCentre, "信令拨号", 13, p.text);
    ImGui::Dummy(ImVec2(text_size("信令拨号", 13).x + 10, 26));
    ImGui::SameLine(0, 0);
    // The tabs work on an index, so the flag is turned into 0 for in order and 1 for parallel, and
    // written back only when the tabs report a change.
    uint8_t mode = list.parallel ? 1 : 0;
    if (segmented_tabs(p, "dial-mode", "按顺序", "并行", &mode, 64)) list.parallel = mode == 1;
    ImGui::SameLine(0, 12);
    const std::string_view save = "保存选择与顺序";
    if (chip_button(p, save, false, text_size(save, 12.5f).x + 28, 26)) {
      // The switches, the order and the dial mode have so far changed only the view state; this
      // asks for them to be saved.
      emit(vs, action::Service{action::ServiceCommand::kSaveList, {}});
    }
  }
  ImGui::PopID();
}

}  // namespace jx
