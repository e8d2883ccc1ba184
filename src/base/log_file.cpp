#include "base/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace jx {
namespace {

Error system_error(const std::filesystem::path& path, int err) {
  return Error(path.string() + ": " + std::strerror(err));
}

// An open, locked log file; unlocked and closed when it goes.
class LockedFile {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Status write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok{};
}

}  // namespace

std::filesystem::path previous_log_path(const std::filesystem::path& path) {
  std::filesystem::path previous = path;
  previous.replace_filename(path.stem().string() + ".1" + path.extension().string());
  return previous;
}

Status append_bounded_log(const std::filesystem::path& path, std::string_view line, uint64_t limit_bytes) {
  // Two rounds at most in the common case: the file another writer rotated away is left for the
  // new one. Bounded so that a path that keeps changing cannot hold the writer.
  for (int round = 0; round < 4; ++round) {
    LockedFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (file.fd() < 0) return system_error(path, errno);
    while (::flock(file.fd(), LOCK_EX) != 0) {
      if (errno != EINTR) return system_error(path, errno);
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(file.fd(), &opened) != 0) return system_error(path, errno);
    if (::stat(path.c_str(), &named) != 0 || !same_file(opened, named)) continue;  // rotated under us
    const auto size = static_cast<uint64_t>(opened.st_size);
    if (size > 0 && size + line.size() > limit_bytes) {
      if (::rename(path.c_str(), previous_log_path(path).c_str()) != 0) return system_error(path, errno);
      continue;  // the line starts the new file
    }
    return write_whole(file.fd(), line);
  }
  return Error(path.string() + ": 日志文件一直在轮换");
}

}  // namespace jx
