/*
 * Runs the client lock as a small state machine over one ClientLockState. Loading fills the
 * switches and the password mirror; after that, requests, triggers and card actions set or clear
 * the engaged flag and the set-up flag. What the user meets is derived from these on each query,
 * so an engaged flag alone hides nothing. Card texts belong to the caller and are passed in, and
 * refusals come back as notices on the card while successes come back as toast text.
 */
#include "app/client_lock.h"

#include <string>

#include "base/log.h"
#include "base/text.h"
#include "store/security.h"
#include "store/settings.h"

namespace jx {
namespace {

void clear_card_texts(LockCardInput& card) {
  card.password.clear();
  card.confirmation.clear();
  card.notice.clear();
}

}  // namespace

// Only the switches and the password mirror are loaded; the engaged and set-up flags keep their
// defaults, so a new run begins unlocked until a trigger or request engages it.
ClientLock ClientLock::load() {
  ClientLockState s;
  s.lock_on = read_flag_file(kFlagLockOn, false);
  s.lock_on_remote = read_flag_file(kFlagLockOnRemote, true);
  s.lock_on_start = read_flag_file(kFlagLockOnStart, false);
  s.lock_on_min = read_flag_file(kFlagLockOnMin, false);
  s.security_password_set = security_password_is_set();
  return ClientLock(s);
}

bool ClientLock::effective() const {
  return state_.client_locked && state_.lock_on && state_.security_password_set;
}

bool ClientLock::card_shown() const {
  if (effective()) return true;
  // A leftover set-up flag does not show the card by itself: when a password is stored through
  // store_password while the guidance is open, the flag stays true, but with the client unlocked
  // this yields false.
  return state_.lock_setup_open && (state_.client_locked || !state_.security_password_set);
}

// Checks nothing itself: callers make sure a password is stored first, and effective() still
// requires the lock switch.
void ClientLock::engage(std::string_view audit_detail) {
  state_.client_locked = true;
  append_audit_log(kLockAuditAction, audit_detail);
}

std::optional<std::string> ClientLock::set_up_password(LockCardInput& card, Clock& clock) {
  const std::string password(trim_unicode(card.password));
  const std::string confirmation(trim_unicode(card.confirmation));
  // The length is taken after trimming, so "  abc " counts as 3 and is refused.
  if (password.size() < 4) {
    card.notice = kLockTooShort;
    log_line(kLockTooShortLog);
    return std::nullopt;
  }
  if (password != confirmation) {
    card.notice = kLockMismatch;
    log_line(kLockMismatchLog);
    return std::nullopt;
  }
  // A password that could not be stored would lock the client behind a password that does not
  // exist: the card stays in set-up with the reason instead.
  Status stored = store_password(password, clock);
  if (!stored.ok()) {
    card.notice = format_text(kLockSetFailed, {stored.error().text});
    return std::nullopt;
  }
  // Reached only after a successful store, so a refused or failed attempt keeps what the user
  // typed.
  clear_card_texts(card);
  state_.lock_setup_open = false;
  state_.client_locked = true;
  append_audit_log(kSetPasswordAuditAction, kSetPasswordAuditDetail);
  log_line(kLockSetLog);
  return std::string(kLockSetToast);
}

std::optional<std::string> ClientLock::unlock(LockCardInput& card) {
  if (!verify_security_password(card.password)) {
    card.notice = kLockWrongPassword;
    return std::nullopt;
  }
  state_.client_locked = false;
  // The session mark goes with the lock, so a later lock made by hand is not released when the
  // session ends.
  state_.client_locked_for_session = false;
  clear_card_texts(card);
  append_audit_log(kUnlockAuditAction, "");
  return std::string(kUnlockedToast);
}

std::optional<std::string> ClientLock::switch_off_from_card(LockCardInput& card) {
  state_.lock_setup_open = false;
  // Dropping this switch is enough to make effective() false. It changes before the write, so a
  // failed save still leaves the lock off for this run.
  state_.lock_on = false;
  clear_card_texts(card);
  Status saved = write_flag_file(kFlagLockOn, false);
  return saved.ok() ? std::string(kLockSwitchedOffToast) : format_text(kSettingNotSavedToast, {saved.error().text});
}

std::optional<std::string> ClientLock::lock(LockCardInput& card, std::string_view source) {
  if (!state_.lock_on) return std::string(kLockOffToast);
  clear_card_texts(card);
  if (state_.security_password_set) {
    state_.lock_setup_open = false;
    engage(source);
    log_line(format_text("安全锁定：来源 {}", {source}));
  } else {
    // Without a password nothing could unlock the client, so the request opens set-up and leaves
    // it unlocked.
    state_.lock_setup_open = true;
    state_.client_locked = false;
    log_line(format_text("安全锁定：未设密码，改为引导设置密码（来源 {}）", {source}));
  }
  return std::nullopt;
}

void ClientLock::on_minimise(bool window_minimised) {
  // An engaged lock that is not effective (lock switched off) is not engaged again, so that a
  // minimised window does not log the same lock every frame.
  if (!window_minimised || !state_.lock_on_min || !state_.security_password_set || state_.client_locked) return;
  state_.client_locked = true;
  log_line(kMinimiseLockLog);
}

bool ClientLock::run_triggers(LockCardInput& card, bool startup_done, bool hosting) {
  ClientLockState& s = state_;
  bool wants_focus = false;
  if (s.lock_on && !s.security_password_set && !s.lock_guidance_shown) {
    s.lock_setup_open = true;
    s.lock_guidance_shown = true;
    s.client_locked = false;
    log_line(kGuidanceLog);
    wants_focus = true;
  }
  // Runs before the session trigger: a client locked here is already engaged when hosting is
  // checked, so it gets no session mark and stays locked after the session.
  if (!startup_done && s.lock_on_start) {
    if (s.security_password_set) {
      engage(kStartLockDetail);
    } else {
      s.lock_setup_open = true;
    }
  }
  if (s.lock_on_remote) {
    if (hosting) {
      // Tested on every call, not only when a session begins, so a client unlocked while still
      // hosting is locked again by the next call.
      if (!s.client_locked && s.security_password_set) {
        s.client_locked_for_session = true;
        engage(kSessionLockDetail);
      }
    } else if (s.client_locked_for_session) {
      s.client_locked_for_session = false;
      // The lock may already have been released another way, such as by its switch; then only the
      // mark is dropped.
      if (s.client_locked) {
        s.client_locked = false;
        card.password.clear();
        card.notice.clear();
        log_line(kSessionEndUnlockLog);
      }
    }
  }
  return wants_focus;
}

std::optional<std::string> ClientLock::apply_card_actions(LockCardInput& card, const LockCardActions& actions,
                                                          Clock& clock) {
  // Each action's toast replaces an earlier one, as toasts do.
  std::optional<std::string> toast;
  auto keep = [&toast](std::optional<std::string> text) {
    // An action without a toast leaves the earlier text in place.
    if (text) toast = std::move(text);
  };
  if (actions.set) keep(set_up_password(card, clock));
  if (actions.unlock) keep(unlock(card));
  if (actions.switch_off) keep(switch_off_from_card(card));
  return toast;
}

Status ClientLock::set_switch(SettingFlag flag, bool on) {
  std::string_view key;
  switch (flag) {
    case SettingFlag::kLockOn:
      key = kFlagLockOn;
      state_.lock_on = on;
      if (on && !state_.security_password_set) state_.lock_setup_open = true;
      if (!on) {
        state_.client_locked = false;
        state_.lock_setup_open = false;
      }
      break;
    case SettingFlag::kLockOnRemote:
      key = kFlagLockOnRemote;
      state_.lock_on_remote = on;
      break;
    case SettingFlag::kLockOnStart:
      key = kFlagLockOnStart;
      state_.lock_on_start = on;
      break;
    case SettingFlag::kLockOnMin:
      key = kFlagLockOnMin;
      state_.lock_on_min = on;
      break;
    case SettingFlag::kMinimizeToTray:
    case SettingFlag::kPrivacyMode:
      // Returns before the write below, because no key was chosen for these flags.
      return Error("不是客户端锁定的开关");
  }
  return write_flag_file(key, on);
}

Status ClientLock::store_password(std::string_view password, Clock& clock) {
  Status stored = set_security_password(password, clock);
  if (stored.ok()) state_.security_password_set = true;
  return stored;
}

Status ClientLock::clear_password(Clock& clock) {
  Status cleared = set_security_password("", clock);
  // A failed clear leaves the mirror and the engaged flag as they were, so the lock is not
  // released.
  if (!cleared.ok()) return cleared;
  state_.security_password_set = false;
  state_.client_locked = false;
  return Ok{};
}

Status ClientLock::switch_off_lock() {
  if (!state_.lock_on) return Ok{};
  state_.lock_on = false;
  return write_flag_file(kFlagLockOn, false);
}

}  // namespace jx
