#pragma once
// The video settings editor for the status's `video_settings` under its `video_settings_key`
// (the empty key edits the new-device defaults). Every change is saved at once; a failed save
// becomes the toast "保存画质失败：{}". Main thread only, inside an ImGui frame. A change is
// saved (through an action) once no control is held any more.

#include "model/ui_state.h"
#include "views/view_state.h"

namespace jx {

void edit_video_settings(const UiState& ui, ViewState& vs);

}  // namespace jx
