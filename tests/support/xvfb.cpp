#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace jx::testing {
namespace {

// Xvfb writes its display number within a second on an idle machine; a machine busy with a
// parallel build and test run can take far longer.
constexpr int kDisplayNumberWaitMs = 60'000;
constexpr int kStopWaitMs = 5'000;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads the display number Xvfb writes to `fd`, up to its line end; empty when Xvfb ends or
// the wait runs out first.
std::string read_display_number(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDisplayNumberWaitMs);
  std::string number;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return number;
    number.push_back(c);
  }
}

void stop_and_reap(pid_t pid) {
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

bool xvfb_installed() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && access((std::string(dir) + "/Xvfb").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

namespace {

// One attempt; `ended_early` tells that the server quit before naming a display.
Result<std::pair<pid_t, std::string>> start_server(int width, int height, bool& ended_early) {
  ended_early = false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error(errno_text("pipe"));
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<const char*> argv = {"Xvfb",  "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-noreset",
                                   "-screen", "0",          screen.c_str(),  nullptr};
  // A server started by the test's main thread ends with the test process, also when the test
  // is killed or ends inside a library: the parent-death signal follows the forking thread,
  // so a server started by a passing thread (one that enters another network namespace) is
  // left to the destructor.
  const pid_t parent = getpid();
  const bool main_thread = static_cast<pid_t>(syscall(SYS_gettid)) == parent;
  const pid_t pid = fork();
  if (pid < 0) {
    const std::string why = errno_text("fork");
    close(fds[0]);
    close(fds[1]);
    return Error(why);
  }
  if (pid == 0) {
    if (main_thread) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
    }
    fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb must inherit
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    setpgid(0, 0);
    execvp("Xvfb", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(fds[1]);
  const auto asked = std::chrono::steady_clock::now();
  const std::string number = read_display_number(fds[0]);
  close(fds[0]);
  if (number.empty()) {
    // The pipe closed before the deadline: the server is quitting.
    ended_early = std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(kDisplayNumberWaitMs / 2);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (ended_early) return Error("Xvfb ended before it reported a display");
    return Error("Xvfb did not report a display within " + std::to_string(kDisplayNumberWaitMs / 1000) + " s");
  }
  return std::make_pair(pid, number);
}

}  // namespace

// Servers started side by side (parallel tests, each in its own network namespace but sharing
// the lock files in /tmp) can race for one display number; the loser quits at once, so a server
// that ends early is started again.
Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height) {
  if (!xvfb_installed()) return Error(kXvfbNotInstalled, ErrorKind::kNotFound);
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    bool ended_early = false;
    Result<std::pair<pid_t, std::string>> started = start_server(width, height, ended_early);
    if (started.ok()) return std::unique_ptr<Xvfb>(new Xvfb(started->first, ":" + started->second));
    if (!ended_early || attempt == kAttempts) return std::move(started).error();
  }
}

Xvfb::~Xvfb() { stop_and_reap(pid_); }

}  // namespace jx::testing
