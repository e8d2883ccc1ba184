#include "model/ui_state.h"

#include "base/clock.h"

namespace jx {

void show_toast(UiState& ui, std::string_view text) {
  ui.toast = Toast{std::string(text), default_clock().monotonic_ms()};
}

void request_connect(UiState& ui, std::string_view target, std::string_view label,
                     std::optional<std::string> password) {
  ui.connect_request = ConnectRequest{std::string(target), std::string(label), std::move(password)};
}

}  // namespace jx
