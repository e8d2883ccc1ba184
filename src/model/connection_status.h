#pragma once
// What the connection manager publishes for the window: the viewer's connect stage, the host's
// requests and waits, the running session, the signal chip and the viewer's terminal and
// forwards. The manager alone writes it (connect/connection_manager.h); the frame update hands
// the views a copy of it in `UiState::connection` before they draw.
//
// Times are milliseconds on the monotonic clock of the program's runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "model/records.h"
#include "proto/messages.h"
#include "proto/video_request.h"

namespace jx {

// An incoming request can be accepted while fewer than this many whole seconds passed.
inline constexpr int64_t kRequestLifetimeSeconds = 180;
// A host keeps an interrupted session's request open this long for the viewer to resume.
inline constexpr int64_t kHostResumeWindowMs = 15'000;

// A connect the user asked for: what the connection manager dispatches.
struct ConnectRequest {
  std::string target;  // device ID, assist code or typed address
  std::string label;   // display name of the target
  std::optional<std::string> password;
};

// The viewer's visible connect state.
struct ConnectStage {
  enum class Kind : uint8_t { kNone, kFailed, kActive };
  Kind kind = Kind::kNone;
  std::string message;      // kFailed: the failure text
  std::string target_name;  // kActive: key of the stage (the target's display name)
  std::string text;         // kActive: the stage text shown to the user
  int64_t started_at_ms = 0;  // kActive: start of the current stage

  bool none() const { return kind == Kind::kNone; }
  bool failed() const { return kind == Kind::kFailed; }
  bool active() const { return kind == Kind::kActive; }
  static ConnectStage make_failed(std::string message_text) {
    ConnectStage stage;
    stage.kind = Kind::kFailed;
    stage.message = std::move(message_text);
    return stage;
  }
  static ConnectStage make_active(std::string target, std::string stage_text, int64_t now_ms) {
    ConnectStage stage;
    stage.kind = Kind::kActive;
    stage.target_name = std::move(target);
    stage.text = std::move(stage_text);
    stage.started_at_ms = now_ms;
    return stage;
  }
};

// The requester key of a one-time-password connection on the data port, followed by the
// viewer's address and source port: such a viewer sends no device ID.
inline constexpr std::string_view kLanRequesterPrefix = "lan:";

// An incoming request waiting for the local user's approval.
struct PendingRequest {
  std::string device_id;    // requester; "lan:{address}" for a one-time-password connection
  std::string device_name;
  std::string kind_label;   // shown after the name, for example "局域网"
  int64_t arrived_at_ms = 0;
  uint64_t session_id = 0;
  bool may_be_trusted = false;  // the requester offered a device key a trust record can bind to
  // The dialog's choices: preset from the device's trust record when it arrives, then changed
  // by the user (ConnectionManager::set_incoming_choices) and taken with the answer.
  HostPermissions permissions{};
  bool trust = false;  // "trust this device"
};

// A request the user accepted, kept until its viewer connects or the wait ends.
struct AcceptedRequest {
  std::string device_id;
  int64_t accepted_at_ms = 0;
  uint64_t session_id = 0;
  HostPermissions permissions;
  bool revoked = false;  // set by the settings page when the device's trust changes
  bool trust = false;    // the user chose to trust the device: its key is proven before the session
};

// The host's wait for the accepted viewer.
struct HostWait {
  enum class Kind : uint8_t { kDirect, kResume };  // waiting for the accepted viewer, or for its resume
  Kind kind = Kind::kDirect;
  std::string device_id;
  std::string device_name;
  std::string status;
  std::optional<std::string> detail;
  int64_t started_at_ms = 0;
};

// What the connection manager tells the program beside its status, each taken once by the
// program (ConnectionManager::take_notices), which applies it to what it shows.
struct ConnectionNotice {
  enum Kind : uint8_t {
    kShowWindow,         // an incoming request wants the local user: the window is shown and focused
    kRecentChanged,      // the recent-connections file changed: the list is read again
    kTerminalClosed,     // the remote terminal ended: the session page stops showing it
    kToast,              // `text` is shown as a toast
    kShowRemoteControl,  // the remote-control page is selected (an accepted request)
    kLanDevicesChanged,  // the status's LAN device rows changed: the "lan" group shows them
  };
  // Not explicit: a kind alone is a notice.
  ConnectionNotice(Kind notice_kind, std::string notice_text = {})
      : kind(notice_kind), text(std::move(notice_text)) {}
  Kind kind;
  std::string text;

  bool operator==(const ConnectionNotice&) const = default;
};

// One row of a device group on the devices page.
struct DeviceRow {
  std::string text;  // for a LAN row: the address "ip:port"
  std::string name;
  std::string platform_label;
  std::optional<uint32_t> number;
  std::string route_label;
  uint8_t online = 0;
  uint8_t is_self = 0;

  bool operator==(const DeviceRow&) const = default;
};

// The running session as the session page shows it.
struct SessionInfo {
  std::string peer_name;
  std::string peer_id;
  int64_t since_ms = 0;
  std::string route_label;
  uint64_t frames = 0;
  float fps = 0.0f;
  float kbps = 0.0f;
  bool picture_shown = false;
};

// The signal link as the title bar's status chip shows it.
struct SignalChip {
  std::optional<int64_t> retry_at_ms;    // when the next registration starts after a failure
  std::optional<int64_t> started_at_ms;  // a registration is under way since then
  std::string address;                   // the node the device is registered with, or tries
  std::string error_text;                // why no node is registered
  bool online = false;
  uint32_t latency_ms = 0;  // round trip of the first link
};

struct ConnectionStatus {
  // Viewer: the connect card.
  ConnectStage connect_stage;
  // Status line of the remote-control page (registration errors, host waits).
  std::string status_text;
  SignalChip signal;

  // Host approval flow.
  std::optional<PendingRequest> pending_request;
  std::optional<AcceptedRequest> accepted_request;
  std::optional<HostWait> host_wait;

  std::optional<SessionInfo> session_info;

  // The viewer's local terminal bridge.
  std::string terminal_status;
  uint16_t terminal_port = 0;

  // The viewer's port forwards: the last add's outcome and one row per forward.
  std::string forward_status;
  bool forward_status_ok = false;
  std::vector<ForwardRow> forward_list;

  // Host: the temporary codes the home page shows (the manager rotates them).
  std::string one_time_password;
  std::string assist_code;

  // The devices found on the LAN, as the rows of the "lan" device group.
  std::vector<DeviceRow> lan_devices;

  // Viewer: the video request of the running session (or of the settings page's choice) and the
  // device it is stored under ("" for the defaults of new devices).
  VideoRequest video_settings;
  std::string video_settings_key;
};

}  // namespace jx
