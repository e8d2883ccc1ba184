/*
 * Runs Xvfb as a child process and learns its display number through a pipe. The child inherits
 * the write end, whose number follows -displayfd, and the parent collects characters up to the
 * newline. The object then owns the process until its destructor ends and reaps it.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace jx::testing {

std::unique_ptr<Xvfb> Xvfb::start(int width, int height, std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<const char*> argv = {"Xvfb",  "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-noreset",
                                   "-screen", "0",          screen.c_str(),  nullptr};
  const pid_t pid = fork();
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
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
  // The parent's copy must go before the reads: with it open, a child that exits early would give
  // no end of file, only the 20 s poll timeout.
  close(fds[1]);
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 20'000) <= 0) break;
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    why = "Xvfb did not report a display";
    return nullptr;
  }
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  // 200 tries 10 ms apart allow about 2 s before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(10'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace jx::testing
