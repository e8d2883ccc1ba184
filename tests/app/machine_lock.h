#pragma once
// A lock shared by every test process on the machine, whichever suite run it belongs to: for
// tests that look at what the whole machine runs (the program finds a process named "sunshine"
// anywhere, so two suite runs side by side would see each other's engines). ctest's resource
// locks hold within one run only. The lock is a file in /run/lock (neither the temporary folder
// nor the home) held with flock until the scope ends.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace jx::testing {

class MachineLock {
 public:
  // Waits for the lock named `name`; without /run/lock (or the right to use it) it holds nothing.
  explicit MachineLock(const std::string& name) {
    fd_ = ::open(("/run/lock/jx-test-" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0) {
      }
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace jx::testing
