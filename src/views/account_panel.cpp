/*
 * Draws the account widgets afresh in each frame from the `AccountView` it is given, which it only
 * reads. Typed text, the chosen devices tab and the queue of actions live in `ViewState`. Buttons
 * that start a request go through `ask_account_request`, which lets one through only while
 * `account_busy` is false. The settings section shows how the parts combine: the sign-in panel or
 * the signed-in row, then the waiting and error rows below.
 */
#include "views/account_panel.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "base/peer_text.h"
#include "base/text.h"
#include "base/ui_thread.h"
#include "views/widgets.h"

namespace jx {
namespace {

constexpr float kOriginFieldWidth = 420;

// Keeps the style's item spacing for the scope's lifetime.
class SpacingScope {
 public:
  // Changes the horizontal spacing only; the vertical value is read from the current style and
  // pushed back unchanged. ImGui pops the latest push, so scopes have to nest strictly with other
  // style pushes.
  explicit SpacingScope(float x) { ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(x, ImGui::GetStyle().ItemSpacing.y)); }
  ~SpacingScope() { ImGui::PopStyleVar(); }
  SpacingScope(const SpacingScope&) = delete;
  SpacingScope& operator=(const SpacingScope&) = delete;
};

}  // namespace

void noted_text(std::string_view text, float size, ImU32 colour, ImFont* font) {
  JX_ASSERT_UI_THREAD();
  sized_text(text, size, colour, font);
  // Must directly follow the drawing, since it notes whichever item came last.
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

bool page_shows_account(const UiState& ui, const ViewState& vs) {
  return ui.page == MainPage::kRemoteControl || ui.page == MainPage::kSettings ||
         (ui.page == MainPage::kDevices && vs.devices_tab == 1);
}

bool account_busy(const AccountView& account, const ViewState& vs) {
  if (account.running) return true;
  // An emitted request sits in `vs.actions` before the controller takes it, when `running` is
  // still false. Counting it here stops a second button of the same frame from asking again.
  return std::any_of(vs.actions.begin(), vs.actions.end(),
                     [](const UiAction& a) { return std::holds_alternative<action::Account>(a); });
}

void ask_account_request(const AccountView& account, ViewState& vs, AccountRequest request) {
  JX_ASSERT_UI_THREAD();
  if (account_busy(account, vs)) return;
  emit(vs, action::Account{request, vs.account_origin});
}

std::string account_name_text(const AccountView& account) {
  // The name comes from the account service, so it goes through `escape_peer_text` before it is
  // drawn.
  if (account.devices) return escape_peer_text(account.devices->account);
  return account.logged_in ? "已登录" : "未登录";
}

std::string account_home_subtitle(const AccountView& account) {
  // The device list is tested first, so its count stays on screen while a refresh is running.
  if (account.devices) return std::to_string(account.devices->devices.size()) + " 台已授权设备";
  if (account.running) return "正在读取账号状态";
  return account.logged_in ? "查看已授权设备" : "登录并查看授权设备";
}

void account_login_panel(const Palette& p, const AccountView& state, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  ImGui::PushID("account-login");
  sized_text_wrapped("输入管理员提供的账号服务地址，再在浏览器中确认授权。", 12, p.text_secondary);
  noted_text("账号服务地址", 12, p.text);
  ImGui::BeginDisabled(state.running);
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, kOriginFieldWidth));
  ImGui::InputTextWithHint("##account-origin", "https://account.example.com", &vs.account_origin);
  note_last_item("account-origin");
  ImGui::EndDisabled();
  // The prompt picks the half to draw: without one the sign-in button, with one the code, the link
  // and the cancel button.
  if (!state.prompt) {
    // Trimming only decides whether something was typed; the request carries the text as it was
    // entered.
    const bool ready = !account_busy(state, vs) && !trim_unicode(vs.account_origin).empty();
    if (button("登录澄岚账号", ready)) ask_account_request(state, vs, AccountRequest::kLogin);
  } else {
    noted_text("在授权页中核对并输入以下授权码。", 12, p.text_secondary);
    SpacingScope spacing(10);
    const std::string code = escape_peer_text(state.prompt->user_code);
    noted_text(code, 18, p.text, mono_font());
    ImGui::SameLine();
    // The clipboard gets the code as received, not the escaped text on screen, so that pasting it
    // gives the authorisation page the exact code.
    if (noted_button("复制授权码")) ImGui::SetClipboardText(state.prompt->user_code.c_str());
    ImGui::SameLine();
    if (link_button("打开授权页", 13, p.accent_text, p.accent)) {
      emit(vs, action::OpenLink{state.prompt->verification_uri});
    }
    note_last_item("打开授权页");
    ImGui::SameLine();
    if (noted_button("取消登录")) emit(vs, action::CancelAccountLogin{});
  }
  ImGui::PopID();
}

void account_wait_status(const Palette& p, const AccountView& state, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  if (state.running) {
    SpacingScope spacing(6);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    loading_spinner(painter, at.x + 8, at.y + 8, 6, p.accent, ImGui::GetTime());
    // The spinner goes straight to the draw list and takes no layout space. This reserves its 16
    // by 16 box; a radius of 6 around the centre at 8 leaves 2 on each side.
    ImGui::Dummy(ImVec2(16, 16));
    ImGui::SameLine();
    noted_text(state.prompt ? "正在等待浏览器授权…" : "正在等待账号服务…", 12, p.text_secondary);
    // Asks for further frames, as the spinner would stand still without input.
    request_repaint(vs, 50);
  }
  // Independent of the waiting row: a status text is shown whether or not a request is running.
  if (!state.status.empty()) {
    const std::string status = escape_peer_text(state.status, 512);
    sized_text_wrapped(status, 12, p.danger);
    note_last_item(status);
  }
}

void account_status_line(const Palette& p, const AccountView& account, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  SpacingScope spacing(10);
  noted_text(account_name_text(account), 13, p.text);
  // Taken once for both buttons. A click on the first does not grey out the second in this frame,
  // but `ask_account_request` tests again.
  const bool idle = !account_busy(account, vs);
  ImGui::SameLine();
  if (button("刷新设备", idle)) ask_account_request(account, vs, AccountRequest::kRefreshDevices);
  ImGui::SameLine();
  // The settings row has a button with the same label; the pushed ID keeps the two apart.
  ImGui::PushID("status-line");
  if (button("退出登录", idle)) ask_account_request(account, vs, AccountRequest::kLogout);
  ImGui::PopID();
}

bool tailscale_devices_button(const Palette& p, bool enabled) {
  JX_ASSERT_UI_THREAD();
  return chip_button(p, "读取 Tailscale 设备", true, 145, 30, enabled);
}

void account_portal_links(const Palette& p, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  SpacingScope spacing(14);
  if (link_button("打开 Osmium 账号页", 13, p.accent_text, p.accent)) {
    emit(vs, action::OpenLink{std::string(kOsmiumPortalUrl)});
  }
  note_last_item("打开 Osmium 账号页");
  ImGui::SameLine();
  if (link_button("打开 Tailscale 设备页", 13, p.accent_text, p.accent)) {
    emit(vs, action::OpenLink{std::string(kTailscaleMachinesUrl)});
  }
  note_last_item("打开 Tailscale 设备页");
}

void account_settings_row(const AccountView& account, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  SpacingScope spacing(10);
  if (noted_button("查看账号设备")) {
    // The tab is set along with the page request, so the devices page opens on the account tab,
    // the one `page_shows_account` accepts.
    vs.devices_tab = 1;
    emit(vs, action::ShowPage{MainPage::kDevices});
  }
  ImGui::SameLine();
  ImGui::PushID("settings-row");
  if (button("退出登录", !account_busy(account, vs))) ask_account_request(account, vs, AccountRequest::kLogout);
  ImGui::PopID();
}

void account_settings_section(const AccountView& account, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  noted_text("澄岚账号", 14, p.text);
  if (account.logged_in) {
    noted_text(account_name_text(account), 13, p.text_secondary);
    account_settings_row(account, vs);
  } else {
    account_login_panel(p, account, vs);
  }
  account_wait_status(p, account, vs);
}

}  // namespace jx
