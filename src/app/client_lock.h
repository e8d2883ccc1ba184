#pragma once
// The client lock: when it engages (on request, at start, on minimising, during a remote
// session), when it is effective, and what the lock card's three actions do. Everything here
// works on the lock fields of `UiState` and the card's typed texts, and runs on the UI thread under the application lock;
// the security password file and the "lock_on" flag file are written synchronously.
//
// Unlocking has no attempt limit and no delay. Note that during a remote session the remote
// controller sees the card and can type into it like the local user.

#include <string_view>

#include "base/clock.h"
#include "model/ui_state.h"
#include "views/lock_card.h"

namespace jx {

inline constexpr std::string_view kLockOffToast = "客户端锁定未开启，可在「设置 → 安全」中打开";
inline constexpr std::string_view kLockAuditAction = "安全锁定";
inline constexpr std::string_view kUnlockAuditAction = "解除安全锁定";
inline constexpr std::string_view kSetPasswordAuditAction = "设置固定密码";
inline constexpr std::string_view kSetPasswordAuditDetail = "锁定引导";
inline constexpr std::string_view kStartLockDetail = "启动自动锁定";
inline constexpr std::string_view kSessionLockDetail = "远程协助期间自动锁定";
inline constexpr std::string_view kLockTooShort = "密码至少 4 位";
inline constexpr std::string_view kLockTooShortLog = "锁定引导：密码少于 4 位被拒";
inline constexpr std::string_view kLockMismatch = "两次输入的密码不一致";
inline constexpr std::string_view kLockMismatchLog = "锁定引导：两次密码不一致被拒";
inline constexpr std::string_view kLockSetToast = "密码已设置，客户端已锁定";
inline constexpr std::string_view kLockSetLog = "安全锁定：密码设置完成，进入锁定态";
inline constexpr std::string_view kLockSetFailed = "保存密码失败：{}";
inline constexpr std::string_view kUnlockedToast = "已解锁";
inline constexpr std::string_view kLockWrongPassword = "密码不正确，请重试";
inline constexpr std::string_view kLockSwitchedOffToast = "已关闭客户端锁定";
inline constexpr std::string_view kMinimiseLockLog = "窗口最小化：自动锁定";
inline constexpr std::string_view kGuidanceLog = "客户端锁定已开启但未设密码：弹出设置密码引导";
inline constexpr std::string_view kSessionEndUnlockLog = "远程协助结束：自动解除锁定";

// The sources of `lock_client`.
inline constexpr std::string_view kLockSourceTray = "托盘菜单";
inline constexpr std::string_view kLockSourceSettings = "设置页";

// Fills the lock fields of `ui` from the flag files and "security.txt" (once, at start).
void load_lock_settings(UiState& ui);

// True while the lock hides the window: engaged, switched on and a password stored.
bool client_lock_effective(const UiState& ui);

// Whether the card is shown this frame, and in which mode.
bool lock_card_shown(const UiState& ui);
inline bool lock_card_setup_mode(const UiState& ui) { return !ui.security_password_set; }

// The lock on request (tray, security settings): with the lock off only the toast
// "客户端锁定未开启…"; otherwise the card's texts are emptied and the client locks (audited
// "安全锁定" with `source`) or, without a password, the set-up card opens.
void lock_client(UiState& ui, LockCardInput& card, std::string_view source);

// The minimise trigger: locks when `lock_on_min` and a password hold, the lock is not yet
// engaged and the window reports itself minimised.
void lock_on_minimise(UiState& ui, bool window_minimised);

// The set-up guidance, the start lock and the session lock, in this order. `startup_done` is
// false only in the first frame. `hosting` is true while this device is being controlled (a host
// session): only such a session keeps the client locked; the user's own outgoing session never
// does, or the viewer could not reach its own disconnect button. Returns true when the guidance
// asks for the window's focus.
bool run_lock_triggers(UiState& ui, LockCardInput& card, bool startup_done, bool hosting);

// Carries out the card's actions after it was drawn: set (trim, check, store, lock), unlock
// (verify; no attempt limit) and switch off (persistent).
void apply_lock_card_actions(UiState& ui, LockCardInput& card, const LockCardActions& actions, Clock& clock);

}  // namespace jx
