#pragma once
// The client lock: when it engages (on request, at start, on minimising, during a remote
// session), when it is effective, and what the lock card's three actions do. The lock owns its
// switches, their flag files and the mirror of "security.txt"; it runs on the UI thread under
// the application lock, and its files are written synchronously.
//
// Unlocking has no attempt limit and no delay. Note that during a remote session the remote
// controller sees the card and can type into it like the local user.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "views/lock_card.h"
#include "views/settings_state.h"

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
inline constexpr std::string_view kLockEndSessionLog = "安全锁定：本机用户从锁定卡片结束远程协助";

// The sources of `ClientLock::lock`.
inline constexpr std::string_view kLockSourceTray = "托盘菜单";
inline constexpr std::string_view kLockSourceSettings = "设置页";

// What the lock holds. The four switches mirror their flag files; `security_password_set`
// mirrors "security.txt". The lock is effective while `client_locked`, `lock_on` and
// `security_password_set` all hold.
struct ClientLockState {
  bool lock_on = false;
  bool lock_on_remote = true;
  bool lock_on_start = false;
  bool lock_on_min = false;
  bool security_password_set = false;
  bool client_locked = false;
  bool client_locked_for_session = false;  // engaged because of a remote session
  bool lock_setup_open = false;            // the card asks for a new password
  bool lock_guidance_shown = false;        // the set-up guidance opened once this run
  bool lock_now_requested = false;         // "锁定" in the security settings, for the next frame
};

// The client lock of this program. The application owns one; everything else reads `state()`.
// The methods that may show a toast return its text; the caller shows it.
class ClientLock {
 public:
  ClientLock() = default;
  explicit ClientLock(const ClientLockState& initial) : state_(initial) {}

  // The switches from their flag files and the password's presence from "security.txt".
  static ClientLock load();

  const ClientLockState& state() const { return state_; }

  // True while the lock hides the window: engaged, switched on and a password stored.
  bool effective() const;
  // Whether the card is shown this frame, and in which mode.
  bool card_shown() const;
  bool card_setup_mode() const { return !state_.security_password_set; }

  // "Lock now" from the security settings, taken by the next frame's lock step.
  void request_lock_now() { state_.lock_now_requested = true; }
  bool take_lock_now_request() { return std::exchange(state_.lock_now_requested, false); }

  // The lock on request (tray, security settings): with the lock off only the toast
  // "客户端锁定未开启…"; otherwise the card's texts are emptied and the client locks (audited
  // "安全锁定" with `source`) or, without a password, the set-up card opens.
  std::optional<std::string> lock(LockCardInput& card, std::string_view source);

  // The minimise trigger: locks when `lock_on_min` and a password hold, the lock is not yet
  // engaged and the window reports itself minimised.
  void on_minimise(bool window_minimised);

  // The set-up guidance, the start lock and the session lock, in this order. `startup_done` is
  // false only in the first frame. `hosting` is true while this device is being controlled (a
  // host session): only such a session keeps the client locked; the user's own outgoing session
  // never does, or the viewer could not reach its own disconnect button. Returns true when the
  // guidance asks for the window's focus.
  bool run_triggers(LockCardInput& card, bool startup_done, bool hosting);

  // Carries out the card's actions after it was drawn: set (trim, check, store, lock), unlock
  // (verify; no attempt limit) and switch off (persistent).
  std::optional<std::string> apply_card_actions(LockCardInput& card, const LockCardActions& actions, Clock& clock);

  // One of the four switches (kLockOn, kLockOnRemote, kLockOnStart, kLockOnMin) from the
  // security settings, written to its flag file. Switched on without a password the set-up card
  // opens; switched off, the lock and its card go away. Returns the file's write.
  Status set_switch(SettingFlag flag, bool on);
  // Stores the security password (already checked and trimmed); the lock's mirror follows a
  // stored one only.
  Status store_password(std::string_view password, Clock& clock);
  // Clears the stored password: the lock releases. A lock that was switched on is then switched
  // off with `switch_off_lock`.
  Status clear_password(Clock& clock);
  // Switches the lock off and writes its flag file; nothing happens when it is already off.
  Status switch_off_lock();

 private:
  void engage(std::string_view audit_detail);
  std::optional<std::string> set_up_password(LockCardInput& card, Clock& clock);
  std::optional<std::string> unlock(LockCardInput& card);
  std::optional<std::string> switch_off_from_card(LockCardInput& card);

  ClientLockState state_;
};

}  // namespace jx
