#pragma once
// The settings page (`MainPage` 5): the header and the sections in their fixed order (账号,
// 启动, Sunshine 被控端, 连接, 端口转发, 外观, 画面, 安全, 关于澄岚远程). Drawn inside the page
// column on the UI thread; reads `UiState` and `ViewState::settings`, which the frame update
// fills before drawing, and leaves its effects as actions.

#include "model/ui_state.h"

namespace jx {

struct ViewState;

void settings_page(const UiState& ui, ViewState& vs);

}  // namespace jx
