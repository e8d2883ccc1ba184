/*
 * Relays each accepted TCP connection to a loopback port, with a single background thread doing
 * all the socket work. Each pass copies the current link shape, polls the sockets until the next
 * due time at the latest, then accepts, reads and delivers. Bytes that are read get a due time
 * from the shape and wait in their direction's queue until deliver() sends them in order. Callers
 * share the shape and the noted chunks with that thread under mutex_, and wake its poll through a
 * pipe.
 */
#include "side_by_side/tcp_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "side_by_side/processes.h"

namespace jx::bench {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Nagle's algorithm would hold small writes back until earlier ones are acknowledged, and that
// wait would show up in the measured delay.
void no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Unshaped, the relay holds at most this much per direction before it stops reading.
constexpr size_t kUnshapedHoldBytes = size_t{4} << 20;
// Shaped, it reads at most this much at a time: a read leaves the line whole, so smaller reads
// keep a small update from waiting behind a large one's tail.
constexpr size_t kShapedReadBytes = 8 << 10;

}  // namespace

TcpTap::TcpTap(int target_port) : target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one.
  sockaddr_in address = loopback(0);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener_, 8);
  socklen_t length = sizeof(address);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  pipe2(wake_, O_CLOEXEC);
  // Started last, because relay() uses the listener and the wake pipe from its first pass.
  thread_ = std::thread([this] { relay(); });
}

TcpTap::~TcpTap() {
  // Set before the wake byte is written, so the woken thread sees it. The join must come before
  // the closes, since relay() polls these descriptors until it returns.
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<TcpTap::Chunk> TcpTap::host_chunks(double since_ms) {
  std::lock_guard lock(mutex_);
  std::vector<Chunk> out;
  for (const Chunk& chunk : chunks_) {
    if (chunk.at_ms >= since_ms) out.push_back(chunk);
  }
  return out;
}

void TcpTap::shape(const LinkShape& link) {
  {
    std::lock_guard lock(mutex_);
    link_ = link;
    link_changed_ = true;
  }
  (void)!write(wake_[1], "x", 1);
}

bool TcpTap::may_read(const Direction& direction, const LinkShape& link, double now) const {
  if (link.rate_kbps <= 0) return direction.pending_bytes < kUnshapedHoldBytes;
  // The queue is measured in time: at 8000 kbit/s a line sends 1000 bytes per millisecond, so a
  // queue of 50 ms is full at about 50,000 bytes.
  return direction.line_free_ms - now < link.queue_ms;
}

bool TcpTap::read_into(Direction& direction, const LinkShape& link, bool from_host, std::vector<char>& buffer) {
  const size_t most = link.rate_kbps > 0 ? std::min(buffer.size(), kShapedReadBytes) : buffer.size();
  const ssize_t got = recv(direction.from, buffer.data(), most, 0);
  // An empty socket or an interrupted call keeps the link open; other errors, and the end of the
  // stream below, make relay() close it.
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (got == 0) return false;
  const double now = now_ms();
  if (from_host) {
    std::lock_guard lock(mutex_);
    chunks_.push_back({now, static_cast<size_t>(got)});
  }
  double due = now;
  // An idle line starts at now, a busy one after the bytes it already holds. 8192 bytes at 8000
  // kbit/s occupy it for 8.192 ms; the one-way delay is added to the due time only, so it does not
  // lower the rate.
  if (link.rate_kbps > 0) {
    // kbit/s is bits per millisecond.
    direction.line_free_ms = std::max(now, direction.line_free_ms) + static_cast<double>(got) * 8 / link.rate_kbps;
    due = direction.line_free_ms + link.one_way_delay_ms;
  }
  direction.pending.push_back({due, std::vector<char>(buffer.data(), buffer.data() + got)});
  direction.pending_bytes += static_cast<size_t>(got);
  return true;
}

bool TcpTap::deliver(Direction& direction, double now) {
  // Only the front is examined, so bytes stay in order even when a new shape gives later ones an
  // earlier due time.
  while (!direction.pending.empty() && direction.pending.front().due_ms <= now) {
    Pending& front = direction.pending.front();
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t sent =
        send(direction.to, front.bytes.data() + front.sent, front.bytes.size() - front.sent, MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EINTR;
    front.sent += static_cast<size_t>(sent);
    // The socket took only part of the chunk; `sent` remembers how far, and the rest goes when the
    // poll reports room.
    if (front.sent < front.bytes.size()) return true;
    direction.pending_bytes -= front.bytes.size();
    direction.pending.pop_front();
  }
  return true;
}

double TcpTap::next_event_ms(const Direction& direction, const LinkShape& link, double now) const {
  double next = now + 500;
  // Bytes already due need no timer: relay() polls for POLLOUT on their socket.
  if (!direction.pending.empty() && direction.pending.front().due_ms > now) {
    next = std::min(next, direction.pending.front().due_ms);
  }
  // A full queue has room again once the line has sent enough of it.
  if (link.rate_kbps > 0 && !may_read(direction, link, now))
    next = std::min(next, direction.line_free_ms - link.queue_ms);
  return next;
}

void TcpTap::relay() {
  std::vector<Link> links;
  std::vector<char> buffer(1 << 16);
  LinkShape link;
  while (!stop_) {
    bool changed = false;
    {
      // One copy serves the whole pass, so its reads and timeouts agree on a single shape and the
      // lock is not held while polling.
      std::lock_guard lock(mutex_);
      link = link_;
      changed = link_changed_;
      link_changed_ = false;
    }
    // Behind a slow link the sender has about one round trip of bytes on their way: the
    // relay's receive buffers shrink to that, so that they do not hide a longer queue.
    const auto receive_buffer = [&](int fd) {
      // At 20,000 kbit/s and 25 ms each way, 20,000 × 2 × 25 / 8 gives 125,000 bytes; short or
      // slow paths get at least 16 KiB.
      const int bytes = std::max(16 << 10, static_cast<int>(link.rate_kbps * 2 * link.one_way_delay_ms / 8));
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    };
    if (changed && link.rate_kbps > 0) {
      for (Link& l : links) {
        receive_buffer(l.down.from);
        receive_buffer(l.up.from);
      }
    }
    double now = now_ms();
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    double wake_at = now + 500;
    for (const Link& l : links) {
      for (const Direction* d : {&l.down, &l.up}) {
        // POLLOUT is asked for only when bytes are due, since an idle socket is nearly always
        // writable and would end each poll at once.
        const bool due = !d->pending.empty() && d->pending.front().due_ms <= now;
        fds.push_back({d->from, static_cast<short>(may_read(*d, link, now) ? POLLIN : 0), 0});
        fds.push_back({d->to, static_cast<short>(due ? POLLOUT : 0), 0});
        wake_at = std::min(wake_at, next_event_ms(*d, link, now));
      }
    }
    const double wait_ms = std::max(0.0, wake_at - now);
    // ppoll() takes nanoseconds, so due times keep their fractions of a millisecond: 12.5 ms
    // becomes 0 s and 12,500,000 ns.
    const timespec timeout{static_cast<time_t>(wait_ms / 1000), static_cast<long>(std::fmod(wait_ms, 1000.0) * 1e6)};
    if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char drained[16];
      (void)!read(wake_[0], drained, sizeof(drained));
    }
    if (fds[1].revents & POLLIN) {
      const int viewer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (viewer >= 0) {
        const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect(), because TCP agrees on its window scale during the handshake.
        if (link.rate_kbps > 0) receive_buffer(host);
        sockaddr_in address = loopback(target_port_);
        if (connect(host, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
          no_delay(viewer);
          no_delay(host);
          non_blocking(viewer);
          non_blocking(host);
          if (link.rate_kbps > 0) receive_buffer(viewer);
          Link added;
          added.down.from = host;
          added.down.to = viewer;
          added.up.from = viewer;
          added.up.to = host;
          links.push_back(std::move(added));
          continue;  // its descriptors are not among those polled
        }
        close(viewer);
        close(host);
      }
    }
    std::vector<size_t> closed;
    for (size_t i = 0; i < links.size(); ++i) {
      Link& l = links[i];
      bool open = true;
      Direction* directions[] = {&l.down, &l.up};
      for (size_t k = 0; k < 2 && open; ++k) {
        Direction& d = *directions[k];
        // Two entries come first, then four per link: down.from, down.to, up.from, up.to. Link 1's
        // up.from is therefore 2 + 4 + 2 = entry 8.
        const pollfd& from = fds[2 + 4 * i + 2 * k];
        if (from.revents & (POLLIN | POLLHUP | POLLERR)) open = read_into(d, link, k == 0, buffer);
      }
      // Taken again after the reads, so that unshaped bytes, due at the moment they were read,
      // leave in this same pass.
      now = now_ms();
      for (size_t k = 0; k < 2 && open; ++k) open = deliver(*directions[k], now);
      if (!open) closed.push_back(i);
    }
    // Erased from the back, so the smaller indices still to come stay valid. Both directions use
    // the same two sockets, so closing those of `down` closes the link.
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
      close(links[*it].down.from);
      close(links[*it].down.to);
      links.erase(links.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
  for (const Link& l : links) {
    close(l.down.from);
    close(l.down.to);
  }
}

}  // namespace jx::bench
