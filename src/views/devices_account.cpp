/*
 * Draws the tab as two cards, one for the account's own devices and one for third-party entries.
 * The sign-in state picks the first card's content, either the device rows or the login panel, and
 * also decides whether the second card gets its Tailscale section. A click on a row travels from
 * `device_card` through the `muted_frame` callback into a local of `devices_account_tab`, which
 * emits the connect request once both cards are closed.
 */
#include "views/devices_account.h"

#include <imgui.h>

#include <optional>
#include <string>

#include "base/peer_text.h"
#include "base/ui_thread.h"
#include "views/account_panel.h"
#include "views/settings_rows.h"
#include "views/widgets.h"

namespace jx {
namespace {

// A frame with the muted fill behind the caller's content (12 px left and right, 8 px top and
// bottom, corner radius 8).
template <typename Draw>
void muted_frame(const Palette& p, const char* id, Draw draw) {
  ImGui::PushID(id);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The fill's height is known only after the content is laid out, so the content goes to channel
  // 1 first and the fill to channel 0 afterwards; merging puts the fill underneath. A local
  // splitter can nest with others on the same draw list.
  ImDrawListSplitter split;
  split.Split(painter, 2);
  split.SetCurrentChannel(painter, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 12, start.y + 8));
  {
    RightEdgeScope edge(start.x + width - 12);
    ImGui::BeginGroup();
    draw();
    ImGui::EndGroup();
  }
  const float bottom = ImGui::GetItemRectMax().y + 8;
  split.SetCurrentChannel(painter, 0);
  painter->AddRectFilled(start, ImVec2(start.x + width, bottom), p.surface, 8);
  split.Merge(painter);
  // Going back to the start and submitting one item of the full size makes the layout advance past
  // the padding too: content 40 high gives a frame of 8 + 40 + 8 = 56.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, bottom - start.y));
  ImGui::PopID();
}

// With no list loaded the section ends after the button; a list that is not configured, or has no
// devices, ends in its own message instead of rows.
void tailnet_section(const Palette& p, const AccountView& state, ViewState& vs) {
  ImGui::Dummy(ImVec2(1, 6));
  // Across the card's content only (ImGui's separator in a group runs to the window's edge).
  settings_separator(p.border);
  noted_text("管理员配置的 Tailscale 只读目录", 13, p.text);
  if (tailscale_devices_button(p, !account_busy(state, vs))) {
    ask_account_request(state, vs, AccountRequest::kLoadTailscaleDevices);
  }
  if (!state.tailnet) return;
  const TailscaleList& list = *state.tailnet;
  if (!list.configured) {
    noted_text("管理员尚未配置只读来源", 12, p.text_secondary);
    return;
  }
  if (list.devices.empty()) {
    noted_text("暂无 Tailscale 设备", 12, p.text_secondary);
    return;
  }
  for (const TailscaleDevice& device : list.devices) {
    noted_text(escape_peer_text(device.name) + " · " + escape_peer_text(device.os), 12.5f, p.text);
    std::string addresses;
    for (const std::string& address : device.addresses) {
      if (!addresses.empty()) addresses += "、";
      addresses += escape_peer_text(address);
    }
    noted_text(addresses, 12, p.text_secondary, mono_font());
  }
}

}  // namespace

bool device_card(const Palette& p, const AccountDevice& device, std::string_view own_id) {
  JX_ASSERT_UI_THREAD();
  // The device ID scopes the ImGui IDs, because the connect button has the same label in each
  // card.
  ImGui::PushID(device.id.c_str());
  noted_text(escape_peer_text(device.name), 14, p.text);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
  noted_text(escape_peer_text(device.id) + " · " + escape_peer_text(device.platform), 12, p.text_secondary);
  ImGui::SameLine();
  noted_text(device.online ? "在线" : "离线", 12, device.online ? p.success : p.text_secondary);
  bool clicked = false;
  ImGui::SameLine();
  if (device.id != own_id) {
    ImGui::BeginDisabled(!device.online);
    // ImGui reports no click for a disabled button; the second test keeps the result false for an
    // offline device in any case.
    clicked = ImGui::SmallButton("连接") && device.online;
    ImGui::EndDisabled();
    note_last_item("连接 " + device.id);
  } else {
    noted_text("本机", 11, p.text_tertiary);
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
  return clicked;
}

void devices_account_tab(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  const AccountView& state = ui.services.account;
  // A copy of the clicked device, kept until the drawing is finished.
  std::optional<AccountDevice> connect;
  card_begin("account-card");
  noted_text("澄岚账号设备", 17, p.text);
  if (state.logged_in) {
    account_status_line(p, state, vs);
    if (state.devices) {
      if (state.devices->devices.empty()) {
        noted_text("此账号暂无设备", 14, p.text);
        sized_text_wrapped("请管理员将设备绑定到此账号，完成后点击刷新设备。", 12, p.text_secondary);
      } else {
        for (const AccountDevice& device : state.devices->devices) {
          muted_frame(p, device.id.c_str(), [&] {
            if (device_card(p, device, ui.own_id)) connect = device;
          });
        }
      }
    }
  } else {
    sized_text_wrapped("登录后可查看管理员分配给你的设备。", 12, p.text_secondary);
    ImGui::Dummy(ImVec2(1, 6));
    account_login_panel(p, state, vs);
  }
  account_wait_status(p, state, vs);
  card_end(p);
  note_last_item("account-card");
  ImGui::Dummy(ImVec2(1, 12));
  card_begin("third-party-card");
  noted_text("第三方设备入口", 17, p.text);
  sized_text_wrapped("在服务商页面登录后查看各自的设备。", 12, p.text_secondary);
  account_portal_links(p, vs);
  if (state.logged_in) tailnet_section(p, state, vs);
  card_end(p);
  note_last_item("third-party-card");
  if (connect) emit_connect(vs, connect->id, connect->name);
}

}  // namespace jx
