#pragma once
// The program's tray: the icon with its menu (platform/tray.h), the tray commands it sends to
// the frame update, and "jx-window-wake", which brings the main window back on request. None of
// it touches `App`: the tray and the wake thread reach it only through the runtime's channels
// and flags.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/runtime.h"

namespace jx {

inline constexpr std::string_view kTrayTitle = "澄岚远程";
inline constexpr std::string_view kTrayStopLate = "托盘线程未在 600ms 内退出，继续退出流程";
inline constexpr int64_t kTrayStopLimitMs = 600;

// The menu's entries and their ids.
inline constexpr int kMenuShow = 1001;
inline constexpr int kMenuLock = 1002;
inline constexpr int kMenuHelp = 1003;
inline constexpr int kMenuUpdates = 1004;
inline constexpr int kMenuExit = 1005;
inline constexpr std::string_view kMenuShowLabel = "显示主界面";
inline constexpr std::string_view kMenuLockLabel = "安全锁定";
inline constexpr std::string_view kMenuHelpLabel = "帮助与反馈";
inline constexpr std::string_view kMenuUpdatesLabel = "检查更新";
inline constexpr std::string_view kMenuExitLabel = "退出";

// The tray's configuration for `runtime`: the five entries with their separators, the menu
// choices turned into tray commands (and "退出" into an exit request), the icon's folder.
TrayConfig tray_config(Runtime& runtime, std::filesystem::path icon_dir);

// Starts the tray ("jx-tray") into `runtime.shell.tray`, owned by the runtime's first shutdown
// stage. `make` builds the platform tray (tests pass their own); empty: `create_tray`.
void start_tray(Runtime& runtime, std::filesystem::path icon_dir,
                std::function<std::unique_ptr<Tray>(TrayConfig)> make = {});

// Whether the tray icon is shown now (closing the window hides it only then).
bool tray_icon_ready(Runtime& runtime);

// Ends the tray thread, waiting at most `limit_ms` (logging kTrayStopLate when it does not end).
// Returns at once when the tray never ran.
void stop_tray(Runtime& runtime, int64_t limit_ms = kTrayStopLimitMs);

// Queues `command` for the frame update (dropped when the channel is closed) and wakes the window.
void send_tray_command(Runtime& runtime, TrayCommand command);

// Puts one wake-up into the window-wake channel without waiting; dropped while one is pending.
void wake_main_window(Runtime& runtime);

// The next queued tray command, if any. UI thread.
std::optional<TrayCommand> take_tray_command(Runtime& runtime);

// Starts "jx-window-wake" with the channel's receiver, owned by the runtime's wake stage: for each
// wake-up it shows the native main window (when the window cell is set) and asks for a repaint
// (when the GUI cell is set). Ends when the channel closes (at the exit). Fails with the system's
// text when the thread cannot be started.
Status start_window_wake(Runtime& runtime);

}  // namespace jx
