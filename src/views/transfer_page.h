#pragma once
// The file transfer page ("文件传输"): the drop zone with "选择文件" and the list of transfers
// (`UiState::transfer_rows`). Main thread only; the dialog and the send belong to the frame
// update (`action::PickSendFile`), dropped files too.

#include "model/ui_state.h"
#include "views/view_state.h"

namespace jx {

// Width of a progress bar's fill: `fraction` clamped to 0..1 of `bar_width`, but at least 3
// points whenever the fraction is above 0.
float progress_fill_width(float fraction, float bar_width);

void file_transfer_page(const UiState& ui, ViewState& vs);

}  // namespace jx
