// The pseudo console on Linux: posix_openpt with close-on-exec (a forkpty master would leak
// into every later child), a forked shell that becomes a session leader on the terminal, and
// an eventfd that wakes a blocked reader on close.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/pseudo_console.h"

extern char** environ;

namespace jx {
namespace {

std::string system_text(int err) { return std::strerror(err); }

class LinuxPseudoConsole final : public PseudoConsole {
 public:
  LinuxPseudoConsole(std::string shell, int master, int wake, pid_t pid)
      : shell_(std::move(shell)), master_(master), wake_(wake), pid_(pid) {}
  ~LinuxPseudoConsole() override { close(); }

  const std::string& shell() const override { return shell_; }
  int64_t process_id() const override { return pid_; }

  Status write(ByteView bytes) override {
    std::lock_guard writer(write_mu_);  // keeps one write's bytes together
    if (!enter()) return Error(kConsoleClosedError);
    Status result = Ok{};
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes = bytes.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The shell is not reading; wait for room, or for close().
        if (!wait_ready(POLLOUT)) {
          result = Error(kConsoleClosedError);
          break;
        }
        continue;
      }
      result = Error(system_text(errno));
      break;
    }
    leave();
    return result;
  }

  Status resize(uint16_t columns, uint16_t rows) override {
    if (!enter()) return Error(kConsoleClosedError);
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    const int rc = ioctl(master_, TIOCSWINSZ, &size);
    const int err = errno;
    leave();
    if (rc != 0) return Error(system_text(err));
    return Ok{};
  }

  Result<size_t> read(std::span<uint8_t> buffer) override {
    if (!enter()) return size_t{0};
    Result<size_t> result = size_t{0};
    for (;;) {
      const ssize_t n = ::read(master_, buffer.data(), buffer.size());
      if (n >= 0) {
        result = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!wait_ready(POLLIN)) break;  // closed: the end
        continue;
      }
      // EIO: every holder of the terminal's other end is gone, which is the end of output.
      if (errno != EIO) result = Error(system_text(errno));
      break;
    }
    leave();
    return result;
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // stays readable: every later wait returns at once
    end_shell();
    std::unique_lock lock(mu_);
    users_gone_.wait(lock, [this] { return users_ == 0; });
    ::close(master_);
    ::close(wake_);
    master_ = wake_ = -1;
  }

 private:
  // Counts a call that uses the descriptors; false once closing started.
  bool enter() {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    ++users_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--users_ == 0) users_gone_.notify_all();
  }

  // Waits without any lock until the terminal is ready for `events`; false when woken by close.
  bool wait_ready(short events) {
    for (;;) {
      pollfd fds[2] = {{master_, events, 0}, {wake_, POLLIN, 0}};
      const int rc = poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return false;
      return true;  // ready, or an error/hang-up that the next read or write reports
    }
  }

  // Hang-up to the shell's process group, a kill when it lingers, and the reap.
  void end_shell() {
    kill(-pid_, SIGHUP);
    kill(-pid_, SIGCONT);
    for (int i = 0; i < 100; ++i) {
      const pid_t r = waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  const std::string shell_;
  int master_;
  int wake_;
  const pid_t pid_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable users_gone_;
  int users_ = 0;
  bool closing_ = false;
};

struct ChildPlan {
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string slave_path;
  int max_fd = 1024;
};

// Runs in the forked child: only async-signal-safe calls. Never returns.
[[noreturn]] void run_child(const ChildPlan& plan, int error_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);

  if (error_fd < 3) error_fd = fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
  int err = 0;
  if (setsid() < 0) err = errno;
  int tty = -1;
  if (err == 0 && (tty = open(plan.slave_path.c_str(), O_RDWR)) < 0) err = errno;
  if (err == 0 && ioctl(tty, TIOCSCTTY, 0) < 0) err = errno;
  if (err == 0 && (dup2(tty, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0)) err = errno;
  if (err == 0) {
    // Nothing of this process but the terminal and the error pipe (close-on-exec) goes on.
    const bool ranged = (error_fd == 3 || close_range(3, static_cast<unsigned>(error_fd) - 1, 0) == 0) &&
                        close_range(static_cast<unsigned>(error_fd) + 1, ~0U, 0) == 0;
    for (int fd = 3; !ranged && fd < plan.max_fd; ++fd) {
      if (fd != error_fd) ::close(fd);
    }
    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    err = errno;
  }
  (void)!::write(error_fd, &err, sizeof err);
  _exit(127);
}

}  // namespace

std::string default_shell_path() {
  const char* shell = getenv("SHELL");
  if (shell != nullptr && *shell != '\0' && is_valid_utf8(shell)) return shell;
  return "/bin/sh";
}

Result<std::unique_ptr<PseudoConsole>> spawn_pseudo_console(const std::string& shell, uint16_t columns, uint16_t rows) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Error("打开伪终端失败：" + system_text(errno));
  auto fail_master = [master](std::string text) {
    ::close(master);
    return Error(std::move(text));
  };
  char slave_name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    return fail_master("打开伪终端失败：" + system_text(errno));
  }
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  ioctl(master, TIOCSWINSZ, &size);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  // Everything the child needs is built before the fork.
  ChildPlan plan;
  plan.slave_path = slave_name;
  bool has_term = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    plan.env_storage.emplace_back(*e);
    if (std::strncmp(*e, "TERM=", 5) == 0) has_term = true;
  }
  if (!has_term) plan.env_storage.emplace_back("TERM=xterm-256color");
  for (auto& s : plan.env_storage) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  std::string argv0 = shell;
  plan.argv = {argv0.data(), nullptr};
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }

  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail_master("打开伪终端失败：" + system_text(errno));
  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    ::close(wake);
    return fail_master("创建子进程失败：" + system_text(errno));
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    ::close(wake);
    return fail_master("创建子进程失败：" + system_text(err));
  }
  if (pid == 0) run_child(plan, error_pipe[1]);
  ::close(error_pipe[1]);
  int child_error = 0;
  ssize_t got = 0;
  do got = ::read(error_pipe[0], &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(wake);
    return fail_master("启动 " + shell + " 失败：" + system_text(child_error));
  }
  return std::unique_ptr<PseudoConsole>(new LinuxPseudoConsole(shell, master, wake, pid));
}

}  // namespace jx
