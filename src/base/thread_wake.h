#pragma once
// A wake-up for a thread that waits on a descriptor (a window system connection, a socket) and
// must also hear of work other threads hand it: any thread notifies; the waiting thread polls
// `fd()` beside its own descriptor and takes the notices before it looks for the work, so that
// a notice given after it looked is still there at its next wait.

#include <cstdint>

namespace jx {

class ThreadWake {
 public:
  ThreadWake();
  ~ThreadWake();
  ThreadWake(const ThreadWake&) = delete;
  ThreadWake& operator=(const ThreadWake&) = delete;

  // Any thread; never blocks.
  void notify();
  // Readable (POLLIN) from a notice until `take`; -1 when the system gave no descriptor, and
  // waiters then wait their whole time.
  int fd() const { return fd_; }
  // The waiting thread: clears the notices; true when there was one.
  bool take();
  // Waits at most `timeout_ms` for a notice, leaving it in place; true when one is there.
  bool wait_for(int64_t timeout_ms) const;

 private:
  int fd_ = -1;
};

}  // namespace jx
