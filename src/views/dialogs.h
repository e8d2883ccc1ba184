#pragma once
// The outgoing connection card, the connect password dialog and the incoming-request dialog.
// Main thread only, inside an ImGui frame. They only write `UiState` / `ViewState` fields and
// requests; the frame update acts on them.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/ui_state.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

// What the user chose on the outgoing card in one frame.
enum class OutgoingAction : uint8_t { kCancel = 0, kRetry = 1, kReenterPassword = 2, kBack = 3, kNone = 255 };

// The centred outgoing area; draws nothing while `connect_stage` is none. `enabled` false
// draws it inactive (a dialog is open).
void outgoing_workspace(UiState& ui, ViewState& vs, bool enabled);
// The card's content; returns the user's action of this frame.
OutgoingAction outgoing_connect_card(const UiState& ui, const Palette& p);
// Applies an action (cancel/retry requests, re-entering the password, back).
void apply_outgoing_action(UiState& ui, ViewState& vs, OutgoingAction chosen);

// The connect password dialog: a modal "connect-password" window, drawn while
// `connect_request` exists and neither `pending_request` nor the lock set-up is shown. Call it
// every frame: in the other frames it closes the modal left open from earlier ones. On
// confirm with a non-blank password it moves the request into `vs.connect_action`.
void connect_password_window(UiState& ui, ViewState& vs);

// The incoming-request dialog, drawn while `pending_request` exists. "接受" and "拒绝" call
// `ConnectionManager::answer_incoming`.
void incoming_request_dialog(UiState& ui, ViewState& vs);
// Whole seconds left of the 180-s limit after `elapsed_ms`, rounded up; 0 from 180 s on.
int64_t countdown_seconds(int64_t elapsed_ms);

}  // namespace jx
