#include "views/account_panel.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "base/peer_text.h"
#include "base/text.h"
#include "views/widgets.h"

namespace jx {
namespace {

constexpr float kOriginFieldWidth = 420;

// Takes one event into the state; true when the request ended with it.
bool take_event(AccountState& state, AccountEvent event) {
  if (auto* prompt = std::get_if<LoginPrompt>(&event)) {
    state.account_prompt = std::move(*prompt);
  } else if (auto* in = std::get_if<account_event::LoggedIn>(&event)) {
    state.account_logged_in = in->stored;
    if (!in->stored) {
      state.account_devices.reset();
      state.account_tailnet.reset();
    }
  } else if (auto* devices = std::get_if<DeviceList>(&event)) {
    state.account_devices = std::move(*devices);
  } else if (auto* tailnet = std::get_if<TailscaleList>(&event)) {
    state.account_tailnet = std::move(*tailnet);
  } else if (auto* finished = std::get_if<account_event::Finished>(&event)) {
    state.account_status = finished->error.value_or(std::string());
    return true;
  }
  return false;
}

void end_request(AccountState& state) {
  state.account_prompt.reset();
  state.account_worker.reset();
}


// Keeps the style's item spacing for the scope's lifetime.
class SpacingScope {
 public:
  explicit SpacingScope(float x) { ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(x, ImGui::GetStyle().ItemSpacing.y)); }
  ~SpacingScope() { ImGui::PopStyleVar(); }
  SpacingScope(const SpacingScope&) = delete;
  SpacingScope& operator=(const SpacingScope&) = delete;
};

}  // namespace

void noted_text(std::string_view text, float size, ImU32 colour, ImFont* font) {
  sized_text(text, size, colour, font);
  note_last_item(text);
}

namespace {

bool button(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = noted_button(label);
  ImGui::EndDisabled();
  return clicked && enabled;
}

}  // namespace

void poll_account_events(AccountState& state) {
  if (state.has_account_origin) {
    state.has_account_origin = false;
    ask_account_request(state, AccountRequest::kCheckSession);
  }
  if (!state.account_worker) return;
  for (;;) {
    Received<AccountEvent> got = state.account_worker->try_recv();
    if (got.status == RecvStatus::kDisconnected) {
      state.account_status = std::string(kAccountWorkerLost);
      end_request(state);
      return;
    }
    if (!got.ok()) return;
    if (take_event(state, std::move(*got.value))) {
      end_request(state);
      return;
    }
  }
}

void ask_account_request(AccountState& state, AccountRequest request) {
  if (account_busy(state)) return;
  state.requested = request;
}

std::string account_name_text(const AccountState& state) {
  if (state.account_devices) return escape_peer_text(state.account_devices->account);
  return state.account_logged_in ? "已登录" : "未登录";
}

std::string account_home_subtitle(const AccountState& state) {
  if (state.account_devices) return std::to_string(state.account_devices->devices.size()) + " 台已授权设备";
  if (state.account_worker) return "正在读取账号状态";
  return state.account_logged_in ? "查看已授权设备" : "登录并查看授权设备";
}

void account_login_panel(const Palette& p, ViewState& vs) {
  AccountState& state = vs.account;
  ImGui::PushID("account-login");
  sized_text_wrapped("输入管理员提供的账号服务地址，再在浏览器中确认授权。", 12, p.text_secondary);
  noted_text("账号服务地址", 12, p.text);
  const bool running = state.account_worker.has_value();
  ImGui::BeginDisabled(running);
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, kOriginFieldWidth));
  ImGui::InputTextWithHint("##account-origin", "https://account.example.com", &state.account_origin);
  note_last_item("account-origin");
  ImGui::EndDisabled();
  if (!state.account_prompt) {
    const bool ready = !account_busy(state) && !trim_unicode(state.account_origin).empty();
    if (button("登录澄岚账号", ready)) ask_account_request(state, AccountRequest::kLogin);
  } else {
    noted_text("在授权页中核对并输入以下授权码。", 12, p.text_secondary);
    SpacingScope spacing(10);
    const std::string code = escape_peer_text(state.account_prompt->user_code);
    noted_text(code, 18, p.text, mono_font());
    ImGui::SameLine();
    if (noted_button("复制授权码")) ImGui::SetClipboardText(state.account_prompt->user_code.c_str());
    ImGui::SameLine();
    if (link_button("打开授权页", 13, p.accent_text, p.accent)) {
      state.open_requests.push_back(state.account_prompt->verification_uri);
    }
    note_last_item("打开授权页");
    ImGui::SameLine();
    if (noted_button("取消登录")) state.account_cancel->store(true);
  }
  ImGui::PopID();
}

void account_wait_status(const Palette& p, ViewState& vs) {
  AccountState& state = vs.account;
  if (state.account_worker) {
    SpacingScope spacing(6);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    loading_spinner(painter, at.x + 8, at.y + 8, 6, p.accent, ImGui::GetTime());
    ImGui::Dummy(ImVec2(16, 16));
    ImGui::SameLine();
    noted_text(state.account_prompt ? "正在等待浏览器授权…" : "正在等待账号服务…", 12, p.text_secondary);
    request_repaint(vs, 50);
  }
  if (!state.account_status.empty()) {
    const std::string status = escape_peer_text(state.account_status, 512);
    sized_text_wrapped(status, 12, p.danger);
    note_last_item(status);
  }
}

void account_status_line(const Palette& p, ViewState& vs) {
  AccountState& state = vs.account;
  SpacingScope spacing(10);
  noted_text(account_name_text(state), 13, p.text);
  const bool idle = !account_busy(state);
  ImGui::SameLine();
  if (button("刷新设备", idle)) ask_account_request(state, AccountRequest::kRefreshDevices);
  ImGui::SameLine();
  ImGui::PushID("status-line");
  if (button("退出登录", idle)) ask_account_request(state, AccountRequest::kLogout);
  ImGui::PopID();
}

bool tailscale_devices_button(const Palette& p, bool enabled) {
  return chip_button(p, "读取 Tailscale 设备", true, 145, 30, enabled);
}

void account_portal_links(const Palette& p, ViewState& vs) {
  SpacingScope spacing(14);
  if (link_button("打开 Osmium 账号页", 13, p.accent_text, p.accent)) {
    vs.account.open_requests.emplace_back(kOsmiumPortalUrl);
  }
  note_last_item("打开 Osmium 账号页");
  ImGui::SameLine();
  if (link_button("打开 Tailscale 设备页", 13, p.accent_text, p.accent)) {
    vs.account.open_requests.emplace_back(kTailscaleMachinesUrl);
  }
  note_last_item("打开 Tailscale 设备页");
}

void account_settings_row(UiState& ui, ViewState& vs) {
  SpacingScope spacing(10);
  if (noted_button("查看账号设备")) {
    vs.devices_tab = 1;
    ui.page = MainPage::kDevices;
  }
  ImGui::SameLine();
  ImGui::PushID("settings-row");
  if (button("退出登录", !account_busy(vs.account))) ask_account_request(vs.account, AccountRequest::kLogout);
  ImGui::PopID();
}

void account_settings_section(UiState& ui, ViewState& vs) {
  const Palette& p = palette(vs.dark_theme);
  poll_account_events(vs.account);
  noted_text("澄岚账号", 14, p.text);
  if (vs.account.account_logged_in) {
    noted_text(account_name_text(vs.account), 13, p.text_secondary);
    account_settings_row(ui, vs);
  } else {
    account_login_panel(p, vs);
  }
  account_wait_status(p, vs);
}

}  // namespace jx
