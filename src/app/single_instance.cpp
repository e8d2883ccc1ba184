/*
 * Lets one process per user hold a file lock, and lets later starts reach it over a Unix socket in
 * the same folder. instance_dir picks the folder, acquire takes the lock, and only then may
 * start_wake_listener run, because it unlinks whatever lies at the socket path before binding.
 * wake_first_instance is the other end: it connects, checks the peer's user and closes, since the
 * connection itself is the whole message.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/peer_text.h"
#include "base/text.h"

namespace jx {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "wake.sock";

std::optional<sockaddr_un> socket_address(const std::filesystem::path& dir) {
  const std::string path = (dir / kSocketName).string();
  sockaddr_un address{};
  // The path has to fit together with its ending NUL: Linux gives sun_path 108 bytes, so 107
  // characters pass and 108 are refused.
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Error errno_error(std::string_view what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }

// True when `path` is missing, or is of `type` (S_IFDIR, S_IFREG, S_IFSOCK), not a link, this
// user's, and (unless a socket, whose rights only say who may connect) not writable by others.
bool missing_or_own(const std::filesystem::path& path, mode_t type) {
  struct stat st {};
  // lstat looks at a link itself, so a link fails the type check below. Errors other than ENOENT
  // count as not ours.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // 022 covers the group and other write bits: mode 0775 leaves 020 and is refused, 0755 leaves 0
  // and passes.
  const bool writable_by_others = type != S_IFSOCK && (st.st_mode & 022) != 0;
  return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() && !writable_by_others;
}

}  // namespace

bool runtime_place_is_private(const std::filesystem::path& runtime) {
  struct stat st {};
  if (::stat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return false;
  }
  const std::filesystem::path own = runtime / "chenglan-remote";
  return missing_or_own(own, S_IFDIR) && missing_or_own(own / kLockName, S_IFREG) &&
         missing_or_own(own / kSocketName, S_IFSOCK);
}

std::filesystem::path instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    if (runtime_place_is_private(runtime)) return std::filesystem::path(runtime) / "chenglan-remote";
    log_line(format_text(kRuntimeDirNotPrivateLog, {escape_peer_text(runtime)}));
  }
  return data_dir();
}

namespace {

// True when the process at the other end of the connected socket `fd` runs as this user.
bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& dir, Outcome* outcome) {
  JX_TRY(create_private_dirs(dir));
  // Never through a link, never another user's file: whoever holds that one could keep us out.
  const int fd = open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error("open lock");
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return Error{(dir / kLockName).string() + ": not this user's lock"};
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so the flock error is kept across it.
    const int saved = errno;
    close(fd);
    if (saved == EWOULDBLOCK) {
      *outcome = Outcome::kHeldElsewhere;
      // A success that carries a null pointer: callers must look at the outcome before using the
      // lock.
      return std::unique_ptr<InstanceLock>();
    }
    errno = saved;
    return errno_error("flock");
  }
  *outcome = Outcome::kAcquired;
  return std::unique_ptr<InstanceLock>(new InstanceLock(dir, fd));
}

InstanceLock::~InstanceLock() {
  // The listener is joined before the lock's descriptor closes, so no other start can take the
  // lock while this one still answers on the socket. The join may take up to one poll interval, as
  // the socket is not shut down here.
  stop_->store(true);
  listener_.join();
  if (fd_ >= 0) close(fd_);
}

void InstanceLock::stop_wake_listener() {
  // The thread closes the socket only after it saw the flag, so the first stop finds it open.
  if (!stop_->exchange(true) && listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  listener_.join();
}

Status InstanceLock::start_wake_listener(std::function<void()> on_wake) {
  std::optional<sockaddr_un> address = socket_address(dir_);
  if (!address) return Error{"wake socket path too long"};
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error("socket");
  // The lock is ours, so a socket file left by an earlier run is stale.
  unlink(address->sun_path);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 || listen(fd, 4) != 0) {
    Error error = errno_error("bind wake socket");
    close(fd);
    return error;
  }
  // The thread works on its own copies of the flag and descriptor and does not touch this object.
  StopFlag stop = stop_;
  listen_fd_ = fd;
  Result<JoinHandle> listener = spawn_thread("jx-instance-wake", [fd, stop, on_wake = std::move(on_wake)] {
    while (!stop->load()) {
      pollfd p{fd, POLLIN, 0};
      // The 200 ms limit bounds how long a raised flag goes unnoticed; a timeout or an interrupted
      // poll just checks it again.
      if (poll(&p, 1, 200) <= 0) continue;
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Once stop_wake_listener has shut the socket down, accept4 fails here and the loop
      // condition then sees the flag.
      if (client < 0) continue;
      close(client);
      on_wake();
    }
    close(fd);
  });
  if (!listener.ok()) {
    listen_fd_ = -1;
    close(fd);
    return std::move(listener).error();
  }
  listener_ = std::move(listener).value();
  return Ok{};
}

bool wake_first_instance(const std::filesystem::path& dir, int timeout_ms) {
  std::optional<sockaddr_un> address = socket_address(dir);
  if (!address) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
      const bool ours = connected && peer_is_us(fd);
      close(fd);
      if (ours) return true;
      // Something of another user answered; trying again would only reach the same listener, so
      // the wait ends early.
      if (connected) return false;
    }
    // Checked after an attempt, so a timeout of 0 still tries once. The retries cover a first
    // instance that holds the lock but is not listening yet.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace jx
