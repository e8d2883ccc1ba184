#pragma once
// Ending the program. An exit request (the window's close that does not hide it, or the tray's
// "退出") sets the exiting flag, which arms the watchdog, and writes its audit lines at once; the
// thread running the window's loop then ends the runtime's threads in order within one limit
// below the watchdog's, releases the window and ends the process with code 0. A second request
// ends the process at once. "jx-hard-exit" ends it 800 ms after the first request whatever
// happens.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime.h"

namespace jx {

inline constexpr std::string_view kExitAuditAction = "退出程序";
inline constexpr std::string_view kExitAuditUser = "用户操作";
inline constexpr std::string_view kExitAuditQuitNow = "quit_now";
inline constexpr std::string_view kQuitLog = "开始退出（来源：关闭窗口）";
inline constexpr std::string_view kProcessExitLog = "=== 进程退出 ===";

// The watchdog ends the process this long after the first exit request.
inline constexpr int64_t kHardExitMs = 800;
// The watchdog's line when the ordered exit has not ended the process in time.
inline constexpr std::string_view kHardExitLog = "退出：收尾超过 {} ms，直接结束进程";
// Everything the exit waits for (threads, sessions, jobs) shares this limit, so that the
// process ends by itself before the watchdog's time.
inline constexpr int64_t kExitJoinLimitMs = 600;

// The start-up log's line for an exit asked for by a signal: "开始退出（来源：系统信号 SIGTERM）".
inline constexpr std::string_view kSignalQuitLog = "开始退出（来源：系统信号 {}）";

// The exit request. The first one sets the flag, logs (for the window: kQuitLog first, then
// kProcessExitLog), appends the audit lines (the window's ("退出程序","用户操作"), then
// ("退出程序","quit_now")) before returning, and wakes the window's loop. A request while one is
// under way ends the process at once with code 0. Any thread; returns only for the first.
void request_exit(Runtime& runtime, ExitSource source);

// SIGTERM (what a desktop's logout or a service manager sends) and SIGINT (Ctrl+C in a
// terminal) end the program as its own "退出" does: the exit request, with kSignalQuitLog first;
// a second signal while the exit runs ends the process at once. Blocks both signals in the
// calling thread, which must be the process's first, before any other thread starts (threads
// inherit the mask; programs the launcher starts get a clear mask back).
void block_exit_signals();
// Starts "jx-exit-signals", which takes the blocked signals and asks for the exit; owned by the
// runtime's threads (it ends with the runtime's stop flag).
Status watch_exit_signals(Runtime& runtime);

// Whether an exit was requested.
bool exit_requested(const Runtime& runtime);

// The window's close that does not hide it: `request_exit` with the window as source.
inline void quit_app(Runtime& runtime) { request_exit(runtime, ExitSource::kWindow); }

// Raises the runtime's stop flag and ends its owned threads and jobs stage by stage (tray, wake
// threads, session tick, sessions, listeners, jobs with the directory fetches, file sends), all
// within `limit_ms`. Returns the names of what was abandoned. On the thread that runs the
// window's loop, without the application lock; once.
std::vector<std::string> shut_down_runtime(Runtime& runtime, int64_t limit_ms = kExitJoinLimitMs);

// Joins the background threads still running (base/thread.h) within what is left of `limit_ms`
// counted from the exit request, and logs those left to run. The window loop's thread, after
// the runtime's shutdown, right before the process ends.
void join_background_at_exit(Runtime& runtime, int64_t limit_ms = kExitJoinLimitMs);

// Ends the process now with `code`: kills the process groups the program still owns
// (platform/owned_groups.h), flushes the standard streams and ends without running destructors.
[[noreturn]] void end_process_now(int code = 0);

// Starts "jx-hard-exit" for `runtime` (once per process); a failed start is ignored.
void spawn_hard_exit_thread(Runtime& runtime);

}  // namespace jx
