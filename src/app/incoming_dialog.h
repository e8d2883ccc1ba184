#pragma once
// The modal card that asks the local user about an incoming request. UI thread, inside an ImGui
// frame. Drawing edits `incoming_permissions` and `trust_toggle`; the caller applies the answer.

#include <cstdint>
#include <string_view>

#include "connect/ui_state.h"
#include "views/theme.h"

namespace jx {

inline constexpr std::string_view kIncomingTitle = "请求远程控制本机";
inline constexpr std::string_view kIncomingNote = "接受后可观看整个屏幕。勾选以允许其他操作。";
inline constexpr std::string_view kTrustLabel = "信任此设备，验证设备密钥后可按此权限接入";

enum class DialogAnswer { kNone, kAccept, kReject };

// Whole seconds left of the 180-s limit, rounded up: 180 at arrival, 179 a fraction later, 0
// from 180 s on.
int64_t request_countdown_seconds(int64_t elapsed_ms);

// Draws the dialog for `ui.pending_request` (which must be set); `now_ms` is monotonic time.
DialogAnswer draw_incoming_request_dialog(UiState& ui, const Palette& p, int64_t now_ms);

}  // namespace jx
