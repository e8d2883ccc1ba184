#pragma once
// The devices page's tab "账号设备": the account's devices with their connect buttons, the
// sign-in while signed out, and the third-party card with the administrator's read-only
// Tailscale directory. UI thread only; connects only through `request_connect`.

#include "model/ui_state.h"
#include "model/account.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

// One account device: name, "{id} · {platform}", the state and "连接" (or "本机" for this
// device's own ID). True when its "连接" was clicked.
bool device_card(const Palette& p, const AccountDevice& device, std::string_view own_id);

// The whole tab.
void devices_account_tab(const UiState& ui, ViewState& vs);

}  // namespace jx
