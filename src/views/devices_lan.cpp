/*
 * Draws the devices page and its local-network tab: discovered device groups, an address field,
 * recent records and three shortcut tiles. The functions read the device groups from `UiState` and
 * answer input by writing `ViewState` fields or emitting actions, so folding a group or opening a
 * page is requested, not carried out here. A row click is returned by `device_group` and held by
 * `devices_lan_panel` until the whole tab is laid out, while a typed address goes through
 * `lan_address_row` and then `submit_lan_address`. Both ways end in `emit_connect`.
 */
#include "views/devices_lan.h"

#include <algorithm>
#include <optional>
#include <string>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "base/ui_thread.h"
#include "views/devices_account.h"
#include "views/home_page.h"
#include "views/widgets.h"

namespace jx {
namespace {


// Card style of this page: radius 8, card fill, border, 1-px shadow.
void device_card_begin(const char* id, float inset) { card_begin(id, inset, inset); }

// Grows leftwards from `right` and reports where the next item may end, 8 beyond its own left
// edge. With text 20 wide and `right` at 500, the pill is 32 wide, starts at 468 and yields 460.
// `right` is passed by value, so the caller may give the same variable as `x_out`.
void pill(ImDrawList* dl, float right, float cy, std::string_view text, ImU32 text_colour, ImU32 fill, float* x_out) {
  ImVec2 ts = text_size(text, 10.5f);
  float h = ts.y + 4;
  float w = ts.x + 12;
  ImVec2 min(right - w, cy - h / 2);
  dl->AddRectFilled(min, ImVec2(right, cy + h / 2), fill, std::floor(h / 2));
  paint_text(dl, min.x + 6, cy, kAlignLeftCentre, text, 10.5f, text_colour);
  *x_out = min.x - 8;
}

// Draws one group; returns the clicked row (not this device's) if any. A click on the header
// asks for its rows to be folded or shown. This device is online while it is registered with a
// signal node (`self_online`); its row is built once and carries no state of its own.
std::optional<DeviceRow> device_group(const Palette& p, const DeviceGroup& group, size_t index, bool self_online,
                                      ViewState& vs) {
  // Groups and rows reuse the same widget labels, so the group's index keeps their ImGui IDs
  // apart.
  ImGui::PushID(static_cast<int>(index));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  bool hovered = false;
  if (invisible_target("##group-header", ImVec2(w, 26), &hovered)) emit(vs, action::ToggleDeviceGroup{group.key});
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  float cy = pos.y + 13;
  ImVec2 c(pos.x + 9, cy);
  // The arrow points right while the group is folded and down while its rows show.
  if (group.collapsed) {
    ImVec2 pts[] = {ImVec2(c.x - 2, c.y - 4), ImVec2(c.x + 2.5f, c.y), ImVec2(c.x - 2, c.y + 4)};
    dl->AddPolyline(pts, 3, p.text_tertiary, 0, 1.4f);
  } else {
    ImVec2 pts[] = {ImVec2(c.x - 4, c.y - 2), ImVec2(c.x, c.y + 2.5f), ImVec2(c.x + 4, c.y - 2)};
    dl->AddPolyline(pts, 3, p.text_tertiary, 0, 1.4f);
  }
  paint_icon(dl, ImRect(pos.x + 21, cy - 7, pos.x + 35, cy + 7), group.icon, p.text_secondary, 1.4f);
  ImRect title = paint_text(dl, pos.x + 40, cy, kAlignLeftCentre, group.label, 13, p.text_secondary);
  paint_text(dl, title.Max.x + 6, cy, kAlignLeftCentre, std::to_string(group.rows.size()), 11.5f, p.text_tertiary);
  std::optional<DeviceRow> clicked;
  // A folded group submits no rows, so it cannot return a click. This early exit needs its own
  // PopID to balance the push above.
  if (group.collapsed) {
    ImGui::Dummy(ImVec2(1, 6));
    ImGui::PopID();
    return clicked;
  }
  ImGui::Dummy(ImVec2(1, 4));
  card_begin("rows", 6, 6);
  float rw = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImU32 tile = p.accent_bg;
  ImU32 icon_colour = p.accent;
  // The group's icon number also picks the tint of its row tiles; other numbers keep the accent
  // colours.
  if (group.icon == 22) {
    tile = p.success_bg;
    icon_colour = p.success;
  } else if (group.icon == 23) {
    tile = p.warning_bg;
    icon_colour = IM_COL32(217, 134, 0, 255);
  }
  for (size_t i = 0; i < group.rows.size(); ++i) {
    const DeviceRow& row = group.rows[i];
    ImVec2 r = ImGui::GetCursorScreenPos();
    // The divider starts at 52, to the right of the icon tile, which ends at 44. The first row has
    // none above it.
    if (i > 0) dl->AddLine(ImVec2(r.x + 52, r.y), ImVec2(r.x + rw - 8, r.y), p.border, 1);
    ImGui::PushID(static_cast<int>(i));
    bool row_hovered = false;
    bool row_clicked = invisible_target("##row", ImVec2(rw, 52), &row_hovered);
    ImGui::PopID();
    // The highlight is added to the draw list before the row's content, so it lies beneath the
    // icon and text.
    if (row_hovered) {
      dl->AddRectFilled(ImVec2(r.x + 8, r.y + 2), ImVec2(r.x + rw - 8, r.y + 50), p.hover, 8);
      if (!row.is_self) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (row_clicked && !row.is_self) clicked = row;
    float my = r.y + 26;
    dl->AddRectFilled(ImVec2(r.x + 12, my - 16), ImVec2(r.x + 44, my + 16), tile, 8);
    paint_icon(dl, ImRect(r.x + 19.5f, my - 8.5f, r.x + 36.5f, my + 8.5f), group.icon, icon_colour, 1.5f);
    // `x` is the right limit for whatever is drawn next. The number, the route pill and the
    // offline badge each take their width from it when present, so absent ones leave no gap. With
    // `r.x` 0 and `rw` 400 it starts at 386; a number 30 wide moves it to 348.
    float x = r.x + rw - 14;
    if (row.number) {
      ImRect lat = paint_text(dl, x, my, kAlignRightCentre, std::to_string(*row.number) + "ms", 11.5f, p.text_tertiary);
      x = lat.Min.x - 8;
    }
    if (!row.route_label.empty()) {
      bool p2p = row.route_label == "P2P";
      pill(dl, x, my, row.route_label, p2p ? p.success : p.warning, p2p ? p.success_bg : p.warning_bg, &x);
    }
    if (!(row.is_self ? self_online : row.online)) {
      ImVec2 ts = text_size("离线", 10.5f);
      ImVec2 min(x - ts.x - 12, my - 9);
      dl->AddRectFilled(min, ImVec2(x, my + 9), p.surface, 9);
      paint_text(dl, min.x + 6, my, kAlignLeftCentre, "离线", 10.5f, p.text_tertiary);
      x = min.x - 8;
    }
    // Names and addresses come from outside: clipped before the items at the right.
    dl->PushClipRect(ImVec2(r.x + 56, r.y), ImVec2(std::max(r.x + 56, x), r.y + 52), true);
    ImRect name = paint_text(dl, r.x + 56, my - 9, kAlignLeftCentre, row.name, 13, p.text);
    if (row.is_self) text_badge(dl, name.Max.x + 7, my - 9, kAlignLeftCentre, "本机", p.accent_text, p.accent_bg);
    // The LAN group's rows carry the address in `text`; other groups a device ID. The second
    // part is the row's subtitle ("这台设备" for this machine).
    std::string id = group.key == "lan" ? row.text : spaced_label(row.text);
    paint_text(dl, r.x + 56, my + 9, kAlignLeftCentre, id + "  ·  " + row.platform_label, 11.5f, p.text_tertiary);
    dl->PopClipRect();
  }
  card_end(p, 8);
  ImGui::Dummy(ImVec2(1, 10));
  ImGui::PopID();
  return clicked;
}

struct QuickAction {
  uint8_t icon;
  std::string_view title;
  std::string_view subtitle;
};
// The order matters: the click handling in `devices_lan_panel` chooses by index.
constexpr QuickAction kQuickActions[3] = {
    {19, "发起连接", "输入 ID 直接连"}, {26, "临时协助", "给一个短码即可"}, {3, "传文件", "拖进来就能发"}};

}  // namespace

bool lan_address_row(ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  // Leaves room for the 68-wide button and one item spacing; the lower bound keeps the width
  // positive in a very narrow window.
  float field_w = std::max(1.0f, ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x - 68);
  ImGuiID field_id = ImGui::GetID("##lan-address");
  // Read before the field is submitted, because Enter can deactivate it during that call. Together
  // with the deactivation test below, this ties Enter to this field and not to another one.
  bool had_focus = ImGui::GetActiveID() == field_id;
  ImGui::SetNextItemWidth(field_w);
  // Any edit withdraws the error message of the previous attempt.
  if (ImGui::InputTextWithHint("##lan-address", "例如 192.168.1.20", &vs.lan_address)) vs.lan_address_invalid = false;
  note_last_item("lan-address");
  bool submit = (had_focus || ImGui::IsItemDeactivated()) && enter_pressed();
  ImGui::SameLine(0, 8);
  // Input of blanks alone counts as empty and leaves the button disabled.
  bool enabled = !trim_unicode(vs.lan_address).empty();
  if (chip_button(p, "连接", false, 68, 28, enabled)) submit = true;
  return submit;
}

// Sets the error flag on failure and clears it on success. The normalized form, not the raw input,
// is sent, and it serves as the name as well because no other is known here.
void submit_lan_address(ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  std::optional<std::string> address = normalize_direct_address(vs.lan_address);
  vs.lan_address_invalid = !address;
  if (address) emit_connect(vs, *address, *address);
}

void devices_lan_panel(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  sized_text_wrapped("选择已发现的设备，或直接输入对方的地址。局域网直连无需配置公网节点。", 12, p.text_secondary);
  ImGui::Dummy(ImVec2(1, 6));
  if (vs.show_add_device_hint) {
    if (noted_button("如何添加设备")) emit_toast(vs, "在另一台设备安装澄岚远程，输入对方设备 ID 即可发起连接");
    ImGui::SameLine(0, 8);
    if (link_button("关闭提示", 11.5f, p.text_tertiary, p.accent)) vs.show_add_device_hint = false;
    ImGui::Dummy(ImVec2(1, 10));
  }
  std::optional<DeviceRow> clicked;
  for (size_t i = 0; i < ui.lan_groups.size(); ++i) {
    const DeviceGroup& g = ui.lan_groups[i];
    // An empty group is skipped but still uses up its index, so the IDs of later groups do not
    // shift when it gains or loses rows.
    if (g.rows.empty()) continue;
    std::optional<DeviceRow> c = device_group(p, g, i, ui.connection.signal.online, vs);
    if (c) clicked = c;
  }
  ImGui::Dummy(ImVec2(1, 2));
  if (find_lan_entry(ui.lan_groups) == 0) {
    device_card_begin("no-lan", 16);
    sized_text("尚未发现局域网设备", 13, p.text);
    sized_text_wrapped("请让另一台设备连接同一网络并打开澄岚。自动发现可能需要几秒。", 11.5f, p.text_tertiary);
    card_end(p, 8);
    ImGui::Dummy(ImVec2(1, 10));
  }
  device_card_begin("address-card", 16);
  sized_text("按地址直连", 13, p.text);
  sized_text_wrapped("输入对方的 IP 或计算机名。默认端口为 " + std::to_string(kDirectPort) + "。", 11.5f, p.text_tertiary);
  if (lan_address_row(vs)) submit_lan_address(vs);
  if (vs.lan_address_invalid) {
    sized_text_wrapped("请输入有效的 IP 或计算机名。IPv6 指定端口时请使用 [地址]:端口。", 11.5f, p.danger);
  }
  card_end(p, 8);
  ImGui::Dummy(ImVec2(1, 10));
  recent_records_card(ui, vs);
  // Quick actions.
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // From 480 up the tiles share one row with two gaps of 10: a width of 500 gives tiles of 160 at
  // offsets 0, 170 and 340. Below that they are stacked at full width, 74 apart (64 high plus a
  // gap of 10).
  bool row = w >= 480;
  float cw = row ? (w - 20) / 3 : w;
  ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (size_t i = 0; i < 3; ++i) {
    ImVec2 pos = row ? ImVec2(start.x + static_cast<float>(i) * (cw + 10), start.y)
                     : ImVec2(start.x, start.y + static_cast<float>(i) * 74);
    ImGui::SetCursorScreenPos(pos);
    ImGui::PushID(static_cast<int>(i));
    bool hovered = false;
    bool hit = invisible_target("##quick", ImVec2(cw, 64), &hovered);
    ImGui::PopID();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImVec2 end(pos.x + cw, pos.y + 64);
    dl->AddRectFilled(pos, end, hovered ? p.hover : p.card, 9);
    dl->AddRect(pos, end, p.border, 9, 0, 1);
    float cy = pos.y + 32;
    paint_icon(dl, ImRect(pos.x + 14, cy - 9, pos.x + 32, cy + 9), kQuickActions[i].icon, p.accent, 1.5f);
    paint_text(dl, pos.x + 40, cy - 9, kAlignLeftCentre, kQuickActions[i].title, 13, p.text);
    paint_text(dl, pos.x + 40, cy + 9, kAlignLeftCentre, kQuickActions[i].subtitle, 10.5f, p.text_tertiary);
    if (hit) {
      // The last tile opens the file transfer page. The other two open remote control, and the
      // middle one also sets `allow_mode`.
      if (i == 2) {
        emit(vs, action::ShowPage{MainPage::kFileTransfer});
      } else {
        emit(vs, action::ShowPage{MainPage::kRemoteControl});
        if (i == 1) vs.allow_mode = 1;
      }
    }
  }
  // The tiles were placed by absolute position, so one item now reserves their whole area for the
  // layout. Stacked, that is 2 × 74 + 64 = 212.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(w, row ? 64 : 212));
  if (clicked) emit_connect(vs, clicked->text, clicked->name);
}

void devices_page(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  page_header(p.text, p.text_secondary, "设备", "选择一台设备以发起连接。");
  // The tab index is passed by pointer before it is tested below, so a change made in this call
  // takes effect in the same frame.
  segmented_tabs(p, "devices-tabs", "本机与局域网", "账号设备", &vs.devices_tab, 104);
  ImGui::Dummy(ImVec2(1, 10));
  if (vs.devices_tab == 0) {
    devices_lan_panel(ui, vs);
  } else {
    devices_account_tab(ui, vs);
  }
}

}  // namespace jx
