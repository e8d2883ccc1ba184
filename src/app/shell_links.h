#pragma once
// The shell's part of the runtime: the tray command and window-wake channels, the tray, the link
// opener, the exit request, the cells that "jx-window-wake" reads (the native window and the
// GUI's repaint handle) and the threads and jobs the program owns. Every member may be used from
// any thread unless its comment says otherwise.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/opener.h"
#include "app/owned_threads.h"
#include "base/channel.h"
#include "base/repaint.h"
#include "platform/null/tray_null.h"
#include "platform/tray.h"

namespace jx {

// The tray's requests to the frame update, one byte each.
enum class TrayCommand : uint8_t { kShow = 0, kLock = 1, kHelp = 2, kUpdates = 3, kIconClick = 4 };

struct WakeSignal {};

enum class ExitSource : uint8_t { kWindow, kTray, kSignal };

struct ShellLinks {
  ShellLinks() {
    auto [command_tx, command_rx] = make_channel<TrayCommand>(0);
    tray_commands = std::move(command_tx);
    tray_command_rx = std::move(command_rx);
    auto [wake_tx, wake_rx_end] = make_channel<WakeSignal>(1);
    wake = std::move(wake_tx);
    wake_rx = std::move(wake_rx_end);
  }

  // Tray commands: the tray sends, the frame update drains (UI thread). Unbounded.
  Sender<TrayCommand> tray_commands;
  Receiver<TrayCommand> tray_command_rx;
  // Window wake-ups: capacity 1, so a wake-up while one is pending is dropped. The receiver
  // moves into "jx-window-wake" when that thread starts.
  Sender<WakeSignal> wake;
  Receiver<WakeSignal> wake_rx;

  // The tray; a null tray until `start_tray` ran. Set before the window opens, read after.
  std::shared_ptr<Tray> tray = std::make_shared<NullTray>();
  // Where links open (`Runtime::open_link`); tests put a recording one here.
  std::shared_ptr<LinkOpener> opener = std::make_shared<SystemLinkOpener>();

  // Set once by the first exit request (`request_exit`); the window's loop then shuts down.
  std::atomic<bool> exiting{false};
  // Monotonic time of the first exit request, for the watchdog.
  std::atomic<int64_t> exit_requested_at_ms{-1};

  // Cells written once the main window exists (and cleared before it goes): its native handle
  // (an X window id, 0 while none) with the way to show it from another thread, and the GUI's
  // repaint handle.
  std::atomic<uint64_t> main_window{0};
  void set_window_cells(uint64_t window, std::function<void(uint64_t)> show_native,
                        std::shared_ptr<RepaintHandle> repaint) {
    std::lock_guard lock(cells_mu_);
    show_native_ = std::move(show_native);
    repaint_ = std::move(repaint);
    main_window.store(window);
  }
  void clear_window_cells() { set_window_cells(0, {}, nullptr); }
  std::function<void(uint64_t)> show_native() {
    std::lock_guard lock(cells_mu_);
    return show_native_;
  }
  std::shared_ptr<RepaintHandle> repaint() {
    std::lock_guard lock(cells_mu_);
    return repaint_;
  }

  // The threads and jobs the program owns, ended in order by the exit.
  OwnedThreads threads;

 private:
  std::mutex cells_mu_;
  std::function<void(uint64_t)> show_native_;
  std::shared_ptr<RepaintHandle> repaint_;
};

}  // namespace jx
