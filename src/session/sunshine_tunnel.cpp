#include "session/sunshine_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "net/socket.h"

namespace jx {
namespace {

constexpr int kIdleWaitMs = 100;
constexpr size_t kScratchBytes = 65536;

std::string errno_text(int error) { return std::system_category().message(error); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

bool same_v4(const sockaddr_storage& a, const sockaddr_in& b) {
  if (a.ss_family != AF_INET) return false;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
  return v4.sin_addr.s_addr == b.sin_addr.s_addr && v4.sin_port == b.sin_port;
}

sockaddr_in v4_address(const std::string& ip, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &out.sin_addr) != 1) out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return out;
}

Status make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error(errno_text(errno), ErrorKind::kIo);
  return Ok{};
}

// A circular buffer of at most kSunshineConnectionBuffer bytes, allocated on first use.
class RingBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool fits(size_t more) const { return size_ + more <= kSunshineConnectionBuffer; }
  void append(ByteView bytes) {
    if (data_.empty()) data_.resize(kSunshineConnectionBuffer);
    size_t tail = (head_ + size_) % data_.size();
    for (size_t done = 0; done < bytes.size();) {
      const size_t run = std::min(bytes.size() - done, data_.size() - tail);
      std::memcpy(data_.data() + tail, bytes.data() + done, run);
      done += run;
      tail = (tail + run) % data_.size();
    }
    size_ += bytes.size();
  }
  // The first contiguous part of the buffered bytes.
  ByteView front() const {
    if (size_ == 0) return {};
    return ByteView(data_.data() + head_, std::min(size_, data_.size() - head_));
  }
  void consume(size_t count) {
    head_ = (head_ + count) % data_.size();
    size_ -= count;
    if (size_ == 0) head_ = 0;
  }

 private:
  Bytes data_;
  size_t head_ = 0;
  size_t size_ = 0;
};

struct TunnelConnection {
  Socket socket;
  RingBuffer pending;  // from the other side, not yet written locally
  // Bytes read locally whose packet the session refused for a full send queue; sent again on
  // the next passes before anything more is read from this connection.
  Bytes unsent;
  // The local end finished but the session refused its kind-5 packet for a full send queue; the
  // packet is sent again on the next passes.
  bool close_unsent = false;
  int64_t last_activity_ms = 0;
  bool local_finished = false;
  bool remote_finished = false;
};

struct UdpPort {
  uint16_t port = 0;
  Socket socket;
  // Viewer: the last local sender. Host: unused (the relay is connected to Sunshine).
  std::optional<sockaddr_storage> sender;
  int64_t instant_ms = 0;  // viewer: sender last heard or written to; host: last activity
};

struct PendingStart {
  Sender<Status> reply;
  int64_t hello_at_ms = 0;
  uint32_t id = 0;
};

struct Listener {
  uint16_t port = 0;
  Socket socket;
};

// The result of preparing a freshly accepted or connected socket.
Result<TunnelConnection> new_sunshine_connection(Socket socket, Clock& clock) {
  int on = 1;
  if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return Error(errno_text(errno), ErrorKind::kIo);
  }
  JX_TRY(make_non_blocking(socket.fd()));
  TunnelConnection connection;
  connection.socket = std::move(socket);
  connection.last_activity_ms = clock.monotonic_ms();
  return connection;
}

Result<Socket> bind_udp(const std::string& address, uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Error(errno_text(errno), ErrorKind::kIo);
  const sockaddr_in at = v4_address(address, port);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return Error(errno_text(errno), ErrorKind::kIo);
  }
  return socket;
}

class TunnelWorker {
 public:
  TunnelWorker(SunshineWorkerSetup setup, Receiver<SunshineStreamCommand> queue)
      : setup_(std::move(setup)), queue_(std::move(queue)), scratch_(kScratchBytes) {
    authorized_ = setup_.host && setup_.authorized_once->load();
  }

  void run() {
    if (session_closed()) return;
    while (!closing()) {
      // A held data packet goes first; until it is taken no other command is, so the session's
      // packets stay in order and the queue's bound pushes back on the other side.
      if (held_) {
        wait_ready(1);
        if (session_closed() || closing()) return;
        retry_held();
      }
      // Take what is queued (at most one queue's worth per turn); wait only when nothing is.
      size_t served = 0;
      while (!held_ && served < kStreamCommandQueue) {
        auto received = queue_.try_recv();
        if (received.status == RecvStatus::kEmpty && served == 0) {
          wait_ready(wait_limit_ms());
          received = queue_.try_recv();
        }
        if (received.status == RecvStatus::kDisconnected) return;
        if (!received.ok()) break;
        if (session_closed() || closing()) return;
        handle_command(std::move(*received.value));
        ++served;
      }
      expire_pending_start();
      if (authorized_ && !session_closed()) {
        if (!polling_pass()) return;
      }
      if (session_closed()) return;
    }
  }

 private:
  int64_t now_ms() const { return setup_.settings.clock->monotonic_ms(); }

  bool session_closed() const { return setup_.session_closed->load(); }
  bool closing() const { return setup_.closing->load(); }

  // How long a turn waits when no command is queued. The worker wakes as soon as a command
  // arrives or a socket it polls is ready (readable, or writable while bytes wait for it), so a
  // long wait costs no latency; it bounds how late timers on the clock are noticed.
  int wait_limit_ms() const {
    if (!unsent_resets_.empty()) return 1;
    for (const auto& [id, connection] : connections_) {
      if (!connection.unsent.empty() || connection.close_unsent) return 1;
    }
    return kIdleWaitMs;
  }

  void wait_ready(int timeout_ms) {
    std::vector<pollfd> fds;
    fds.push_back({setup_.wake_fd, POLLIN, 0});
    for (const Listener& listener : listeners_) fds.push_back({listener.socket.fd(), POLLIN, 0});
    for (const auto& [port, udp] : udp_) fds.push_back({udp.socket.fd(), POLLIN, 0});
    for (const auto& [id, connection] : connections_) {
      short events = 0;
      if (!connection.local_finished && connection.unsent.empty()) events |= POLLIN;
      if (!connection.pending.empty()) events |= POLLOUT;
      if (events != 0) fds.push_back({connection.socket.fd(), events, 0});
    }
    (void)::poll(fds.data(), fds.size(), timeout_ms);
    if (setup_.wake_fd >= 0 && (fds[0].revents & POLLIN)) {
      uint64_t count = 0;
      (void)!::read(setup_.wake_fd, &count, sizeof count);
    }
  }

  Status send(uint8_t kind, uint32_t id, uint16_t port, ByteView payload = {}) {
    return build_sunshine_packet(setup_.sender, kind, id, port, payload);
  }

  // Tells the other side that connection `id` is gone. A reset the session refuses for a full
  // send queue is sent again on the next passes: lost, it would leave the other side's end open
  // with nothing ever coming through it.
  void send_reset(uint32_t id) {
    Status sent = send(kStreamTcpReset, id, 0);
    if (sent.ok() || sent.error().kind == ErrorKind::kClosed) return;
    if (std::find(unsent_resets_.begin(), unsent_resets_.end(), id) == unsent_resets_.end()) {
      unsent_resets_.push_back(id);
    }
  }

  void retry_resets() {
    while (!unsent_resets_.empty()) {
      Status sent = send(kStreamTcpReset, unsent_resets_.front(), 0);
      if (!sent.ok() && sent.error().kind != ErrorKind::kClosed) return;
      unsent_resets_.erase(unsent_resets_.begin());
    }
  }

  void answer(Sender<Status>& reply, Status status) { (void)reply.try_send(std::move(status)); }

  void handle_command(SunshineStreamCommand command) {
    if (auto* start = std::get_if<SunshineStartRequest>(&command)) {
      if (authorized_) return answer(start->reply, Ok{});
      if (pending_) return answer(start->reply, Error(kStreamStarting, ErrorKind::kOther));
      const uint32_t id = next_sunshine_id(id_counter_);
      // The wait for the answer counts from before the hello leaves, never from after.
      const int64_t hello_at_ms = now_ms();
      Status sent = send(kStreamHello, id, 0);
      if (!sent.ok()) return answer(start->reply, std::move(sent));
      pending_ = PendingStart{std::move(start->reply), hello_at_ms, id};
      return;
    }
    Bytes& packet = std::get<Bytes>(command);
    const auto header = check_stream_packet(packet);
    if (!header) return;
    const ByteView payload = ByteView(packet).subspan(kStreamPacketHeaderBytes);
    if (header->kind == kStreamHello && setup_.host) {
      authorized_ = true;
      setup_.authorized_once->store(true);
      (void)send(kStreamHelloAnswer, header->id, 0);
      return;
    }
    if (header->kind == kStreamHelloAnswer && !setup_.host) {
      if (pending_ && pending_->id == header->id &&
          (now_ms() - pending_->hello_at_ms) / 1000 < kSunshineHelloLimitMs / 1000) {
        PendingStart start = std::move(*pending_);
        pending_.reset();
        Status opened = open_local_endpoints();
        if (opened.ok()) {
          authorized_ = true;
          setup_.authorized_once->store(true);
        } else {
          listeners_.clear();
          udp_.clear();
        }
        answer(start.reply, std::move(opened));
      }
      return;
    }
    if (!authorized_) return;
    switch (header->kind) {
      case kStreamTcpOpen:
        if (setup_.host) open_host_connection(header->id, header->port);
        break;
      case kStreamTcpData:
        if (!take_data(header->id, payload)) held_ = HeldData{std::move(packet), now_ms()};
        break;
      case kStreamTcpClose:
        take_close(header->id);
        break;
      case kStreamTcpReset:
        connections_.erase(header->id);
        break;
      case kStreamDatagram:
        if (setup_.host) {
          relay_datagram(header->port, payload);
        } else {
          deliver_datagram(header->port, payload);
        }
        break;
      default:
        break;
    }
  }

  void expire_pending_start() {
    if (!pending_) return;
    if ((now_ms() - pending_->hello_at_ms) / 1000 < kSunshineHelloLimitMs / 1000) return;
    answer(pending_->reply, Error(kStreamNotAuthorized, ErrorKind::kTimedOut));
    pending_.reset();
  }

  Status open_local_endpoints() {
    const std::string& address = setup_.settings.viewer_address;
    for (uint16_t port : kSunshineTcpPorts) {
      Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in at = v4_address(address, port);
      int on = 1;
      if (socket.valid()) (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (!socket.valid() || ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
          ::listen(socket.fd(), 16) != 0) {
        return Error(format_text(kStreamTcpBindFailed, {address, std::to_string(port), errno_text(errno)}),
                     ErrorKind::kIo);
      }
      JX_TRY(make_non_blocking(socket.fd()));
      listeners_.push_back({port, std::move(socket)});
    }
    for (uint16_t port : kSunshineUdpPorts) {
      auto socket = bind_udp(address, port);
      if (!socket.ok()) {
        return Error(format_text(kStreamUdpBindFailed, {address, std::to_string(port), socket.error().text}),
                     ErrorKind::kIo);
      }
      UdpPort udp;
      udp.port = port;
      udp.socket = std::move(socket).value();
      udp_.emplace(port, std::move(udp));
    }
    return Ok{};
  }

  void reset_connection(uint32_t id) {
    connections_.erase(id);
    send_reset(id);
  }

  void open_host_connection(uint32_t id, uint16_t port) {
    if (connections_.count(id) != 0) return reset_connection(id);
    if (connections_.size() >= kSunshineMaxConnections) {
      send_reset(id);
      return;
    }
    const auto target = SocketAddress::from_ip(setup_.settings.host_target, port);
    if (!target) {
      send_reset(id);
      return;
    }
    auto socket = connect_tcp(*target, kSunshineConnectTimeoutMs);
    if (!socket.ok()) {
      send_reset(id);
      return;
    }
    auto connection = new_sunshine_connection(std::move(socket).value(), *setup_.settings.clock);
    if (!connection.ok()) {
      send_reset(id);
      return;
    }
    connections_.emplace(id, std::move(connection).value());
  }

  // Takes one data packet's payload; false when it does not fit the connection's buffer yet
  // (the caller holds the packet). A connection whose remote end finished, or whose local socket
  // failed, is reset.
  bool take_data(uint32_t id, ByteView payload) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return true;
    if (it->second.remote_finished) {
      reset_connection(id);
      return true;
    }
    // Write at once what the local socket takes, so that a turn serving many data packets does
    // not run the buffer over while the socket could have taken the bytes.
    if (!flush(it->second)) {
      reset_connection(id);
      return true;
    }
    if (!it->second.pending.fits(payload.size())) return false;
    it->second.pending.append(payload);
    if (!flush(it->second)) reset_connection(id);
    return true;
  }

  // Offers the held data packet again; after kSunshineDataHoldMs without room its connection is
  // reset and the packet dropped.
  void retry_held() {
    const ByteView packet(held_->packet);
    const auto header = check_stream_packet(packet);
    if (take_data(header->id, packet.subspan(kStreamPacketHeaderBytes))) {
      held_.reset();
    } else if (now_ms() - held_->since_ms >= kSunshineDataHoldMs) {
      reset_connection(header->id);
      held_.reset();
    }
  }

  // Writes buffered bytes to the local socket until it would block or the buffer is empty;
  // false when the socket failed (an error, or nothing written). Finishing the sending
  // direction follows the drain when the remote end has finished.
  bool flush(TunnelConnection& connection) {
    while (!connection.pending.empty()) {
      const ByteView part = connection.pending.front();
      const ssize_t written = ::send(connection.socket.fd(), part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0 && would_block(errno)) return true;
      if (written <= 0) return false;
      connection.pending.consume(static_cast<size_t>(written));
      connection.last_activity_ms = now_ms();
      if (connection.pending.empty() && connection.remote_finished) (void)::shutdown(connection.socket.fd(), SHUT_WR);
    }
    return true;
  }

  void take_close(uint32_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    TunnelConnection& connection = it->second;
    connection.remote_finished = true;
    if (connection.pending.empty()) {
      (void)::shutdown(connection.socket.fd(), SHUT_WR);
      if (connection.local_finished) connections_.erase(it);
    }
  }

  void relay_datagram(uint16_t port, ByteView payload) {
    auto it = udp_.find(port);
    if (it == udp_.end()) {
      auto socket = bind_udp(setup_.settings.host_target, 0);
      if (!socket.ok()) return;
      const sockaddr_in target = v4_address(setup_.settings.host_target, port);
      if (::connect(socket.value().fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return;
      UdpPort relay;
      relay.port = port;
      relay.socket = std::move(socket).value();
      relay.instant_ms = now_ms();
      it = udp_.emplace(port, std::move(relay)).first;
    }
    it->second.instant_ms = now_ms();
    (void)::send(it->second.socket.fd(), payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void deliver_datagram(uint16_t port, ByteView payload) {
    auto it = udp_.find(port);
    if (it == udp_.end() || !it->second.sender) return;
    UdpPort& udp = it->second;
    const int64_t now = now_ms();
    if ((now - udp.instant_ms) / 1000 >= kSunshineIdleLimitMs / 1000) return;
    (void)::sendto(udp.socket.fd(), payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&*udp.sender),
                   udp.sender->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    udp.instant_ms = now;
  }

  // One pass over every local socket; false when the worker must end.
  bool polling_pass() {
    retry_resets();
    if (!setup_.host) accept_pending();
    service_connections();
    if (setup_.host) {
      const int64_t now = now_ms();
      std::erase_if(udp_, [&](const auto& entry) { return (now - entry.second.instant_ms) / 1000 >= kSunshineIdleLimitMs / 1000; });
    }
    return receive_datagrams();
  }

  void accept_pending() {
    for (const Listener& listener : listeners_) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      Socket accepted(::accept4(listener.socket.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
      if (!accepted.valid()) continue;
      if (!is_loopback(peer)) continue;
      if (connections_.size() >= kSunshineMaxConnections) continue;
      const uint32_t id = next_sunshine_id(id_counter_);
      auto connection = new_sunshine_connection(std::move(accepted), *setup_.settings.clock);
      if (!connection.ok()) continue;
      if (!send(kStreamTcpOpen, id, listener.port).ok()) continue;
      connections_.insert_or_assign(id, std::move(connection).value());
    }
  }

  void service_connections() {
    const int64_t now = now_ms();
    for (auto it = connections_.begin(); it != connections_.end();) {
      const uint32_t id = it->first;
      TunnelConnection& connection = it->second;
      bool failed = (now - connection.last_activity_ms) / 1000 >= kSunshineIdleLimitMs / 1000;
      if (!failed && !flush(connection)) failed = true;
      const bool both_finished = connection.local_finished && connection.remote_finished && !connection.close_unsent;
      if (both_finished) {
        if (failed || connection.pending.empty()) {
          it = connections_.erase(it);
          continue;
        }
        ++it;
        continue;
      }
      if (!failed && !connection.unsent.empty()) {
        Status sent = send(kStreamTcpData, id, 0, connection.unsent);
        if (sent.ok()) {
          connection.unsent.clear();
          connection.last_activity_ms = now_ms();
        } else if (sent.error().kind == ErrorKind::kClosed) {
          failed = true;
        }
      } else if (!failed && connection.close_unsent) {
        Status sent = send(kStreamTcpClose, id, 0);
        if (sent.ok()) {
          connection.close_unsent = false;
          if (connection.remote_finished && connection.pending.empty()) {
            it = connections_.erase(it);
            continue;
          }
        } else if (sent.error().kind == ErrorKind::kClosed) {
          failed = true;
        }
      } else if (!failed && !connection.local_finished) {
        const ssize_t got = ::recv(connection.socket.fd(), scratch_.data(), kStreamDataMaxBytes, MSG_DONTWAIT);
        if (got < 0 && would_block(errno)) {
        } else if (got < 0) {
          failed = true;
        } else if (got == 0) {
          connection.local_finished = true;
          Status sent = send(kStreamTcpClose, id, 0);
          if (!sent.ok()) {
            // As for data: a full send queue delays the end, a closed session fails it.
            if (sent.error().kind == ErrorKind::kClosed) {
              failed = true;
            } else {
              connection.close_unsent = true;
            }
          } else if (connection.remote_finished && connection.pending.empty()) {
            it = connections_.erase(it);
            continue;
          }
        } else {
          connection.last_activity_ms = now_ms();
          const ByteView bytes(scratch_.data(), static_cast<size_t>(got));
          Status sent = send(kStreamTcpData, id, 0, bytes);
          if (!sent.ok()) {
            // A full send queue is congestion, not a broken connection: hold the bytes and stop
            // reading this connection until they are sent. A closed session fails it.
            if (sent.error().kind == ErrorKind::kClosed) {
              failed = true;
            } else {
              connection.unsent.assign(bytes.begin(), bytes.end());
            }
          }
        }
      }
      if (failed) {
        if (!(connection.local_finished && connection.remote_finished)) send_reset(id);
        it = connections_.erase(it);
        continue;
      }
      ++it;
    }
  }

  bool receive_datagrams() {
    for (auto& [port, udp] : udp_) {
      for (size_t n = 0; n < kSunshineDatagramsPerPass; ++n) {
        if (session_closed() || closing()) return false;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(udp.socket.fd(), scratch_.data(), scratch_.size(), MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) break;
        if (static_cast<size_t>(got) > kStreamDatagramMaxBytes || !is_loopback(from)) continue;
        const int64_t now = now_ms();
        if (setup_.host) {
          if (!same_v4(from, v4_address(setup_.settings.host_target, port))) continue;
          udp.instant_ms = now;
        } else {
          const bool take = !udp.sender || std::memcmp(&*udp.sender, &from, sizeof from) == 0 ||
                            (now - udp.instant_ms) / 1000 >= kSunshineIdleLimitMs / 1000;
          if (!take) continue;
          udp.sender = from;
          udp.instant_ms = now;
        }
        (void)send(kStreamDatagram, 0, port, ByteView(scratch_.data(), static_cast<size_t>(got)));
      }
    }
    return true;
  }

  SunshineWorkerSetup setup_;
  Receiver<SunshineStreamCommand> queue_;
  Bytes scratch_;
  std::optional<PendingStart> pending_;
  struct HeldData {
    Bytes packet;  // a checked kind-4 packet
    int64_t since_ms = 0;
  };
  std::optional<HeldData> held_;
  std::vector<Listener> listeners_;
  std::map<uint16_t, UdpPort> udp_;
  std::map<uint32_t, TunnelConnection> connections_;
  std::vector<uint32_t> unsent_resets_;  // ids whose reset the session refused, oldest first
  uint32_t id_counter_ = 0;
  bool authorized_ = false;
};

}  // namespace

void sunshine_stream_thread_main(SunshineWorkerSetup setup, Receiver<SunshineStreamCommand> queue) {
  TunnelWorker worker(std::move(setup), std::move(queue));
  worker.run();
}

}  // namespace jx
