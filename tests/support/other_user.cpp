/*
 * Finds out how a loopback port treats a connection from another uid, by forking a child that
 * gives up root and makes the connection. The child's exit status carries the numeric value of an
 * OtherUserConnect, and the parent casts it back, so the two sides share nothing else.
 */
#include "support/other_user.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jx::testing {
namespace {

constexpr uid_t kNobody = 65534;

// The child's whole life: only system calls, as fits a fork of a threaded process.
[[noreturn]] void child(uint16_t port, int wait_ms) {
  // Groups go first and the user last: once the uid is no longer 0, the process may not change its
  // groups.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0 || ::geteuid() != kNobody) {
    ::_exit(static_cast<int>(OtherUserConnect::kFailed));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) ::_exit(static_cast<int>(OtherUserConnect::kFailed));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::_exit(static_cast<int>(OtherUserConnect::kConnectFailed));
  }
  // 1500 ms becomes 1 s and 500000 µs. A `wait_ms` of 0 would mean no timeout at all.
  timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A reset counts as a close too. Other errors, such as the EAGAIN of a timeout, end as
  // kStayedOpen.
  if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(static_cast<int>(OtherUserConnect::kClosedByServer));
  if (n > 0) ::_exit(static_cast<int>(OtherUserConnect::kGotData));
  ::_exit(static_cast<int>(OtherUserConnect::kStayedOpen));
}

}  // namespace

OtherUserConnect connect_as_other_user(uint16_t port, int wait_ms) {
  if (::geteuid() != 0) return OtherUserConnect::kNotRoot;
  const pid_t pid = ::fork();
  if (pid < 0) return OtherUserConnect::kFailed;
  if (pid == 0) child(port, wait_ms);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status to cast.
  if (!WIFEXITED(status)) return OtherUserConnect::kFailed;
  return static_cast<OtherUserConnect>(WEXITSTATUS(status));
}

}  // namespace jx::testing
