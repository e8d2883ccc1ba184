#pragma once
// A small disk for one test: a tmpfs mounted over a folder in a mount namespace of the calling
// thread (and of the threads and processes it starts afterwards), which the test can fill to the
// last byte. Needs root (tests run as root inside their namespace); `ok()` is false otherwise.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace jx::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` over `dir` (which must exist); what `dir` held is hidden meanwhile.
  explicit SmallDisk(std::filesystem::path dir, size_t bytes = 1 << 20) : dir_(std::move(dir)) {
    if (unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("mount --make-rprivate: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  // Why the disk could not be made ("" when it was).
  const std::string& error() const { return error_; }

  // Fills the free space with one file; true when not even one more byte fits.
  bool fill() {
    const std::filesystem::path filler = dir_ / "filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    int last_error = 0;
    for (;;) {
      const ssize_t n = write(fd, block, sizeof block);
      if (n > 0) continue;
      last_error = n < 0 ? errno : 0;
      if (last_error == EINTR) continue;
      break;
    }
    // A last partial page: byte by byte until nothing fits.
    while (write(fd, block, 1) == 1) {
    }
    close(fd);
    return last_error == ENOSPC;
  }
  // Frees what `fill` took.
  void free_space() {
    std::error_code ignored;
    std::filesystem::remove(dir_ / "filler", ignored);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace jx::testing
