#pragma once
// Ending the process. The program ends by calling `exit_process`, never by leaving the event
// loop; "jx-hard-exit" ends it 800 ms after the exiting flag if the normal path stalls.

#include <cstdint>
#include <string_view>

#include "base/thread.h"

namespace jx {

inline constexpr std::string_view kExitAuditAction = "退出程序";
inline constexpr std::string_view kExitAuditUser = "用户操作";
inline constexpr std::string_view kExitAuditQuitNow = "quit_now";
inline constexpr std::string_view kQuitLog = "开始退出（来源：关闭窗口）";
inline constexpr std::string_view kProcessExitLog = "=== 进程退出 ===";

// How long the exit waits for running directory fetches after raising the program's stop flag;
// "jx-hard-exit" stays the last resort.
inline constexpr int64_t kExitFetchWaitMs = 500;

// The program's stop flag: `exit_process` raises it, so that the threads watching it end.
void stop_on_exit(StopFlag flag);

// Raises the flag given to `stop_on_exit` and waits up to `limit_ms` for every directory fetch
// ("jx-directory") to end; true when none runs. Part of `exit_process`; any thread.
bool stop_threads_for_exit(int64_t limit_ms);

// Ends the program because the user closed the main window. Never returns.
[[noreturn]] void quit_app();

// Sets the exiting flag, stops the tray, writes the audit line, stops the program's threads and
// joins its directory fetches (within `kExitFetchWaitMs`), and ends the process with code 0 no
// sooner than 120 ms after the call. A second caller ends the process at once. Any thread. Never returns.
[[noreturn]] void exit_process();

// Starts "jx-hard-exit" (once per process); a failed start is ignored.
void spawn_hard_exit_thread();

// Whether `exit_process` has been called.
bool exiting();

}  // namespace jx
