#pragma once
// Services of the application shell that the connection manager and the views share: the
// toast, the temporary codes, the answer to an incoming request, the connect request, the
// session-id seed and the request to show the main window. Every function taking `UiState` runs
// under the application lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "connect/ui_state.h"

namespace jx {

inline constexpr std::string_view kTrustSaveFailedToast = "保存信任失败，仅允许本次连接";
inline constexpr std::string_view kAcceptedLog = "已接受连接请求，正在建立画面";
inline constexpr std::string_view kRejectedLog = "已拒绝连接请求";
inline constexpr std::string_view kAcceptAudit = "接受连接请求";
inline constexpr std::string_view kRejectAudit = "拒绝连接请求";
inline constexpr std::string_view kAcceptedToast = "已接受，正在建立画面";
inline constexpr std::string_view kHostWaitDirect = "正在建立直连";
inline constexpr std::string_view kShowWindowLog = "收到「显示主界面」外部请求（重复启动）";

// An incoming request can be accepted while fewer than this many whole seconds passed.
inline constexpr int64_t kRequestLifetimeSeconds = 180;

// Replaces the toast and stamps it with the current monotonic time.
void show_toast(UiState& ui, std::string_view text);

// New one-time password, then new assist code, stamped with the current monotonic time.
void regenerate_temp_codes(UiState& ui);

// Whether `input` matches a current code (see store/identity.h for the rule). Reads only.
bool check_temp_code(const UiState& ui, std::string_view input);

// Takes the pending request (nothing happens without one) and records the decision for the
// next poll. A late acceptance (180 whole seconds or more) counts as a rejection. Logs and
// audits the decision; an acceptance also stores trust when asked, shows a toast and starts the
// host wait.
void answer_incoming_request(UiState& ui, bool accept);

// Stores a pending connect target for the next frame update.
void request_connect(UiState& ui, std::string_view target, std::string_view label,
                     std::optional<std::string> password = std::nullopt);

// A 64-bit session id seed from the wall clock (of `default_clock()`).
uint64_t clock_seed();
// The same from a wall-clock reading in nanoseconds since 1970.
uint64_t clock_seed_from_wall_ns(int64_t wall_ns);

// The channel to the window-wake thread; an invalid sender (the default) disables waking.
void set_wake_channel(Sender<bool> sender);
// Asks the window-wake thread to show the main window. Never blocks.
void wake_main_window();

// Process-wide request to show the main window; any thread may raise it.
void request_show_main_window();
// Clears the request; true when it was raised (the caller then logs and shows the window).
bool take_show_main_window_request();

}  // namespace jx
