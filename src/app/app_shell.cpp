// The application's shell glue: the tray's commands in the frame update and this device's own
// group on the devices page.

#include <utility>

#include "app/app.h"
#include "app/opener.h"
#include "app/tray.h"
#include "base/log.h"
#include "connect/teardown.h"
#include "views/chrome.h"

namespace jx {

DeviceGroup local_device_group(const std::string& device_id, const std::string& device_name) {
  DeviceGroup group;
  group.key = std::string(kLocalGroupKey);
  group.label = std::string(kLocalGroupLabel);
  group.icon = kLocalGroupIcon;
  DeviceRow row;
  row.text = device_id;
  row.name = device_name;
  row.platform_label = std::string(kLocalDeviceSubtitle);
  row.is_self = 1;
  group.rows.push_back(std::move(row));
  return group;
}

void App::run_tray_commands(WindowPort& window) {
  while (std::optional<TrayCommand> command = take_tray_command(runtime)) {
    switch (*command) {
      case TrayCommand::kShow:
      case TrayCommand::kIconClick:
        show_main_window(window, "托盘菜单");
        break;
      case TrayCommand::kLock:
        show_main_window(window, "托盘锁定");
        tray_lock_requested = true;
        break;
      case TrayCommand::kHelp:
        show_main_window(window, "托盘帮助");
        show_toast(ui, kTrayHelpToast);
        break;
      case TrayCommand::kUpdates:
        show_main_window(window, "托盘更新");
        (void)runtime.open_link(update_page_url(kProgramVersion));
        break;
    }
  }
}

}  // namespace jx

namespace jx {
namespace {

// Runs `work` on a background thread and waits for it at most `limit_ms`; true when it ended.
// A step whose thread cannot be started runs in place: the exit still needs it done.
bool run_within(std::string name, std::function<void()> work, int64_t limit_ms) {
  Result<JoinHandle> started = spawn_thread(std::move(name), work);
  if (!started.ok()) {
    work();
    return true;
  }
  return join_within(std::make_shared<JoinHandle>(std::move(started).value()), limit_ms);
}

}  // namespace

void own_app_threads(Runtime& runtime, std::shared_ptr<SharedApp> shared, std::shared_ptr<GuiContext> gui) {
  // The program goes on without the tick (only frames poll then); the start-up log says why.
  if (Result<JoinHandle> tick = start_session_tick(shared, gui); tick.ok()) {
    runtime.shell.threads.own(ShutdownStage::kSessionTick, "jx-session-tick", std::move(tick).value());
  } else {
    log_line_timestamped("会话轮询线程启动失败：" + tick.error().text);
  }
  // The session ends as the user's disconnect ends it: the peer hears Bye.
  runtime.shell.threads.add_step(ShutdownStage::kSessions, "sessions", [shared](int64_t remaining_ms) {
    return run_within(
        "jx-exit-sessions",
        [shared] {
          std::lock_guard lock(shared->lock);
          if (shared->app) shared->app->connection.disconnect_session();
        },
        remaining_ms);
  });
  // Listeners, the signal links and their registration, LAN discovery: dropping them joins their
  // threads.
  runtime.shell.threads.add_step(ShutdownStage::kListeners, "listeners", [shared](int64_t remaining_ms) {
    return run_within(
        "jx-exit-listeners",
        [shared] {
          std::lock_guard lock(shared->lock);
          if (shared->app) shared->app->connection.stop_listeners();
        },
        remaining_ms);
  });
  // A Sunshine this run started ends with the program: dropping the controller's copy ends
  // the engine's whole process group.
  runtime.shell.threads.add_step(ShutdownStage::kJobs, "sunshine-bundle", [shared](int64_t remaining_ms) {
    return run_within(
        "jx-exit-sunshine",
        [shared] {
          std::shared_ptr<SunshineBundleProcess> bundle;
          {
            std::lock_guard lock(shared->lock);
            if (shared->app) bundle = shared->app->game_stream.take_bundle_for_exit();
          }
          bundle.reset();  // outside the lock: ending the engine waits for its reaping
        },
        remaining_ms);
  });
  // The controllers' workers: the runtime's stop ends a waiting sign-in and aborts a transfer.
  {
    std::lock_guard lock(shared->lock);
    if (App* app = shared->app.get()) {
      for (FeatureController* controller : app->controllers()) controller->register_for_exit(runtime.shell.threads);
    }
  }
}

void release_app_for_exit(SharedApp& shared) {
  std::unique_lock lock(shared.lock, std::try_to_lock);
  // A straggler still holds the application: its textures die with the process.
  if (!lock.owns_lock() || !shared.app) return;
  shared.app->profile_qr_texture.reset();
  if (shared.app->textures) shared.app->textures->clear();
}

}  // namespace jx
