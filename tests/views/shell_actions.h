#pragma once
// What the frame update does with the actions the pages and dialogs emit that only change the
// shown state (the answer, new codes, a page switch, a toast, a connect target and its dialog,
// the incoming dialog's choices, the terminal window, the video settings, a folded group), for
// view tests that check the outcome of a click. The answer goes to `connection` when the test
// gives one (the views then draw from its status, as in the program); afterwards its notices are
// applied and the views' copy is refreshed from it, as the frame update does.
// Without one, the changes the manager would publish (codes, choices, video settings) are
// written into `ui.connection` directly.

#include <variant>

#include "connect/connection_manager.h"
#include "connect/shell_actions.h"
#include "support/fake_clock.h"
#include "views/view_state.h"

namespace jx::testing {

// Carries out one action; false for an action left to the test to look at.
inline bool carry_out_shell_action(UiState& ui, const UiAction& a, ConnectionManager* connection) {
  if (const auto* answer = std::get_if<action::AnswerIncoming>(&a)) {
    if (connection == nullptr) return false;
    connection->answer_incoming(answer->accept);
  } else if (std::holds_alternative<action::RenewTempCodes>(a)) {
    if (connection != nullptr) {
      connection->regenerate_temp_codes();
    } else {
      TempCodes codes = regenerate_temp_codes(*ui.clock);
      ui.connection.one_time_password = codes.one_time_password;
      ui.connection.assist_code = codes.assist_code;
    }
  } else if (const auto* page = std::get_if<action::ShowPage>(&a)) {
    ui.page = page->page;
  } else if (const auto* toast = std::get_if<action::Toast>(&a)) {
    show_toast(ui, toast->text);
  } else if (const auto* connect = std::get_if<action::RequestConnect>(&a)) {
    request_connect(ui, connect->request.target, connect->request.label, connect->request.password);
  } else if (std::holds_alternative<action::DropConnectRequest>(a)) {
    ui.connect_request.reset();
  } else if (const auto* choices = std::get_if<action::SetIncomingChoices>(&a)) {
    if (connection != nullptr) {
      connection->set_incoming_choices(choices->permissions, choices->trust);
    } else if (ui.connection.pending_request) {
      ui.connection.pending_request->permissions = choices->permissions;
      ui.connection.pending_request->trust = choices->trust;
    }
  } else if (const auto* terminal = std::get_if<action::ShowTerminal>(&a)) {
    ui.terminal_active = terminal->shown;
  } else if (const auto* video = std::get_if<action::SetVideoSettings>(&a)) {
    if (connection != nullptr) {
      connection->set_video_settings(video->settings);
    } else {
      ui.connection.video_settings = video->settings;
    }
  } else if (const auto* group = std::get_if<action::ToggleDeviceGroup>(&a)) {
    for (DeviceGroup& g : ui.lan_groups) {
      if (g.key == group->key) g.collapsed = g.collapsed ? 0 : 1;
    }
  } else {
    return false;
  }
  return true;
}

// Carries out the shown-state actions of this frame in order and keeps the others in
// `vs.actions` for the test.
inline void carry_out_shell_actions(UiState& ui, ViewState& vs, ConnectionManager* connection = nullptr) {
  std::erase_if(vs.actions, [&](const UiAction& a) { return carry_out_shell_action(ui, a, connection); });
  if (connection == nullptr) return;
  for (const ConnectionNotice& notice : connection->take_notices()) apply_connection_notice(ui, notice, connection->status());
  ui.connection = connection->status();
}

}  // namespace jx::testing
