#pragma once
// What the settings page keeps and asks for. `SettingsView` lives in `ViewState::settings`: the
// first block is filled by the frame update before every drawing of the page (stored settings
// the views may not read themselves), the second is the page's own state between frames.
// `SettingsRequest` is what a control asks the frame update to do (write a setting, store a
// password, change a trust record, read the diagnostics, copy, open a link); the update carries
// it out right after the drawing, in the same frame. Main thread only, under the application lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/messages.h"

namespace jx {

// One trusted device as the security section shows it.
struct TrustedDeviceRow {
  std::string device_id;
  HostPermissions permissions;
  bool key_bound = false;
  bool operator==(const TrustedDeviceRow&) const = default;
};

// One read of the connection diagnostics, as "连接诊断" shows it in lines: the stage of the
// current attempt, the last failure and the routes that last worked (newest first). Addresses
// are "host:port", empty where a route had none.
struct DiagnosticsSnapshot {
  struct Route {
    std::string path;  // route label ("局域网", "P2P", "中继" …)
    std::string signal;
    std::string relay;
    bool operator==(const Route&) const = default;
  };
  struct Failure {
    std::string stage;
    std::string signal;
    std::string relay;
    bool operator==(const Failure&) const = default;
  };
  std::string stage;
  std::optional<Failure> last_failure;
  std::vector<Route> history;
  bool operator==(const DiagnosticsSnapshot&) const = default;
};

struct SettingsView {
  // Filled by the frame update each frame the page is drawn.
  bool autostart_enabled = false;
  bool minimize_to_tray = false;
  bool tray_ready = false;  // the tray icon exists
  float ui_scale = 1.0f;
  bool security_password_set = false;
  bool lock_on = false;
  bool lock_on_remote = true;
  bool lock_on_start = false;
  bool lock_on_min = false;
  std::vector<TrustedDeviceRow> trusted;  // ascending device ID, byte by byte
  uint32_t monitor_count = 1;             // already clamped to 1..255

  // The page's own state.
  bool password_editor_open = false;
  std::string new_password_text;      // "lock-pwd-new"
  std::string confirm_password_text;  // "lock-pwd-confirm"
  bool trusted_list_expanded = false;
  bool fullscreen_on_session = true;  // shown and kept; nothing acts on it
  bool scale_focused = false;         // the scale slider holds the keyboard focus
  // The last snapshot: compact JSON, which "复制诊断" copies (empty until read), and the same
  // snapshot as the lines shown.
  std::string route_diagnostics_text;
  DiagnosticsSnapshot route_diagnostics;
  // Frames left in which the page scrolls its "连接" section to the top (two: the first frame
  // of a page not drawn before does not know its height yet).
  uint8_t scroll_to_connection = 0;
};

// The on/off settings a switch of the page writes.
enum class SettingFlag : uint8_t {
  kMinimizeToTray,  // "minimize_to_tray.txt"
  kLockOn,          // flag "lock_on"
  kLockOnRemote,    // flag "lock_on_remote"
  kLockOnStart,     // flag "lock_on_start"
  kLockOnMin,       // flag "lock_on_min"
  kPrivacyMode,     // not stored; audited
};

namespace settings_request {

struct SetAutostart {
  bool on = false;
};
struct SetFlag {
  SettingFlag flag = SettingFlag::kMinimizeToTray;
  bool on = false;
};
struct SetUiScale {  // already on the 0.05 grid with two decimals
  float scale = 1.0f;
};
struct SelectVideoKey {  // load the picture settings of `key` ("" the new-device default)
  std::string key;
};
struct SavePassword {  // "保存" with both fields as typed
  std::string password;
  std::string confirmation;
};
struct ClearPassword {};
struct SetTrustedRights {
  std::string device_id;
  HostPermissions permissions;
};
struct RevokeTrust {
  std::string device_id;
};
struct ReadDiagnostics {};
struct CopyText {  // onto the system clipboard, unchanged
  std::string text;
};
struct OpenLink {  // http or https only
  std::string url;
};

}  // namespace settings_request

using SettingsRequest =
    std::variant<settings_request::SetAutostart, settings_request::SetFlag, settings_request::SetUiScale,
                 settings_request::SelectVideoKey, settings_request::SavePassword, settings_request::ClearPassword,
                 settings_request::SetTrustedRights, settings_request::RevokeTrust,
                 settings_request::ReadDiagnostics, settings_request::CopyText, settings_request::OpenLink>;

// Texts of the page that the frame update and the tests share.
inline constexpr std::string_view kAutostartOnText = "已设为开机自启";
inline constexpr std::string_view kAutostartOffText = "已取消开机自启";
inline constexpr std::string_view kTrayNotReadyToast = "托盘未就绪，关闭窗口仍会直接退出";
inline constexpr std::string_view kPasswordTooShortToast = "密码至少 4 位";
inline constexpr std::string_view kPasswordMismatchToast = "两次输入的密码不一致";
inline constexpr std::string_view kPasswordSavedToast = "安全密码已保存";
inline constexpr std::string_view kPasswordClearedToast = "已清除安全密码，客户端锁定已随之关闭";
inline constexpr std::string_view kRightsSavedToast = "已更新权限；该设备需重新连接";
inline constexpr std::string_view kRightsFailedToast = "保存权限失败";
inline constexpr std::string_view kTrustRevokedToast = "已撤销设备信任";
inline constexpr std::string_view kTrustRevokeFailedToast = "撤销设备信任写入失败";

}  // namespace jx
