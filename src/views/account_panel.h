#pragma once
// The account panel: the per-frame intake of the account worker's events and the widgets the
// remote-control, devices and settings pages place (origin entry and sign-in, the waiting row,
// who is signed in, the tailnet button, portal links, the settings row). UI thread only, under
// the application lock. The widgets never start work: a request goes into
// `AccountState::requested` and a browser address into `AccountState::open_requests`, which the
// frame update carries out after the drawing.

#include <string>
#include <string_view>

#include "model/ui_state.h"
#include "services/account/account_state.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

inline constexpr std::string_view kOsmiumPortalUrl = "https://osmium.chat/";
inline constexpr std::string_view kTailscaleMachinesUrl = "https://login.tailscale.com/admin/machines";

// Once per frame by a page that shows account content, before it draws: starts the due session
// check, then takes the worker's events without waiting until the channel is empty, `Finished`
// arrives or the worker is gone.
void poll_account_events(AccountState& state);

// Asks for `request` unless one runs or one was already asked for in this frame.
void ask_account_request(AccountState& state, AccountRequest request);

// True while a request runs or is about to start.
inline bool account_busy(const AccountState& state) { return state.account_worker.has_value() || state.requested.has_value(); }

void account_login_panel(const Palette& p, ViewState& vs);
void account_wait_status(const Palette& p, ViewState& vs);
void account_status_line(const Palette& p, ViewState& vs);
// The chip "读取 Tailscale 设备"; true on a click.
bool tailscale_devices_button(const Palette& p, bool enabled);
void account_portal_links(const Palette& p, ViewState& vs);
void account_settings_row(UiState& ui, ViewState& vs);

// A label (see `sized_text`) noted under its own text for UI automation.
void noted_text(std::string_view text, float size, ImU32 colour, ImFont* font = nullptr);

// The signed-in name line: the list's account name, else "已登录" / "未登录".
std::string account_name_text(const AccountState& state);
// The remote-control page's subtitle of the "账号设备" row.
std::string account_home_subtitle(const AccountState& state);
// The settings page's "账号" section content (polls first).
void account_settings_section(UiState& ui, ViewState& vs);

}  // namespace jx
