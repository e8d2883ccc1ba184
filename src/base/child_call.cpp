#include "base/child_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace jx {
namespace {

constexpr int kWaitSliceMs = 20;

// The copy's side: runs `work`, writes its bytes and exits without running any of the
// program's exit handlers or destructors.
[[noreturn]] void run_child(const std::function<std::string()>& work, int out_fd, pid_t parent) {
  // Ends with the thread that forked it, and at once if that is already gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(3);
  // The copies of the program's sockets and files close here, so that a connection the program
  // closes meanwhile really ends.
  if (out_fd > 3) ::close_range(3, static_cast<unsigned>(out_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(out_fd) + 1, ~0u, 0);
  std::string output;
  try {
    output = work();
  } catch (...) {
    ::_exit(2);
  }
  size_t written = 0;
  while (written < output.size()) {
    const ssize_t n = ::write(out_fd, output.data() + written, output.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(1);
    written += static_cast<size_t>(n);
  }
  ::_exit(0);
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The processor time the copy `pid` has used, in ms; -1 when it cannot be read.
int64_t processor_time_ms(pid_t pid) {
  clockid_t id;
  timespec spent{};
  if (::clock_getcpuclockid(pid, &id) != 0 || ::clock_gettime(id, &spent) != 0) return -1;
  return static_cast<int64_t>(spent.tv_sec) * 1000 + spent.tv_nsec / 1'000'000;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)exited_cleanly(pid);
}

}  // namespace

ChildCallResult call_in_child(const std::function<std::string()>& work, int64_t time_limit_ms,
                              size_t max_output_bytes, const StopFlag& cancel, Clock& clock) {
  ChildCallResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const pid_t parent = ::getpid();
  const int64_t started_ms = clock.monotonic_ms();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_child(work, pipe_fds[1], parent);
  }
  ::close(pipe_fds[1]);
  const int in_fd = pipe_fds[0];
  char buffer[16384];
  for (;;) {
    if (cancel && cancel->load()) {
      result.end = ChildCallEnd::kCancelled;
      break;
    }
    const int64_t waited_ms = clock.monotonic_ms() - started_ms;
    const int64_t spent_ms = processor_time_ms(pid);
    if (waited_ms >= time_limit_ms * kChildCallWallFactor || spent_ms >= time_limit_ms ||
        (spent_ms < 0 && waited_ms >= time_limit_ms)) {
      result.end = ChildCallEnd::kTimedOut;
      break;
    }
    pollfd ready{in_fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kWaitSliceMs);
    if (polled < 0 && errno != EINTR) {
      result.end = ChildCallEnd::kFailed;
      break;
    }
    if (polled <= 0) continue;
    const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      result.end = ChildCallEnd::kFailed;
      break;
    }
    if (n == 0) {
      ::close(in_fd);
      result.end = exited_cleanly(pid) ? ChildCallEnd::kDone : ChildCallEnd::kFailed;
      if (result.end != ChildCallEnd::kDone) result.output.clear();
      return result;
    }
    if (result.output.size() + static_cast<size_t>(n) > max_output_bytes) {
      result.end = ChildCallEnd::kFailed;
      break;
    }
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(in_fd);
  kill_and_reap(pid);
  result.output.clear();
  return result;
}

}  // namespace jx
