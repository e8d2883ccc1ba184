/*
 * Turns the command line into one start course and runs it. run_program hands the provider window
 * and the self-tests to their own runners without a Runtime; the application course alone builds
 * one and enters run_application. That takes the instance lock, or wakes the holder and leaves,
 * then starts the signal, wake and tray helpers and finally the window loop. Helpers that need
 * stopping are registered with the runtime's threads, so a failed window can still be wound down
 * in order.
 */
#include "app/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "app/exit.h"
#include "app/graphics_selftest.h"
#include "app/gui_window.h"
#include "app/own_window.h"
#include "app/runtime.h"
#include "app/tray.h"
#include "app/single_instance.h"
#include "app/tunnel_selftest.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "connect/shell_actions.h"
#include "platform/owned_groups.h"
#include "platform/process_launcher.h"
#include "services/provider_window.h"
#include "session/file_transfer_receive.h"
#include "session/remote_terminal.h"
#include "session/video_settings.h"

namespace jx {
namespace {

bool has_arg(const std::vector<std::string>& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// Runs before (and without) the runtime, so on the machine's clock.
int run_term_selftest_course() {
  Result<std::string> report = run_term_selftest(machine_clock());
  if (!report.ok()) {
    std::fprintf(stderr, "TERM_SELFTEST_FAIL %s\n", report.error().text.c_str());
    return 1;
  }
  std::printf("TERM_SELFTEST_OK\n%s\n", std::string(trim_unicode(report.value())).c_str());
  return 0;
}

// Installed for std::terminate, so it must not return. It reports the failure in the log before
// the box, so the record exists even if the box cannot be shown.
void terminate_hook() {
  std::string what = "unknown";
  // There is no current exception when terminate was reached another way, such as destroying a
  // joinable std::thread; the text then stays "unknown", as it does for a thrown type not derived
  // from std::exception.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
    }
  }
  const std::string message = "程序异常：" + what;
  log_line_timestamped(message);
  show_error_box(kErrorBoxCaption, message + "\n\n详细日志：" + (startup_log_dir() / "启动日志.txt").string());
  // abort runs no destructors or exit handlers, so the groups have to be ended explicitly first.
  end_owned_groups();
  std::abort();
}

int run_application(const StartCourse& course, Runtime& runtime) {
  // Read before the helpers and the window start, so the cleanup below gets a time that precedes
  // their files.
  const int64_t started_wall_ns = runtime.clock->wall_ns();
  spawn_hard_exit_thread(runtime);
  std::set_terminate(terminate_hook);
  log_line("=== 程序启动 ===");
  // The data folder holds keys and passwords' digests: private even when it was made open, and
  // cleared of what another user put there before anything in it is opened.
  (void)make_private_dir(data_dir());
  log_line("检查单实例锁…");
  const std::filesystem::path dir = instance_dir();
  InstanceLock::Outcome outcome = InstanceLock::Outcome::kAcquired;
  Result<std::unique_ptr<InstanceLock>> lock = InstanceLock::acquire(dir, &outcome);
  // An error from acquire does not end the start: the program goes on without the lock and,
  // further down, without a wake listener.
  if (lock.ok() && outcome == InstanceLock::Outcome::kHeldElsewhere) {
    log_line(kSecondInstanceLog);
    if (wake_first_instance(dir, 3000)) {
      log_line(kWakeSentLog);
    } else {
      show_error_box(kAlreadyRunningCaption, kAlreadyRunningText, BoxIcon::kInformation);
    }
    return 0;
  }
  // A start that found the lock held has already returned, so it cannot delete files the running
  // instance is still writing.
  remove_interrupted_writes(started_wall_ns);
  if (Status watching = watch_exit_signals(runtime); !watching.ok()) {
    log_line_timestamped("退出信号线程启动失败：" + watching.error().text);
  }
  if (!start_window_wake(runtime).ok()) log_line_timestamped("托盘唤醒线程启动失败");
  if (lock.ok()) {
    // Runs on the listener thread. The request is raised before the window is woken, so the woken
    // side finds it set.
    Status listening = lock.value()->start_wake_listener([&runtime] {
      runtime.request_wake();
      wake_main_window(runtime);
    });
    if (!listening.ok()) {
      log_line_timestamped("托盘唤醒线程启动失败");
    } else {
      // The step keeps a plain pointer, so the shutdown has to run while `lock` is in scope, as it
      // does on the failure path below.
      InstanceLock* instance = lock.value().get();
      runtime.shell.threads.add_step(ShutdownStage::kWake, "jx-instance-wake", [instance](int64_t) {
        instance->stop_wake_listener();
        return true;
      });
    }
  }
  start_tray(runtime, dir / "tray");
  log_line("单实例锁通过，初始化协议…");
  log_line("创建窗口…");
  AppOptions options;
  options.start_hidden = course.start_hidden;
  options.program_start_ms = runtime.clock->monotonic_ms();
  Status run = run_main_window(runtime, options);
  stop_tray(runtime);
  if (!run.ok()) {
    log_line("窗口初始化失败：" + run.error().text);
    const std::string log_file = (startup_log_dir() / "启动日志.txt").string();
    // Tells a missing desktop from a window that failed on a working display, and picks the
    // message to match.
    if (!desktop_display_reachable()) {
      show_error_box(kErrorBoxCaption, format_text(kNoDesktopText, {run.error().text, log_file}));
    } else {
      show_error_box(kErrorBoxCaption, format_text(kWindowFailedText, {run.error().text, log_file}));
    }
    // The threads started for the window (wake-ups, tray, instance wake) end within the exit's
    // limit; the process then ends without waiting on anything else.
    (void)shut_down_runtime(runtime);
    join_background_at_exit(runtime);
    end_process_now(1);
  }
  return 0;
}

}  // namespace

// The order of the checks is the precedence. "--provider-window" counts only as the first
// argument, the self-test options anywhere. With "--tray --term-selftest" the self-test wins and
// the function returns before start_hidden is read from the arguments.
StartCourse choose_start_course(const std::vector<std::string>& args) {
  StartCourse course;
  if (args.size() > 1 && args[1] == "--provider-window") {
    course.kind = StartCourse::Kind::kProviderWindow;
    if (args.size() > 2 && is_valid_utf8(args[2])) course.value = args[2];
    return course;
  }
  if (has_arg(args, "--graphics-selftest") || has_arg(args, "--graphics-compat-selftest")) {
    course.kind = StartCourse::Kind::kGraphicsSelftest;
    return course;
  }
  if (auto it = std::find(args.begin(), args.end(), "--tunnel-selftest"); it != args.end()) {
    course.kind = StartCourse::Kind::kTunnelSelftest;
    // Takes the next argument whatever it is, even another option; when the option comes last,
    // value keeps its default.
    if (it + 1 != args.end()) course.value = *(it + 1);
    return course;
  }
  if (has_arg(args, "--term-selftest")) {
    course.kind = StartCourse::Kind::kTermSelftest;
    return course;
  }
  course.start_hidden = has_arg(args, "-t") || has_arg(args, "--tray") || has_arg(args, "--minimized");
  return course;
}

// Clears temporary files from the data and video settings folders and partial downloads from the
// downloads folder. If the first two are the same folder, nothing is counted twice, since the
// first pass has already removed its files.
size_t remove_interrupted_writes(int64_t started_wall_ns) {
  const std::filesystem::path data = data_dir();
  size_t removed = remove_stale_files(data, is_temp_file_name, started_wall_ns);
  removed += remove_stale_files(video_settings_path("").parent_path(), is_temp_file_name, started_wall_ns);
  removed += remove_stale_files(downloads_dir(), is_part_file_name, started_wall_ns);
  if (removed > 0) log_line(format_text(kLeftoversRemovedLog, {std::to_string(removed)}));
  return removed;
}

int run_program(const std::vector<std::string>& args) {
  const StartCourse course = choose_start_course(args);
  switch (course.kind) {
    case StartCourse::Kind::kProviderWindow: {
      const std::optional<ProviderWindowId> id = parse_provider_window_id(course.value);
      if (!id) {
        show_error_box(kErrorBoxCaption, kUnknownProvider);
        return 0;
      }
      // The exit code stays 0 even when the window failed; the box is what reports it.
      if (std::optional<std::string> failure = run_provider_window(*id)) show_error_box(kErrorBoxCaption, *failure);
      return 0;
    }
    case StartCourse::Kind::kGraphicsSelftest:
      return run_graphics_selftest(graphics_selftest_options(args));
    case StartCourse::Kind::kTunnelSelftest:
      return run_tunnel_selftest_course(course.value);
    case StartCourse::Kind::kTermSelftest:
      return run_term_selftest_course();
    case StartCourse::Kind::kApplication: {
      // Before the runtime starts any thread: the exit signals wait for their own thread.
      block_exit_signals();
      // The one runtime of the process; the window's loop never returns while it lives.
      static Runtime runtime;
      return run_application(course, runtime);
    }
  }
  return 0;
}

}  // namespace jx
