#pragma once
// The account panel: the widgets the remote-control, devices and settings pages place (origin
// entry and sign-in, the waiting row, who is signed in, the tailnet button, portal links, the
// settings row). UI thread only, under the application lock. The widgets read the account
// controller's report (`ServiceRows::account`, published before the drawing; the controller takes
// the worker's events in only on a page that shows account content) and never start work: a
// request, a cancel and a browser address are actions, which the controller carries out after the
// drawing.

#include <string>
#include <string_view>

#include "model/ui_state.h"
#include "model/account.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

inline constexpr std::string_view kOsmiumPortalUrl = "https://osmium.chat/";
inline constexpr std::string_view kTailscaleMachinesUrl = "https://login.tailscale.com/admin/machines";

// Whether the page drawn with this state shows account content (the remote-control page, the
// devices page's account tab, the settings page): only then does the frame update take the
// worker's events in, and start the session check due at start.
bool page_shows_account(const UiState& ui, const ViewState& vs);

// Asks for `request` with the typed origin unless one runs or one was already asked for in this
// frame.
void ask_account_request(const AccountView& account, ViewState& vs, AccountRequest request);

// True while a request runs or is about to start.
bool account_busy(const AccountView& account, const ViewState& vs);

void account_login_panel(const Palette& p, const AccountView& account, ViewState& vs);
void account_wait_status(const Palette& p, const AccountView& account, ViewState& vs);
void account_status_line(const Palette& p, const AccountView& account, ViewState& vs);
// The chip "读取 Tailscale 设备"; true on a click.
bool tailscale_devices_button(const Palette& p, bool enabled);
void account_portal_links(const Palette& p, ViewState& vs);
void account_settings_row(const AccountView& account, ViewState& vs);

// A label (see `sized_text`) noted under its own text for UI automation.
void noted_text(std::string_view text, float size, ImU32 colour, ImFont* font = nullptr);

// The signed-in name line: the list's account name, else "已登录" / "未登录".
std::string account_name_text(const AccountView& account);
// The remote-control page's subtitle of the "账号设备" row.
std::string account_home_subtitle(const AccountView& account);
// The settings page's "账号" section content.
void account_settings_section(const AccountView& account, ViewState& vs);

}  // namespace jx
