#include "app/exit.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "platform/owned_groups.h"
#include "signal/directory.h"

namespace jx {

void end_process_now(int code) {
  // First, as nothing below may stall: a group this run started (a bundled engine) whose owner
  // has not ended it yet, because its exit step was cut short or never came, ends here.
  end_owned_groups();
  std::fflush(nullptr);
  _exit(code);
}

bool exit_requested(const Runtime& runtime) { return runtime.shell.exiting.load(); }

void request_exit(Runtime& runtime, ExitSource source) {
  if (runtime.shell.exiting.exchange(true)) end_process_now();
  // The flag arms the watchdog before anything here can stall.
  runtime.shell.exit_requested_at_ms.store(runtime.clock->monotonic_ms());
  if (source == ExitSource::kWindow) log_line_timestamped(kQuitLog);
  log_line_timestamped(kProcessExitLog);
  if (source == ExitSource::kWindow) append_audit_log(kExitAuditAction, kExitAuditUser);
  append_audit_log(kExitAuditAction, kExitAuditQuitNow);
  if (std::shared_ptr<RepaintHandle> repaint = runtime.shell.repaint()) repaint->request_repaint_after(0);
}

namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_exit_signals() {
  const sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status watch_exit_signals(Runtime& runtime) {
  Runtime* rt = &runtime;
  return runtime.shell.threads.spawn(ShutdownStage::kWake, "jx-exit-signals", [rt] {
    const sigset_t set = exit_signals();
    // Waits in short slices so that the runtime's stop flag ends it.
    const timespec slice{0, 200'000'000};
    while (!rt->stop->load()) {
      const int signal_number = sigtimedwait(&set, nullptr, &slice);
      if (signal_number < 0) continue;
      if (exit_requested(*rt)) end_process_now();
      log_line_timestamped(format_text(kSignalQuitLog, {signal_number == SIGINT ? "SIGINT" : "SIGTERM"}));
      request_exit(*rt, ExitSource::kSignal);
    }
  });
}

std::vector<std::string> shut_down_runtime(Runtime& runtime, int64_t limit_ms) {
  const int64_t deadline = runtime.clock->monotonic_ms() + limit_ms;
  runtime.stop->store(true);
  // A fetch that is stopped mid-way leaves the cache file as it was; one that is not waited for
  // may be cut off between its temporary file and the rename.
  runtime.shell.threads.add_step(ShutdownStage::kJobs, "jx-directory",
                                 [fetches = runtime.facilities->directory_fetches()](int64_t remaining_ms) {
                                   return fetches->wait_idle(remaining_ms);
                                 });
  // The sessions have ended by now: a send still waiting for its peer fails (its audit line and
  // its record say so) instead of waiting out the acknowledgement's limit past the exit.
  runtime.shell.threads.add_step(ShutdownStage::kFileSends, "jx-file-send",
                                 [facilities = runtime.facilities](int64_t remaining_ms) {
                                   return facilities->file_transfer_hub().end_sends(remaining_ms);
                                 });
  std::vector<std::string> abandoned = runtime.shell.threads.shut_down(deadline, *runtime.clock);
  for (const std::string& name : abandoned) log_line("退出时未等到结束：" + name);
  const int64_t requested = runtime.shell.exit_requested_at_ms.load();
  if (requested >= 0) {
    log_line("退出：线程已收尾，距退出请求 " + std::to_string(runtime.clock->monotonic_ms() - requested) + " ms");
  }
  return abandoned;
}

namespace {
// The watchdog's thread, never destroyed.
JoinHandle* g_hard_exit_thread = nullptr;
}  // namespace

void join_background_at_exit(Runtime& runtime, int64_t limit_ms) {
  const int64_t requested = runtime.shell.exit_requested_at_ms.load();
  const int64_t now = runtime.clock->monotonic_ms();
  const int64_t deadline = (requested >= 0 ? requested : now) + limit_ms;
  for (const std::string& name : join_background_threads(deadline - now)) log_line("退出时未等到结束：" + name);
}

void spawn_hard_exit_thread(Runtime& runtime) {
  static std::once_flag once;
  Runtime* rt = &runtime;
  std::call_once(once, [rt] {
    // The one thread nobody joins: it runs until it ends the process, or the process ends
    // around it. Kept apart from the background threads, which the exit joins. A thread that
    // cannot be started leaves the program without the watchdog.
    Result<JoinHandle> started = spawn_thread("jx-hard-exit", [rt] {
      while (!rt->shell.exiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      int64_t requested = rt->shell.exit_requested_at_ms.load();
      // The flag is set a moment before the time is stamped.
      while (requested < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        requested = rt->shell.exit_requested_at_ms.load();
      }
      const int64_t wait_ms = requested + kHardExitMs - rt->clock->monotonic_ms();
      if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      log_line(format_text(kHardExitLog, {std::to_string(kHardExitMs)}));
      end_process_now();
    });
    if (started.ok()) g_hard_exit_thread = new JoinHandle(std::move(started).value());
  });
}

}  // namespace jx
