/*
 * Keeps notices in a non-blocking eventfd counter: notify adds one, wait_for polls without
 * reading, and take reads, which resets the count to zero.
 */
#include "base/thread_wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

namespace jx {

ThreadWake::ThreadWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadWake::~ThreadWake() {
  if (fd_ >= 0) ::close(fd_);
}

void ThreadWake::notify() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter (never reached in practice) is readable all the same.
  (void)!::write(fd_, &one, sizeof one);
}

bool ThreadWake::take() {
  if (fd_ < 0) return false;
  uint64_t count = 0;
  // Three notices before this read come back as one count of 3, so they make a single true.
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool ThreadWake::wait_for(int64_t timeout_ms) const {
  // poll waits forever on a negative timeout, so -5 becomes 0.
  const int timeout = static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, INT_MAX));
  if (fd_ < 0) {
    if (timeout > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    return false;
  }
  pollfd wanted{fd_, POLLIN, 0};
  return ::poll(&wanted, 1, timeout) > 0 && (wanted.revents & POLLIN) != 0;
}

}  // namespace jx
