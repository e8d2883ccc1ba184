// The client lock inside the frame update: its triggers before the connection steps and its
// card after the drawing. UI thread, under the application lock.

#include <optional>
#include <string>

#include "app/app.h"
#include "app/client_lock.h"
#include "base/log.h"
#include "views/lock_card.h"
#include "views/theme.h"

namespace jx {
namespace {

// How soon the frame that hands the keyboard focus to the card's field follows the request.
constexpr int kLockFocusFrameDelayMs = 16;

}  // namespace

void App::run_lock_steps(WindowPort& window) {
  // 4. The tray's "安全锁定", after the window was shown.
  if (std::exchange(tray_lock_requested, false)) {
    if (std::optional<std::string> toast = client_lock.lock(views.lock_card, kLockSourceTray)) show_toast(ui, *toast);
  }
  // 6. Lock on minimise (hiding to the tray is not minimising and does not lock).
  client_lock.on_minimise(window.minimised());
  // 10. Lock now, from the security settings.
  if (client_lock.take_lock_now_request()) {
    if (std::optional<std::string> toast = client_lock.lock(views.lock_card, kLockSourceSettings)) show_toast(ui, *toast);
  }
  // 13. Set-up guidance, lock at start, lock while this device is being controlled.
  if (client_lock.run_triggers(views.lock_card, shell.startup_done, connection.hosting())) window.focus();
}

void App::draw_client_lock() {
  if (!client_lock.card_shown()) return;
  const bool hosting = connection.hosting();
  const LockCardActions actions =
      lock_overlay(palette(views.dark_theme), views.lock_card, client_lock.card_setup_mode(), hosting);
  if (actions.focus_pending && repaint_handle) repaint_handle->request_repaint_after(kLockFocusFrameDelayMs);
  // The person at this device ends the session from the card; the session's end releases the
  // lock it engaged.
  if (actions.end_session && hosting) {
    log_line(kLockEndSessionLog);
    connection.disconnect_session();
    show_toast(ui, kDisconnectedToast);
  }
  if (std::optional<std::string> toast = client_lock.apply_card_actions(views.lock_card, actions, *runtime.clock)) {
    show_toast(ui, *toast);
  }
}

}  // namespace jx
