// Outside programs on Linux through posix_spawn: nothing runs in a forked copy of this
// process, and every descriptor above standard error is closed in the child.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/thread.h"
#include "platform/process_launcher.h"

extern char** environ;

namespace jx {
namespace {

class LinuxProcess final : public LaunchedProcess {
 public:
  explicit LinuxProcess(pid_t pid) : pid_(pid) {}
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
    if (!has_exited()) kill(pid_, SIGTERM);
  }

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
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace

Result<std::unique_ptr<LaunchedProcess>> launch_process(const LaunchSpec& spec) {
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
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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
  return std::unique_ptr<LaunchedProcess>(new LinuxProcess(pid));
}

}  // namespace jx
