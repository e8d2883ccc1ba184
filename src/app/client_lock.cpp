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

void engage(UiState& ui, std::string_view audit_detail) {
  ui.client_locked = true;
  append_audit_log(kLockAuditAction, audit_detail);
}

void set_up_password(UiState& ui, LockCardInput& card, Clock& clock) {
  const std::string password(trim_unicode(card.password));
  const std::string confirmation(trim_unicode(card.confirmation));
  if (password.size() < 4) {
    card.notice = kLockTooShort;
    log_line(kLockTooShortLog);
    return;
  }
  if (password != confirmation) {
    card.notice = kLockMismatch;
    log_line(kLockMismatchLog);
    return;
  }
  // A password that could not be stored would lock the client behind a password that does not
  // exist: the card stays in set-up with the reason instead.
  Status stored = set_security_password(password, clock);
  if (!stored.ok()) {
    card.notice = format_text(kLockSetFailed, {stored.error().text});
    return;
  }
  ui.security_password_set = true;
  clear_card_texts(card);
  ui.lock_setup_open = false;
  ui.client_locked = true;
  append_audit_log(kSetPasswordAuditAction, kSetPasswordAuditDetail);
  show_toast(ui, kLockSetToast);
  log_line(kLockSetLog);
}

void unlock(UiState& ui, LockCardInput& card) {
  if (!verify_security_password(card.password)) {
    card.notice = kLockWrongPassword;
    return;
  }
  ui.client_locked = false;
  ui.client_locked_for_session = false;
  clear_card_texts(card);
  show_toast(ui, kUnlockedToast);
  append_audit_log(kUnlockAuditAction, "");
}

void switch_off(UiState& ui, LockCardInput& card) {
  ui.lock_setup_open = false;
  ui.lock_on = false;
  clear_card_texts(card);
  Status saved = write_flag_file(kFlagLockOn, false);
  show_toast(ui, saved.ok() ? std::string(kLockSwitchedOffToast)
                            : format_text(kSettingNotSavedToast, {saved.error().text}));
}

}  // namespace

void load_lock_settings(UiState& ui) {
  ui.lock_on = read_flag_file(kFlagLockOn, false);
  ui.lock_on_remote = read_flag_file(kFlagLockOnRemote, true);
  ui.lock_on_start = read_flag_file(kFlagLockOnStart, false);
  ui.lock_on_min = read_flag_file(kFlagLockOnMin, false);
  ui.security_password_set = security_password_is_set();
}

bool client_lock_effective(const UiState& ui) {
  return ui.client_locked && ui.lock_on && ui.security_password_set;
}

bool lock_card_shown(const UiState& ui) {
  if (client_lock_effective(ui)) return true;
  return ui.lock_setup_open && (ui.client_locked || !ui.security_password_set);
}

void lock_client(UiState& ui, LockCardInput& card, std::string_view source) {
  if (!ui.lock_on) {
    show_toast(ui, kLockOffToast);
    return;
  }
  clear_card_texts(card);
  if (ui.security_password_set) {
    ui.lock_setup_open = false;
    engage(ui, source);
    log_line(format_text("安全锁定：来源 {}", {source}));
  } else {
    ui.lock_setup_open = true;
    ui.client_locked = false;
    log_line(format_text("安全锁定：未设密码，改为引导设置密码（来源 {}）", {source}));
  }
}

void lock_on_minimise(UiState& ui, bool window_minimised) {
  // An engaged lock that is not effective (lock switched off) is not engaged again, so that a
  // minimised window does not log the same lock every frame.
  if (!window_minimised || !ui.lock_on_min || !ui.security_password_set || ui.client_locked) return;
  ui.client_locked = true;
  log_line(kMinimiseLockLog);
}

bool run_lock_triggers(UiState& ui, LockCardInput& card, bool startup_done, bool hosting) {
  bool wants_focus = false;
  if (ui.lock_on && !ui.security_password_set && !ui.lock_guidance_shown) {
    ui.lock_setup_open = true;
    ui.lock_guidance_shown = true;
    ui.client_locked = false;
    log_line(kGuidanceLog);
    wants_focus = true;
  }
  if (!startup_done && ui.lock_on_start) {
    if (ui.security_password_set) {
      engage(ui, kStartLockDetail);
    } else {
      ui.lock_setup_open = true;
    }
  }
  if (ui.lock_on_remote) {
    if (hosting) {
      if (!ui.client_locked && ui.security_password_set) {
        ui.client_locked_for_session = true;
        engage(ui, kSessionLockDetail);
      }
    } else if (ui.client_locked_for_session) {
      ui.client_locked_for_session = false;
      if (ui.client_locked) {
        ui.client_locked = false;
        card.password.clear();
        card.notice.clear();
        log_line(kSessionEndUnlockLog);
      }
    }
  }
  return wants_focus;
}

void apply_lock_card_actions(UiState& ui, LockCardInput& card, const LockCardActions& actions, Clock& clock) {
  if (actions.set) set_up_password(ui, card, clock);
  if (actions.unlock) unlock(ui, card);
  if (actions.switch_off) switch_off(ui, card);
}

}  // namespace jx
