/*
 * Connects the platform tray to the program through the runtime. Menu choices arrive in the
 * callback built by tray_config and become queued commands plus a wake-up, or an exit request. The
 * wake thread answers a wake-up by showing the window and asking for a repaint, and
 * take_tray_command then hands the queued command to the frame update. The callbacks keep a plain
 * pointer to the runtime, which therefore has to outlive the tray and the wake thread.
 */
#include "app/tray.h"

#include "app/exit.h"
#include "base/log.h"

namespace jx {

TrayConfig tray_config(Runtime& runtime, std::filesystem::path icon_dir) {
  TrayConfig config;
  config.title = std::string(kTrayTitle);
  config.icon_dir = std::move(icon_dir);
  // Entries with id 0 and no label are the separators.
  config.menu = {{kMenuShow, std::string(kMenuShowLabel)},   {0, ""},
                 {kMenuLock, std::string(kMenuLockLabel)},   {kMenuHelp, std::string(kMenuHelpLabel)},
                 {kMenuUpdates, std::string(kMenuUpdatesLabel)}, {0, ""},
                 {kMenuExit, std::string(kMenuExitLabel)}};
  // The host of the notification area has no primary activation for the icon: its secondary
  // activation stands for the click and shows the window, like the first entry.
  config.activate_item_id = kMenuShow;
  Runtime* rt = &runtime;
  config.on_item = [rt](int id) {
    switch (id) {
      case kMenuShow: send_tray_command(*rt, TrayCommand::kShow); break;
      case kMenuLock: send_tray_command(*rt, TrayCommand::kLock); break;
      case kMenuHelp: send_tray_command(*rt, TrayCommand::kHelp); break;
      case kMenuUpdates: send_tray_command(*rt, TrayCommand::kUpdates); break;
      case kMenuExit: request_exit(*rt, ExitSource::kTray); break;
      default: break;
    }
  };
  return config;
}

void start_tray(Runtime& runtime, std::filesystem::path icon_dir,
                std::function<std::unique_ptr<Tray>(TrayConfig)> make) {
  TrayConfig config = tray_config(runtime, std::move(icon_dir));
  std::unique_ptr<Tray> tray = make ? make(std::move(config)) : create_tray(std::move(config));
  std::shared_ptr<Tray> shared = std::move(tray);
  // Stored before the shutdown step is added, because that step reads the tray from the runtime.
  runtime.shell.tray = shared;
  Runtime* rt = &runtime;
  runtime.shell.threads.add_step(ShutdownStage::kTray, "jx-tray", [rt](int64_t remaining_ms) {
    // The smaller limit wins: 250 ms remaining waits at most 250, 5000 ms remaining at most 600.
    stop_tray(*rt, std::min(remaining_ms, kTrayStopLimitMs));
    return !rt->shell.tray->running();
  });
}

bool tray_icon_ready(Runtime& runtime) { return runtime.shell.tray->icon_ready(); }

void stop_tray(Runtime& runtime, int64_t limit_ms) {
  std::shared_ptr<Tray> tray = runtime.shell.tray;
  if (!tray->running()) {
    (void)tray->stop(0);
    return;
  }
  if (!tray->stop(limit_ms)) log_line(kTrayStopLate);
}

void send_tray_command(Runtime& runtime, TrayCommand command) {
  (void)runtime.shell.tray_commands.try_send(command);
  // The wake-up follows the command, so the frame it causes can find the command already queued.
  wake_main_window(runtime);
}

void wake_main_window(Runtime& runtime) { (void)runtime.shell.wake.try_send(WakeSignal{}); }

std::optional<TrayCommand> take_tray_command(Runtime& runtime) {
  Received<TrayCommand> got = runtime.shell.tray_command_rx.try_recv();
  if (!got.ok()) return std::nullopt;
  return got.value;
}

Status start_window_wake(Runtime& runtime) {
  Runtime* rt = &runtime;
  // The thread body and the stop function share the receiver. Closing it makes recv() fail, which
  // ends the loop. The receiver is moved out of the runtime, so this is to be called once.
  auto receiver = std::make_shared<Receiver<WakeSignal>>(std::move(runtime.shell.wake_rx));
  return runtime.shell.threads.spawn(
      ShutdownStage::kWake, "jx-window-wake",
      [rt, receiver] {
        while (receiver->recv().ok()) {
          // The window and repaint cells are read afresh for each wake-up, as they may be set
          // after the thread starts.
          if (const uint64_t window = rt->shell.main_window.load(); window != 0) {
            if (std::function<void(uint64_t)> show = rt->shell.show_native()) show(window);
          }
          if (std::shared_ptr<RepaintHandle> repaint = rt->shell.repaint()) repaint->request_repaint_after(0);
        }
      },
      [receiver] { receiver->close(); });
}

}  // namespace jx
