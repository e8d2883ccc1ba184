#pragma once
// The devices page ("设备"): its header and tabs, the tab "本机与局域网" (`devices_lan_panel`:
// device groups, connect by address, recent connections, quick actions) and, until the account
// client exists, an empty account tab. Main thread only; connects only through
// `request_connect`.

#include "model/ui_state.h"
#include "views/view_state.h"

namespace jx {

void devices_page(const UiState& ui, ViewState& vs);
void devices_lan_panel(const UiState& ui, ViewState& vs);
// The address row: returns true when the user submitted the address (button or Enter).
bool lan_address_row(ViewState& vs);
// Applies a submitted address: `lan_address_invalid` or a connect request.
void submit_lan_address(ViewState& vs);

}  // namespace jx
