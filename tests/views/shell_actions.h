#pragma once
// What the frame update does with the shell actions the pages and the incoming dialog emit (the
// answer, new codes, a page switch, a toast), for view tests that check the outcome of a click.
// The answer goes to `connection`, which first takes the status the test drew from
// (`ui.connection`); afterwards the views' copy is refreshed from it, as the frame update does.

#include <variant>

#include "connect/connection_manager.h"
#include "connect/shell_actions.h"
#include "support/connection_manager_access.h"
#include "support/fake_clock.h"
#include "views/view_state.h"

namespace jx::testing {

inline void carry_out_shell_actions(UiState& ui, ViewState& vs, ConnectionManager* connection = nullptr) {
  if (connection != nullptr) ConnectionManagerAccess::status(*connection) = ui.connection;
  for (const UiAction& a : vs.actions) {
    if (const auto* answer = std::get_if<action::AnswerIncoming>(&a); answer && connection) {
      connection->answer_incoming(ui, answer->accept);
    }
    if (std::holds_alternative<action::RenewTempCodes>(a)) regenerate_temp_codes(ui, process_clock());
    if (const auto* page = std::get_if<action::ShowPage>(&a)) ui.page = page->page;
    if (const auto* toast = std::get_if<action::Toast>(&a)) show_toast(ui, toast->text);
  }
  vs.actions.clear();
  if (connection != nullptr) ui.connection = connection->status();
}

}  // namespace jx::testing
