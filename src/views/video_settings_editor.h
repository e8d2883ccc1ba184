#pragma once
// The video settings editor for `UiState::video_settings` under `UiState::video_settings_key`
// (the empty key edits the new-device defaults). Every change is saved at once; a failed save
// becomes the toast "保存画质失败：{}". Main thread only, inside an ImGui frame.

#include "connect/ui_state.h"

namespace jx {

void edit_video_settings(UiState& ui);

}  // namespace jx
