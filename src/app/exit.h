#pragma once
// Ending the process. The program ends by calling `exit_process`, never by leaving the event
// loop; "jx-hard-exit" ends it 800 ms after the exiting flag if the normal path stalls.

#include <string_view>

namespace jx {

inline constexpr std::string_view kExitAuditAction = "退出程序";
inline constexpr std::string_view kExitAuditUser = "用户操作";
inline constexpr std::string_view kExitAuditQuitNow = "quit_now";
inline constexpr std::string_view kQuitLog = "开始退出（来源：关闭窗口）";
inline constexpr std::string_view kProcessExitLog = "=== 进程退出 ===";

// Ends the program because the user closed the main window. Never returns.
[[noreturn]] void quit_app();

// Sets the exiting flag, stops the tray, writes the audit line and ends the process with code 0
// after 120 ms. A second caller ends the process at once. Any thread. Never returns.
[[noreturn]] void exit_process();

// Starts "jx-hard-exit" (once per process); a failed start is ignored.
void spawn_hard_exit_thread();

// Whether `exit_process` has been called.
bool exiting();

}  // namespace jx
