/*
 * Moves bytes both ways between one TCP socket and a session. Other threads append to a
 * mutex-guarded queue or set an ending flag, then write to an eventfd, which interrupts the poll
 * of the one thread that uses the socket. A stream is created, may connect interruptibly, is
 * attached to its socket and then pumped until a flag, an error or the end of the data stops it.
 * Queued bytes are charged to a budget that streams may share, and go back as they are written or
 * discarded. The table and thread list keep track of streams by id and of the threads running
 * them.
 */
#include "session/tunnel_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "net/send.h"
#include "net/transport.h"

namespace jx {

std::string system_error_text(int error) { return std::strerror(error); }

Status send_tunnel_message(const TransportSender& sender, TunnelMsg::Value value) {
  return send_payload(sender, static_cast<uint8_t>(MessageKind::kTunnel), tunnel_msg_to_bytes(TunnelMsg{std::move(value)}));
}

Status send_terminal_message(const TransportSender& sender, TerminalMsg::Value value) {
  return send_payload(sender, static_cast<uint8_t>(MessageKind::kTerminal),
                      terminal_msg_to_bytes(TerminalMsg{std::move(value)}));
}

bool TunnelBudget::take(size_t bytes) {
  size_t used = used_bytes_.load();
  do {
    // Subtracting cannot wrap as used + bytes could, because the count never passes the limit.
    // With a limit of 16 MiB and 15 MiB used, 2 MiB is more than the 1 MiB left and is refused. A
    // failed exchange reloads `used`, so the check repeats on the fresh value.
    if (bytes > limit_bytes_ - used) return false;
  } while (!used_bytes_.compare_exchange_weak(used, used + bytes));
  return true;
}

Result<std::shared_ptr<TunnelStream>> TunnelStream::create(std::shared_ptr<TunnelBudget> budget) {
  // Non-blocking, so draining a counter that is already zero returns instead of hanging the pump.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error(system_error_text(errno), ErrorKind::kIo);
  return std::shared_ptr<TunnelStream>(new TunnelStream(fd, std::move(budget)));
}

TunnelStream::~TunnelStream() {
  // No lock is needed once the last owner is gone. The budget may outlive this stream, so leftover
  // bytes must still be returned.
  discard_pending();
  ::close(wake_fd_);
}

void TunnelStream::discard_pending() {
  // Only the unwritten tail is still charged, since the pump returns bytes as it sends them: 100
  // bytes with an offset of 60 gives back 40.
  if (budget_) budget_->give_back(pending_.size() - pending_offset_);
  // The memory goes too: a queue that once held megabytes does not keep them.
  if (pending_.capacity() > 4 * kTunnelReadBytes) {
    Bytes().swap(pending_);
  } else {
    pending_.clear();
  }
  pending_offset_ = 0;
}

// The eventfd counter stays set until it is read, so a wake that arrives before the poll starts is
// not lost.
void TunnelStream::wake() const {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// One read resets the counter however many wakes came in. Without it the next poll would return at
// once, again and again.
void TunnelStream::drain_wake() const {
  uint64_t value = 0;
  (void)!::read(wake_fd_, &value, sizeof value);
}

void TunnelStream::attach(Socket socket) {
  std::lock_guard lock(mutex_);
  socket_ = std::move(socket);
}

bool TunnelStream::enqueue(ByteView bytes) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    // Nothing is accepted after an overflow, even a piece that would fit: it would follow a gap in
    // the byte stream.
    if (aborted_ || closing_ || overflow_) return false;
    // The stream's own limit is tested first, so a piece refused by it never charges the budget. 3
    // MiB waiting plus 1 MiB just fits the 4 MiB limit; one byte more overflows.
    if (pending_.size() - pending_offset_ + bytes.size() > kMaxPendingBytes ||
        (budget_ && !budget_->take(bytes.size()))) {
      overflow_ = true;  // the pump ends the connection
    } else {
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      queued = true;
    }
  }
  wake();
  return queued;
}

void TunnelStream::close_after_flush() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake();
}

void TunnelStream::abort() {
  // Atomic and set without the mutex; it must be set before the wake so that the woken thread sees
  // it.
  aborted_ = true;
  wake();
}

bool TunnelStream::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflow_;
}

size_t TunnelStream::pending_bytes() const {
  std::lock_guard lock(mutex_);
  return pending_.size() - pending_offset_;
}

Result<Socket> TunnelStream::connect_interruptible(const SocketAddress& address, int timeout_ms, Clock& clock) {
  Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return Error(system_error_text(errno), ErrorKind::kIo);
  int rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc != 0 && errno != EINPROGRESS) return Error(system_error_text(errno), ErrorKind::kIo);
  // Fixed once, so wakes caused by bytes being queued do not extend the timeout.
  const int64_t deadline = clock.monotonic_ms() + timeout_ms;
  auto given_up = [&] {
    std::lock_guard lock(mutex_);
    return aborted_ || overflow_ || (closing_ && pending_offset_ == pending_.size());
  };
  while (rc != 0) {
    if (given_up()) return Error(std::string(kConnectionClosed), ErrorKind::kClosed);
    const int64_t left = deadline - clock.monotonic_ms();
    if (left <= 0) return Error("connection timed out", ErrorKind::kTimedOut);
    pollfd fds[2] = {{socket.fd(), POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return Error(system_error_text(errno), ErrorKind::kIo);
    // A timeout or a signal goes back to the top, where the flags and the deadline are checked
    // again.
    if (ready <= 0) continue;
    if (fds[1].revents != 0) drain_wake();
    if (fds[0].revents != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      // Being writable only means that the attempt has finished; SO_ERROR tells whether it
      // succeeded.
      if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) return Error(system_error_text(error), ErrorKind::kIo);
      rc = 0;
    }
  }
  int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

TunnelEnd TunnelStream::pump(const std::function<bool(ByteView)>& on_read) {
  uint8_t buffer[kTunnelReadBytes];
  bool reading = true;  // false once the connection's other end stopped sending
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    fd = socket_.fd();
  }
  // Exits go through here, so unwritten bytes return to the shared budget now and not when the
  // last reference to the stream goes.
  auto finish = [&](TunnelEnd end) {
    std::lock_guard lock(mutex_);
    if (socket_.valid()) shutdown_socket(socket_.fd());
    socket_ = Socket();
    discard_pending();
    return end;
  };
  if (fd < 0) return finish(TunnelEnd::kAborted);
  for (;;) {
    bool want_write = false;
    std::optional<TunnelEnd> end;
    {
      std::lock_guard lock(mutex_);
      want_write = pending_offset_ < pending_.size();
      // The order sets the priority: an abort or overflow ends the pump with bytes still queued,
      // while a requested close or the end of input waits until the queue is empty.
      if (aborted_) {
        end = TunnelEnd::kAborted;
      } else if (overflow_) {
        end = TunnelEnd::kOverflow;
      } else if (!want_write && closing_) {
        end = TunnelEnd::kClosedByPeer;
      } else if (!want_write && !reading) {
        end = TunnelEnd::kEndOfStream;
      }
    }
    if (end) return finish(*end);
    // POLLOUT is requested only with bytes waiting; an idle socket is nearly always writable and
    // would make the loop spin.
    short events = static_cast<short>((reading ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) return finish(TunnelEnd::kEndOfStream);
    if (ready <= 0) continue;
    if (fds[1].revents != 0) drain_wake();
    const short got = fds[0].revents;
    bool write_failed = false;
    if (want_write && (got & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      std::lock_guard lock(mutex_);  // a non-blocking send: held only for the copy
      // Sent under the lock because `enqueue` may reallocate the buffer. MSG_NOSIGNAL turns a
      // broken connection into an error instead of a SIGPIPE.
      ssize_t sent = ::send(fd, pending_.data() + pending_offset_, pending_.size() - pending_offset_,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
      write_failed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (sent > 0) {
        pending_offset_ += static_cast<size_t>(sent);
        if (budget_) budget_->give_back(static_cast<size_t>(sent));
      }
      // With 100000 of 150000 bytes written, the last 50000 move to the front; with 70000 of
      // 200000 nothing moves yet. The part moved is never larger than the part dropped, which
      // bounds the copying.
      if (pending_offset_ == pending_.size()) {
        discard_pending();
      } else if (pending_offset_ >= 65536 && pending_offset_ * 2 >= pending_.size()) {
        // Drop the written front so a queue that never empties does not keep growing.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_offset_));
        pending_offset_ = 0;
      }
    }
    if (write_failed) return finish(TunnelEnd::kWriteFailed);
    if (reading && (got & (POLLIN | POLLERR | POLLHUP)) != 0) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        reading = false;  // write what is still queued, then end
        continue;
      }
      // Called without the mutex, so a slow session send does not hold up threads that queue
      // bytes.
      if (!on_read(ByteView(buffer, static_cast<size_t>(n)))) return finish(TunnelEnd::kSendFailed);
    }
  }
}

void TunnelTable::insert(uint32_t id, std::shared_ptr<TunnelStream> stream) {
  std::shared_ptr<TunnelStream> previous;
  {
    std::lock_guard lock(mutex_);
    // `stream` is copied here, so it is still valid for the replacement below when the id is
    // taken.
    auto [it, inserted] = entries_.try_emplace(id, stream);
    if (!inserted) {
      previous = std::move(it->second);
      it->second = std::move(stream);
    }
  }
  if (previous) previous->abort();
}

std::shared_ptr<TunnelStream> TunnelTable::find(uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<TunnelStream> TunnelTable::remove(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  std::shared_ptr<TunnelStream> out = std::move(it->second);
  entries_.erase(it);
  return out;
}

// When an id has been reused, the old stream's thread finds a different pointer and leaves the new
// entry alone.
void TunnelTable::remove_if_same(uint32_t id, const TunnelStream* stream) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.get() == stream) entries_.erase(it);
}

std::vector<uint32_t> TunnelTable::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

std::vector<std::shared_ptr<TunnelStream>> TunnelTable::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<TunnelStream>> out;
  out.reserve(entries_.size());
  for (auto& entry : entries_) out.push_back(std::move(entry.second));
  entries_.clear();
  return out;
}

size_t TunnelTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Status PumpThreads::start(std::string name, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Counted before the spawn, so `running` already includes a thread that has not been scheduled
  // yet; a failed spawn undoes it.
  running_->fetch_add(1);
  Result<JoinHandle> spawned = spawn_thread(std::move(name), [body = std::move(body), done, running = running_]() mutable {
    // Also when the body throws. What the body held (a connection, its descriptors) is released
    // before the thread stops counting.
    struct Finish {
      std::function<void()>& body;
      std::atomic<size_t>& running;
      std::atomic<bool>& done;
      ~Finish() {
        body = nullptr;
        running.fetch_sub(1);
        done.store(true);
      }
    } finish{body, *running, *done};
    body();
  });
  if (!spawned.ok()) {
    running_->fetch_sub(1);
    return spawned.error();
  }
  JoinHandle handle = std::move(spawned).value();
  std::vector<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back(Entry{std::move(handle), std::move(done)});
  }
  // `finished` joins here, outside the lock; those threads have already left their bodies.
  return Ok{};
}

void PumpThreads::join_all() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that joining happens without the lock; a second call, such as the
    // destructor's, finds an empty list.
    all.swap(threads_);
  }
  for (Entry& entry : all) entry.handle.join();
}

}  // namespace jx
