#pragma once
// What the frame update does with the shell actions the pages and the incoming dialog emit (the
// answer, new codes, a page switch, a toast), for view tests that check the outcome of a click.

#include <variant>

#include "connect/shell_actions.h"
#include "views/view_state.h"

namespace jx::testing {

inline void carry_out_shell_actions(UiState& ui, ViewState& vs) {
  for (const UiAction& a : vs.actions) {
    if (const auto* answer = std::get_if<action::AnswerIncoming>(&a)) answer_incoming_request(ui, answer->accept);
    if (std::holds_alternative<action::RenewTempCodes>(a)) regenerate_temp_codes(ui);
    if (const auto* page = std::get_if<action::ShowPage>(&a)) ui.page = page->page;
    if (const auto* toast = std::get_if<action::Toast>(&a)) show_toast(ui, toast->text);
  }
  vs.actions.clear();
}

}  // namespace jx::testing
