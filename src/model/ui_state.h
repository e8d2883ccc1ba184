#pragma once
// What the views show of the shell itself: the page, the toast, this device's identity, the
// pending connect target, the device groups, the recent list, the node profiles and the transfer
// rows. It lives inside the application object and is touched only under the application lock,
// on the UI thread or on "jx-session-tick".
//
// State that has an owner of its own stays with that owner: the connection state with the
// connection manager (connection_status.h), the client lock with the application's `ClientLock`,
// the outside services' rows with their controllers. What the connection manager and the
// controllers publish reaches the views only as copies (`connection`, `services`) that the frame
// update takes before the drawing; the manager's notices (toasts, the page, the "lan" device
// group's rows) are applied here by the application (`apply_connection_notice`).
//
// The views take it as const and ask for every change through `UiAction` values, which the
// frame update carries out (the pages' own typed texts live in `ViewState`).
//
// Times are milliseconds on the monotonic clock of `UiState::clock`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "model/connection_status.h"
#include "model/outside_services.h"
#include "model/records.h"
#include "proto/messages.h"
#include "proto/node_profile.h"
#include "proto/video_request.h"

namespace jx {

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

// The device group that lists the devices found on the LAN.
inline constexpr std::string_view kLanGroupKey = "lan";
inline constexpr std::string_view kLanGroupLabel = "局域网设备";
inline constexpr uint8_t kLanGroupIcon = 2;

struct DeviceGroup {
  std::vector<DeviceRow> rows;
  std::string key;
  std::string label;
  uint8_t collapsed = 0;  // rows are drawn only while 0
  uint8_t icon = 0;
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

struct UiState {
  // The clock of the times below: the application points it at the runtime's clock when it
  // creates the state; a state made on its own reads the machine's.
  Clock* clock = &machine_clock();

  MainPage page = MainPage::kRemoteControl;

  // This device.
  std::string own_id;
  std::string own_name;

  std::optional<Toast> toast;
  // Raised when an incoming request wants the local user: the frame update shows the window.
  bool show_window_requested = false;

  // Viewer: the pending connect target and the attempt in progress.
  std::optional<ConnectRequest> connect_request;
  std::optional<ConnectRequest> last_connect;  // the last dispatched target, for the retry action

  // What the connection manager last published, as the views read it (the frame update copies
  // it from `ConnectionManager::status()` before the drawing; nothing else writes it).
  ConnectionStatus connection;

  // Devices page: this device's group and the group keyed "lan", whose rows follow
  // `connection.lan_devices` (apply_connection_notice).
  std::vector<DeviceGroup> lan_groups;

  // The session page shows the terminal panel (the bridge may run without it).
  bool terminal_active = false;

  // Store views the shell keeps; recent connections are reloaded after a session writes one.
  std::vector<RecentConnection> recent_connections;
  std::vector<NodeProfile> node_profiles;  // the first one is active

  // File transfer page: the transfer list's snapshot of this frame.
  std::vector<TransferRow> transfer_rows;
  // What the outside-service controllers publish (the Tailscale, RustDesk and relay usage rows),
  // as the views read it: the frame update copies it from the controllers before the drawing;
  // nothing else writes it.
  ServiceRows services;
};

// Replaces the toast and stamps it with the current monotonic time of `ui.clock`.
void show_toast(UiState& ui, std::string_view text);

// Applies one of the connection manager's notices to what the views show; `status` is the
// manager's status as the notice was taken. The window request and the recent list are the
// caller's: a kShowWindow notice only raises `show_window_requested`, a kRecentChanged notice
// changes nothing here (the caller reads the list again from its store).
void apply_connection_notice(UiState& ui, const ConnectionNotice& notice, const ConnectionStatus& status);

// A digest of what the connection manager's status and notices change of what the window shows:
// the codes, the toast, the connect stage, the status and signal texts, the requests, the
// session, the terminal and forward state and the recent list. The session tick compares it around its
// poll, so that a change it made reaches the screen at once rather than with the next frame.
uint64_t connection_view_digest(const UiState& ui, const ConnectionStatus& status);

// Stores a pending connect target; the connect password dialog takes it from there.
void request_connect(UiState& ui, std::string_view target, std::string_view label,
                     std::optional<std::string> password = std::nullopt);

}  // namespace jx
