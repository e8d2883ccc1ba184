#include "app/exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/tray.h"
#include "base/log.h"
#include "base/thread.h"
#include "signal/directory.h"

namespace jx {
namespace {

std::atomic<bool> g_exiting{false};

std::mutex g_stop_mutex;
StopFlag g_program_stop;  // guarded by g_stop_mutex

[[noreturn]] void end_process_now() {
  std::fflush(nullptr);
  _exit(0);
}

// Detached: the process may end before the line is written; the 120 ms pause is its only wait.
void audit_in_background(std::string_view detail) {
  std::string text(detail);
  if (!spawn_background("jx-exit-audit", [text] { append_audit_log(kExitAuditAction, text); }).ok()) {
    append_audit_log(kExitAuditAction, text);
  }
}

}  // namespace

bool exiting() { return g_exiting.load(); }

void stop_on_exit(StopFlag flag) {
  std::lock_guard lock(g_stop_mutex);
  g_program_stop = std::move(flag);
}

bool stop_threads_for_exit(int64_t limit_ms) {
  StopFlag stop;
  {
    std::lock_guard lock(g_stop_mutex);
    stop = g_program_stop;
  }
  if (stop) stop->store(true);
  return wait_directory_fetches(limit_ms);
}

void quit_app() {
  if (g_exiting.load()) exit_process();
  log_line_timestamped(kQuitLog);
  audit_in_background(kExitAuditUser);
  exit_process();
}

void exit_process() {
  if (g_exiting.exchange(true)) end_process_now();
  const auto pause_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(120);
  log_line_timestamped(kProcessExitLog);
  stop_tray();
  audit_in_background(kExitAuditQuitNow);
  // A fetch that is stopped mid-way leaves the cache file as it was; one that is not waited
  // for may be cut off between its temporary file and the rename.
  (void)stop_threads_for_exit(kExitFetchWaitMs);
  std::this_thread::sleep_until(pause_end);
  end_process_now();
}

void spawn_hard_exit_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A thread that cannot be started leaves the program without the watchdog.
    (void)spawn_background("jx-hard-exit", [] {
      while (!g_exiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      end_process_now();
    });
  });
}

}  // namespace jx
