#pragma once
// What the views show. It lives inside the application object and is touched only under the
// application lock, on the UI thread or on "jx-session-tick". What the connection manager
// publishes (connection_status.h) reaches the views as a copy in `connection`; its notices
// (toasts, the page, the "lan" device group's rows) are applied here by the application
// (`apply_connection_notice`), and the controllers of the outside features keep their rows'
// state here. The views take it as const and ask for every
// change through `UiAction` values, which the frame update carries out (the pages' own typed
// texts live in `ViewState`).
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

// Replaces the toast and stamps it with the current monotonic time of `ui.clock`.
void show_toast(UiState& ui, std::string_view text);

// Applies one of the connection manager's notices to what the views show; `status` is the
// manager's status as the notice was taken. The window request and the recent list are the
// caller's: a kShowWindow notice only raises `show_window_requested`, a kRecentChanged notice
// changes nothing here (the caller reads the list again from its store).
void apply_connection_notice(UiState& ui, const ConnectionNotice& notice, const ConnectionStatus& status);

// A digest of what the connection manager writes into the state and the window shows: the
// codes, the toast, the connect stage, the status and signal texts, the requests, the session,
// the terminal and forward state and the recent list. The session tick compares it around its
// poll, so that a change it made reaches the screen at once rather than with the next frame.
uint64_t connection_view_digest(const UiState& ui, const ConnectionStatus& status);

// Stores a pending connect target; the connect password dialog takes it from there.
void request_connect(UiState& ui, std::string_view target, std::string_view label,
                     std::optional<std::string> password = std::nullopt);

}  // namespace jx
