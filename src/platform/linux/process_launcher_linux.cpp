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
#include <cstring>
#include <thread>

#include "base/thread.h"
#include "platform/process_launcher.h"

extern char** environ;

namespace jx {
namespace {

class LinuxProcess final : public LaunchedProcess {
 public:
  LinuxProcess(pid_t pid, OwnedFd stdin_pipe) : pid_(pid), stdin_pipe_(std::move(stdin_pipe)) {}
  ~LinuxProcess() override {
    if (reaped_) return;
    // Someone must collect the status when the program ends, or it stays a zombie.
    const pid_t pid = pid_;
    auto reap = [pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    };
    if (!spawn_background("jx-reaper", reap).ok()) reap();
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

  void terminate() override {
    if (!has_exited()) ::kill(pid_, SIGTERM);
  }

  void kill() override {
    if (!has_exited()) ::kill(pid_, SIGKILL);
  }

  OwnedFd take_stdin_pipe() override { return std::move(stdin_pipe_); }

 private:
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
  }

  const pid_t pid_;
  OwnedFd stdin_pipe_;
  bool reaped_ = false;
  int code_ = -1;
};


// Starts `spec` with `output_fd` (when valid) as standard output; returns the child's id.
// `stdin_fd` (when valid) becomes standard input instead of the null device.
Result<pid_t> spawn(const LaunchSpec& spec, int stdin_fd, int output_fd) {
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
  // dup2 clears close-on-exec on the copy; the pipes' own descriptors stay close-on-exec.
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  if (spec.discard_output || output_fd >= 0) {
    if (output_fd < 0) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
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
  if (rc != 0) return Error("启动 " + spec.program + " 失败：" + std::strerror(rc));
  return pid;
}

struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};

Result<PipeEnds> make_pipe(const LaunchSpec& spec) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error("启动 " + spec.program + " 失败：" + std::strerror(errno));
  return PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<LaunchedProcess>> launch_process(const LaunchSpec& spec) {
  PipeEnds input;
  if (spec.stdin_pipe) {
    Result<PipeEnds> made = make_pipe(spec);
    if (!made.ok()) return made.error();
    input = std::move(made.value());
  }
  Result<pid_t> pid = spawn(spec, input.read.get(), -1);
  if (!pid.ok()) return pid.error();
  return std::unique_ptr<LaunchedProcess>(new LinuxProcess(*pid, std::move(input.write)));
}

Result<CapturedRun> run_captured(const LaunchSpec& spec, size_t max_output_bytes, int timeout_ms) {
  Result<PipeEnds> output = make_pipe(spec);
  if (!output.ok()) return output.error();
  LaunchSpec quiet = spec;
  quiet.stdin_pipe = false;
  Result<pid_t> pid = spawn(quiet, -1, output->write.get());
  if (!pid.ok()) return pid.error();
  output->write.reset();
  LinuxProcess process(*pid, OwnedFd());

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
    pollfd pfd{output->read.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    if (ready < 0) break;
    const ssize_t n = ::read(output->read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file: every writer closed its end
    const size_t room = max_output_bytes - run.output.size();
    const size_t taken = std::min(room, static_cast<size_t>(n));
    run.output.append(buffer, taken);
    if (taken < static_cast<size_t>(n)) run.truncated = true;
  }
  // A program may close its output and go on running: it still has to end by the deadline.
  if (!run.timed_out && !process.wait_for_exit(remaining_ms())) run.timed_out = true;
  if (run.timed_out) {
    process.kill();
    while (!process.has_exited()) process.wait_for_exit(50);
    return run;
  }
  run.exit_code = process.exit_code();
  return run;
}

}  // namespace jx
