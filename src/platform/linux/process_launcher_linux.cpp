// Outside programs on Linux through posix_spawn: nothing runs in a forked copy of this
// process, and every descriptor above standard error is closed in the child.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/thread.h"
#include "platform/process_launcher.h"

extern char** environ;

namespace jx {
namespace {

class LinuxProcess final : public LaunchedProcess {
 public:
  LinuxProcess(pid_t pid, int stdin_write_fd) : pid_(pid), stdin_write_fd_(stdin_write_fd) {}
  ~LinuxProcess() override {
    if (reaped_) return;
    // Someone must collect the status when the program ends, or it stays a zombie. The write
    // end of its standard input stays open until then. The program may outlive this one (a
    // client left running), so the exit does not wait for its reaper.
    const pid_t pid = pid_;
    const int stdin_write_fd = stdin_write_fd_;
    auto reap = [pid, stdin_write_fd] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (stdin_write_fd >= 0) close(stdin_write_fd);
    };
    if (!spawn_background("jx-reaper", reap, AtExit::kLeave).ok()) reap();
  }

  int64_t process_id() const override { return pid_; }

  bool has_exited() override {
    poll_status(WNOHANG);
    return reaped_;
  }

  std::optional<int> exit_code() override {
    if (!has_exited()) return std::nullopt;
    return code_;
  }

  bool wait_for_exit(int timeout_ms) override {
    for (int waited = 0; !has_exited(); waited += 10) {
      if (waited >= timeout_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Both reach the program's whole process group (it leads its own session), so that what it
  // started ends with it. Only while the program has not been reaped: until then its number
  // cannot name anything else.
  void terminate() override { signal_group(SIGTERM); }

  void kill() override { signal_group(SIGKILL); }

 private:
  void signal_group(int signal) {
    if (reaped_) return;
    if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
  }

  void poll_status(int flags) {
    if (reaped_) return;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, flags);
    if (r == pid_) {
      reaped_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (r < 0 && errno == ECHILD) {
      reaped_ = true;  // collected elsewhere; the status is unknown
      code_ = -1;
    }
    if (reaped_ && stdin_write_fd_ >= 0) {
      close(stdin_write_fd_);
      stdin_write_fd_ = -1;
    }
  }

  const pid_t pid_;
  int stdin_write_fd_ = -1;  // the write end of a standard-input pipe, or -1
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace

// Starts `spec` in a session of its own with the default signal handling, after `redirect` set
// up its standard streams; every other descriptor is closed in the child. The child's pid, or
// "启动 {program} 失败：{system text}".
static Result<pid_t> spawn_in_own_session(const LaunchSpec& spec,
                                          const std::function<void(posix_spawn_file_actions_t&)>& redirect) {
  std::vector<char*> argv;
  std::string program = spec.program;
  std::vector<std::string> arguments = spec.arguments;
  argv.push_back(program.data());
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  redirect(actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!spec.working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.working_directory.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Error("启动 " + spec.program + " 失败：" + (rc == ENOENT ? std::string(kProgramNotFound) : std::strerror(rc)));
  }
  return pid;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const std::filesystem::path& candidate) {
    std::error_code error;
    return std::filesystem::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    const std::filesystem::path given(name);
    return runnable(given) ? std::optional(given) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (runnable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<CapturedRun> run_captured(const LaunchSpec& spec, size_t max_output_bytes, int timeout_ms) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return Error("启动 " + spec.program + " 失败：" + std::strerror(errno));
  Result<pid_t> pid = spawn_in_own_session(spec, [&](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);  // the copy is not close-on-exec
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  });
  close(output[1]);
  if (!pid.ok()) {
    close(output[0]);
    return pid.error();
  }
  LinuxProcess process(*pid, -1);

  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto remaining_ms = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  char buffer[65536];
  for (;;) {
    const int wait_ms = remaining_ms();
    if (wait_ms == 0) {
      run.timed_out = true;
      break;
    }
    pollfd pfd{output[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    if (ready < 0) break;
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file: every writer closed its end
    const size_t taken = std::min(max_output_bytes - run.output.size(), static_cast<size_t>(n));
    run.output.append(buffer, taken);
    if (taken < static_cast<size_t>(n)) run.truncated = true;
  }
  close(output[0]);
  // A program may close its output and go on running: it still has to end by the deadline.
  if (!run.timed_out && !process.wait_for_exit(remaining_ms())) run.timed_out = true;
  if (run.timed_out) {
    process.kill();
    while (!process.wait_for_exit(50)) {
    }
    return run;
  }
  run.exit_code = process.exit_code();
  return run;
}

Result<std::unique_ptr<LaunchedProcess>> launch_process(const LaunchSpec& spec) {
  int stdin_pipe[2] = {-1, -1};
  if (spec.stdin_pipe && pipe2(stdin_pipe, O_CLOEXEC) != 0) {
    return Error("启动 " + spec.program + " 失败：" + std::strerror(errno));
  }
  Result<pid_t> pid = spawn_in_own_session(spec, [&](posix_spawn_file_actions_t& actions) {
    if (spec.stdin_pipe) {
      posix_spawn_file_actions_adddup2(&actions, stdin_pipe[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
  });
  if (stdin_pipe[0] >= 0) close(stdin_pipe[0]);
  if (!pid.ok()) {
    if (stdin_pipe[1] >= 0) close(stdin_pipe[1]);
    return pid.error();
  }
  return std::unique_ptr<LaunchedProcess>(new LinuxProcess(*pid, stdin_pipe[1]));
}

}  // namespace jx
