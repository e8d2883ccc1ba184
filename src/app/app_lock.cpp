// The client lock inside the frame update: its triggers before the connection steps and its
// card after the drawing. UI thread, under the application lock.

#include <utility>

#include "app/app.h"
#include "app/client_lock.h"
#include "views/lock_card.h"
#include "views/theme.h"

namespace jx {
namespace {

// How soon the frame that hands the keyboard focus to the card's field follows the request.
constexpr int kLockFocusFrameDelayMs = 16;

}  // namespace

void App::run_lock_steps(WindowPort& window) {
  // 4. The tray's "安全锁定", after the window was shown.
  if (std::exchange(tray_lock_requested, false)) lock_client(ui, views.lock_card, kLockSourceTray);
  // 6. Lock on minimise (hiding to the tray is not minimising and does not lock).
  lock_on_minimise(ui, window.minimised());
  // 10. Lock now, from the security settings.
  if (std::exchange(ui.lock_now_requested, false)) lock_client(ui, views.lock_card, kLockSourceSettings);
  // 13. Set-up guidance, lock at start, lock while this device is being controlled.
  if (run_lock_triggers(ui, views.lock_card, shell.startup_done, connection.hosting())) window.focus();
}

void App::draw_client_lock() {
  if (!lock_card_shown(ui)) return;
  const LockCardActions actions = lock_overlay(palette(views.dark_theme), views.lock_card, lock_card_setup_mode(ui));
  if (actions.focus_pending && repaint_handle) repaint_handle->request_repaint_after(kLockFocusFrameDelayMs);
  apply_lock_card_actions(ui, views.lock_card, actions, *runtime.clock);
}

}  // namespace jx
