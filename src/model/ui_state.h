#pragma once
// What the views show. It lives inside the application object and is touched only under the
// application lock, on the UI thread or on "jx-session-tick". The connection manager publishes
// here what the user should see (connect stage, status texts, toast, session information, LAN
// list, forward list), and the controllers of the outside features their rows' state; the views
// take it as const and ask for every change through `UiAction` values, which the frame update
// carries out (the pages' own typed texts live in `ViewState`).
//
// Times are milliseconds on the monotonic clock of `default_clock()`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "model/outside_services.h"
#include "model/records.h"
#include "proto/messages.h"
#include "proto/node_profile.h"
#include "proto/video_request.h"

namespace jx {

// An incoming request can be accepted while fewer than this many whole seconds passed.
inline constexpr int64_t kRequestLifetimeSeconds = 180;
// A host keeps an interrupted session's request open this long for the viewer to resume.
inline constexpr int64_t kHostResumeWindowMs = 15'000;

// The selected page of the main window.
enum class MainPage : uint8_t {
  kRemoteControl = 0,  // "远程控制"
  kRecent = 1,         // "最近记录"
  kDevices = 2,        // "设备"
  kFileTransfer = 3,   // "文件传输"
  kUsage = 4,          // "用量与捐赠"
  kSettings = 5,       // "设置"
};

// A toast replaces any earlier one; the views show it for a few seconds after `shown_at_ms`.
struct Toast {
  std::string text;
  int64_t shown_at_ms = 0;
};

// A connect the user asked for, taken by the next frame update (the connect dispatch).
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
  bool stored = true;           // true for every request the connection manager stores
};

// A request the user accepted, kept until its viewer connects or the wait ends.
struct AcceptedRequest {
  std::string device_id;
  int64_t accepted_at_ms = 0;
  StopFlag stop = make_stop_flag();  // shared with the host session that serves the request
  uint64_t session_id = 0;
  HostPermissions permissions;
  bool revoked = false;  // set by the settings page when the device's trust changes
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

enum class HostDecision : uint8_t { kReject = 0, kAccept = 1, kNone = 2 };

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

struct DeviceGroup {
  std::vector<DeviceRow> rows;
  std::string key;
  std::string label;
  uint8_t collapsed = 0;  // rows are drawn only while 0
  uint8_t icon = 0;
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

// One row of the file transfer page, rebuilt by each frame update from the transfer list.
struct TransferRow {
  std::string name;           // the file name as offered (outside text)
  std::string progress_text;  // "{done} / {size} MB · 发送" (or "· 接收"), one decimal each
  float fraction = 0.0f;      // done / size in 0..1
  bool finished = false;
  bool failed = false;

  bool operator==(const TransferRow&) const = default;
};

// The relay traffic the signal server recorded for this device, as its usage endpoint reported
// it. `received` is false only in the initial value, before any report arrived.
struct RelayUsageReport {
  uint64_t trial_total = 0;
  uint64_t trial_used = 0;  // bytes; the figure the usage page shows
  uint64_t trial_left = 0;
  uint64_t paid_left = 0;
  uint64_t total_left = 0;
  bool over = false;
  bool received = false;
  bool operator==(const RelayUsageReport&) const = default;
};

struct UiState {
  MainPage page = MainPage::kRemoteControl;

  // This device.
  std::string own_id;
  std::string own_name;

  // Temporary codes (replaced by `regenerate_temp_codes`, services.h).
  std::string one_time_password;
  std::string assist_code;
  int64_t codes_created_at_ms = 0;

  std::optional<Toast> toast;
  // Raised when an incoming request wants the local user: the frame update shows the window.
  bool show_window_requested = false;

  // Viewer: the pending connect target and the attempt in progress.
  std::optional<ConnectRequest> connect_request;
  std::optional<ConnectRequest> last_connect;  // the last dispatched target, for the retry action
  std::string target_id;
  std::string target_name;
  ConnectStage connect_stage;

  // Status line of the remote-control page (registration errors, host waits).
  std::string status_text;

  // Signal link as the title bar shows it (written by the registration code).
  std::optional<int64_t> signal_retry_at_ms;
  std::optional<int64_t> signal_started_at_ms;
  std::string signal_address;
  std::string signal_error_text;
  bool signal_online = false;
  uint32_t signal_latency_ms = 0;

  // Host approval flow.
  std::optional<PendingRequest> pending_request;
  std::optional<AcceptedRequest> accepted_request;
  std::optional<HostWait> host_wait;
  HostDecision decision = HostDecision::kNone;
  uint64_t decision_request_id = 0;
  HostPermissions incoming_permissions;  // the dialog's six choices
  bool trust_toggle = false;             // "trust this device"
  std::string refusal_text;              // sent with a rejection when not empty

  // Devices page; the connection manager keeps only the group keyed "lan".
  std::vector<DeviceGroup> lan_groups;

  std::optional<SessionInfo> session_info;
  VideoRequest video_settings;
  std::string video_settings_key;

  // Local terminal bridge of the viewer.
  std::string terminal_status;
  uint16_t terminal_port = 0;
  bool terminal_connected = false;
  bool terminal_active = false;

  // Port forwards of the viewer.
  std::string forward_target_text;
  std::string forward_local_text;
  std::string forward_status;
  bool forward_status_ok = false;
  uint32_t forward_status_tunnel = 0;  // the forward a success status is about; it goes with it
  std::vector<ForwardRow> forward_list;

  // Store views the shell keeps; recent connections are reloaded after a session writes one.
  std::vector<RecentConnection> recent_connections;
  std::vector<NodeProfile> node_profiles;  // the first one is active
  bool node_config_changed = false;

  // Client lock. The four switches mirror their flag files (whoever changes one writes the file
  // too); `security_password_set` mirrors "security.txt". The lock is effective while
  // `client_locked`, `lock_on` and `security_password_set` all hold. The security settings ask
  // for "lock now" through `lock_now_requested`, which the next frame update takes.
  bool lock_on = false;
  bool lock_on_remote = true;
  bool lock_on_start = false;
  bool lock_on_min = false;
  bool security_password_set = false;
  bool client_locked = false;
  bool client_locked_for_session = false;  // engaged because of a remote session
  bool lock_setup_open = false;            // the card asks for a new password
  bool lock_guidance_shown = false;        // the set-up guidance opened once this run
  bool lock_now_requested = false;

  // Relay usage: the last report taken from the query (replaced whole by each report) and when
  // the last query started (monotonic milliseconds).
  RelayUsageReport relay_usage;
  std::optional<int64_t> relay_usage_queried_at_ms;

  // File transfer page: the transfer list's snapshot of this frame.
  std::vector<TransferRow> transfer_rows;
  // The services list's rows: the Tailscale row's status line and peers. The two running flags
  // stand for a worker that has not yet reported its end; the rows' start buttons stay disabled
  // while they are set.
  std::string tailscale_status_text;
  std::vector<TailscalePeer> tailscale_peers;
  bool tailscale_running = false;
  bool rustdesk_running = false;
};

// Replaces the toast and stamps it with the current monotonic time.
void show_toast(UiState& ui, std::string_view text);

// A digest of what the connection manager writes into the state and the window shows: the
// codes, the toast, the connect stage, the status and signal texts, the requests, the session,
// the terminal and forward state and the recent list. The session tick compares it around its
// poll, so that a change it made reaches the screen at once rather than with the next frame.
uint64_t connection_view_digest(const UiState& ui);

// Stores a pending connect target; the connect password dialog takes it from there.
void request_connect(UiState& ui, std::string_view target, std::string_view label,
                     std::optional<std::string> password = std::nullopt);

}  // namespace jx
