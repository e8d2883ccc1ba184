#pragma once
// The settings page (`MainPage` 5): its header and the "连接" section with the node-profile
// panel. UI thread.

#include "model/ui_state.h"

namespace jx {

struct ViewState;

void settings_page(UiState& ui, ViewState& vs);

}  // namespace jx
