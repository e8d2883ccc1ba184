/*
 * Applies the connection manager's notices to the shell's state and condenses what the window
 * shows into one number. Notices raise a flag, switch the page, set the toast or refill the LAN
 * group; the digest reads the resulting toast along with the status passed in. Equal inputs give
 * equal digests, so a caller can take one before and one after a change and compare them.
 */
#include "model/ui_state.h"

#include <algorithm>

#include "base/clock.h"

namespace jx {

void show_toast(UiState& ui, std::string_view text) {
  ui.toast = Toast{std::string(text), ui.clock->monotonic_ms()};
}

void apply_connection_notice(UiState& ui, const ConnectionNotice& notice, const ConnectionStatus& status) {
  switch (notice.kind) {
    case ConnectionNotice::kShowWindow:
      ui.show_window_requested = true;
      break;
    case ConnectionNotice::kRecentChanged:
      break;
    case ConnectionNotice::kTerminalClosed:
      ui.terminal_active = false;
      break;
    case ConnectionNotice::kToast:
      show_toast(ui, notice.text);
      break;
    case ConnectionNotice::kShowRemoteControl:
      ui.page = MainPage::kRemoteControl;
      break;
    case ConnectionNotice::kLanDevicesChanged: {
      auto group = std::find_if(ui.lan_groups.begin(), ui.lan_groups.end(),
                                [](const DeviceGroup& g) { return g.key == kLanGroupKey; });
      if (group == ui.lan_groups.end()) {
        DeviceGroup fresh;
        fresh.key = std::string(kLanGroupKey);
        fresh.label = std::string(kLanGroupLabel);
        fresh.collapsed = 0;
        fresh.icon = kLanGroupIcon;
        ui.lan_groups.push_back(std::move(fresh));
        // `push_back` may have moved the groups, so the iterator is taken again.
        group = ui.lan_groups.end() - 1;
      }
      // Only the rows are replaced: a group that already exists keeps its collapsed state and its
      // place in the list.
      group->rows = status.lan_devices;
      break;
    }
  }
}

namespace {

// FNV-1a over the values fed to it; each text ends with its length so that neighbours cannot
// trade characters.
class ViewDigest {
 public:
  void add(std::string_view text) {
    for (char c : text) byte(static_cast<uint8_t>(c));
    // Without the length, "ab" then "c" would feed the same bytes as "a" then "bc".
    add(static_cast<uint64_t>(text.size()));
  }
  void add(uint64_t value) {
    // Eight bytes go in for each number, lowest first, whatever the width of the field it came
    // from.
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(value >> (8 * i)));
  }
  uint64_t value() const { return state_; }

 private:
  void byte(uint8_t b) {
    state_ ^= b;
    state_ *= 0x100000001B3ull;
  }
  uint64_t state_ = 0xCBF29CE484222325ull;
};

}  // namespace

uint64_t connection_view_digest(const UiState& ui, const ConnectionStatus& status) {
  ViewDigest d;
  d.add(status.one_time_password);
  d.add(status.assist_code);
  d.add(ui.toast ? ui.toast->text : std::string_view());
  // No toast feeds -1, which becomes all one bits and so differs from a toast shown at time 0. The
  // time also tells apart two toasts with the same text.
  d.add(static_cast<uint64_t>(ui.toast ? ui.toast->shown_at_ms : -1));
  d.add(static_cast<uint64_t>(status.connect_stage.kind));
  d.add(status.connect_stage.message);
  d.add(status.connect_stage.text);
  d.add(static_cast<uint64_t>(status.connect_stage.started_at_ms));
  d.add(status.status_text);
  d.add(status.signal.address);
  d.add(status.signal.error_text);
  d.add(status.signal.online ? 1u : 0u);
  // The "-" stands for no request, which keeps that case distinct from a request whose ID is
  // empty.
  d.add(status.pending_request ? status.pending_request->device_id : std::string_view("-"));
  d.add(status.accepted_request ? status.accepted_request->device_id : std::string_view("-"));
  d.add(status.host_wait ? status.host_wait->status : std::string_view("-"));
  d.add(status.host_wait && status.host_wait->detail ? *status.host_wait->detail : std::string_view());
  d.add(status.session_info ? status.session_info->peer_id : std::string_view("-"));
  d.add(status.session_info ? status.session_info->frames : 0);
  d.add(status.terminal_status);
  d.add(status.terminal_port);
  d.add(status.forward_status);
  d.add(status.forward_list.size());
  for (const ForwardRow& row : status.forward_list) d.add(row.open_connections);
  d.add(ui.recent_connections.size());
  return d.value();
}

void request_connect(UiState& ui, std::string_view target, std::string_view label,
                     std::optional<std::string> password) {
  // Replaces a target still pending; nothing is dialled here.
  ui.connect_request = ConnectRequest{std::string(target), std::string(label), std::move(password)};
}

}  // namespace jx
