#include "session/tunnel_host.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/log_limit.h"
#include "base/peer_text.h"
#include "base/text.h"

namespace jx {

namespace {

// Unspecified, multicast or broadcast (also inside an IPv4-mapped IPv6 address).
bool is_refused_target(const SocketAddress& address) {
  auto refused_v4 = [](uint32_t ip) { return ip == 0 || (ip >> 28) == 0xE || ip == 0xFFFFFFFFu; };
  if (address.family() == AF_INET) {
    return refused_v4(ntohl(reinterpret_cast<const sockaddr_in&>(address.storage).sin_addr.s_addr));
  }
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address.storage).sin6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_MULTICAST(&ip)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    uint32_t v4 = 0;
    std::memcpy(&v4, ip.s6_addr + 12, 4);
    return refused_v4(ntohl(v4));
  }
  return false;
}

}  // namespace

bool is_sunshine_reserved_port(uint16_t port) {
  return std::find(std::begin(kSunshineReservedPorts), std::end(kSunshineReservedPorts), port) !=
         std::end(kSunshineReservedPorts);
}

Result<SocketAddress> parse_forward_target(std::string_view host, uint16_t port) {
  if (port == 0) return Error(kTargetPortZero, ErrorKind::kInvalidInput);
  std::optional<SocketAddress> address = SocketAddress::from_ip(trim_unicode(host), port);
  if (!address) return Error(format_text(kTargetNotIpLiteral, {host}), ErrorKind::kInvalidInput);
  if (is_refused_target(*address)) {
    return Error(format_text(kTargetAddressRefused, {address->to_string()}), ErrorKind::kPermissionDenied);
  }
  return *address;
}

namespace {

Result<Socket> connect_target(const SocketAddress& address, TunnelStream* stream, Clock* clock) {
  Result<Socket> socket = stream ? stream->connect_interruptible(address, kTargetConnectTimeoutMs, *clock)
                                 : connect_tcp(address, kTargetConnectTimeoutMs);
  if (!socket.ok()) {
    return Error(format_text(kTargetConnectFailed, {address.to_string(), socket.error().text}), socket.error().kind);
  }
  set_no_delay(socket->fd());
  return socket;
}

}  // namespace

Result<Socket> check_forward_target_ip(std::string_view host, uint16_t port) {
  JX_ASSIGN_OR_RETURN(SocketAddress address, parse_forward_target(host, port));
  return connect_target(address, nullptr, nullptr);
}

HostTunnels::~HostTunnels() { close_all(); }

void HostTunnels::close_all() {
  for (const std::shared_ptr<TunnelStream>& stream : tunnels_->take_all()) stream->abort();
  std::vector<std::weak_ptr<TunnelStream>> started;
  {
    std::lock_guard lock(started_mutex_);
    started.swap(started_);
  }
  for (const std::weak_ptr<TunnelStream>& weak : started) {
    if (std::shared_ptr<TunnelStream> stream = weak.lock()) stream->abort();
  }
  threads_.join_all();
}

void HostTunnels::handle_tunnel(const TunnelMsg& message, const TransportSender& sender) {
  if (const auto* open_message = std::get_if<TunnelMsg::Open>(&message.value)) {
    open(*open_message, sender);
  } else if (const auto* data = std::get_if<TunnelMsg::Data>(&message.value)) {
    // A full queue ends the tunnel; its thread then tells the viewer.
    if (std::shared_ptr<TunnelStream> stream = tunnels_->find(data->tunnel_id)) (void)stream->enqueue(data->data);
  } else if (const auto* close = std::get_if<TunnelMsg::Close>(&message.value)) {
    if (std::shared_ptr<TunnelStream> stream = tunnels_->remove(close->tunnel_id)) stream->close_after_flush();
  }
  // Opened from the viewer means nothing here.
}

void HostTunnels::open(const TunnelMsg::Open& open, const TransportSender& sender) {
  const uint32_t id = open.tunnel_id;
  auto refuse = [&](std::string text) {
    (void)send_tunnel_message(sender, TunnelMsg::Opened{id, false, std::move(text)});
  };
  if (is_sunshine_reserved_port(open.target_port)) return refuse(std::string(kSunshinePortRefused));
  Result<SocketAddress> address = parse_forward_target(open.target_host, open.target_port);
  if (!address.ok()) return refuse(std::move(address).error().text);
  // Threads count, not table entries: a tunnel closed while it connects keeps its thread (and
  // descriptors) a little longer, and opening and closing at once must not pile them up. An id
  // that is open already is replaced below, but its thread still counts until it is gone.
  if (threads_.running() >= kMaxHostTunnels) return refuse(std::string(kTooManyTunnels));
  // Logged once the target is known to be an address literal: the viewer's raw text never
  // reaches the log. A viewer opening tunnels without end does not fill it.
  std::optional<std::string> line;
  {
    std::lock_guard lock(log_mutex_);
    line = log_limiter_.admit(kTunnelOpenLog,
                              format_text(kTunnelOpenLog, {std::to_string(id), escape_peer_text(trim_unicode(open.target_host)),
                                                           std::to_string(open.target_port), "true"}),
                              clock_.monotonic_ms());
  }
  if (line) log_line(*line);
  Result<std::shared_ptr<TunnelStream>> created = TunnelStream::create(budget_);
  if (!created.ok()) return refuse(std::move(created).error().text);
  std::shared_ptr<TunnelStream> stream = std::move(created).value();
  // In the table before the connection exists: Data and Close that follow queue behind it.
  tunnels_->insert(id, stream);
  {
    std::lock_guard lock(started_mutex_);
    std::erase_if(started_, [](const std::weak_ptr<TunnelStream>& weak) { return weak.expired(); });
    started_.push_back(stream);
  }
  Status started = threads_.start("jx-tun-" + std::to_string(id), [stream, sender, id, target = *address, tunnels = tunnels_,
                                                                clock = &clock_] {
    Result<Socket> socket = connect_target(target, stream.get(), clock);
    if (!socket.ok()) {
      tunnels->remove_if_same(id, stream.get());
      if (stream->overflowed()) {
        // The viewer sent more than may wait for the target: it ends as a connected one would.
        (void)send_tunnel_message(sender, TunnelMsg::Close{id, std::string(kUpstreamClosed)});
      } else if (socket.error().kind != ErrorKind::kClosed) {
        // Not abandoned (closed by the viewer, replaced or the session's end: the viewer knows).
        (void)send_tunnel_message(sender, TunnelMsg::Opened{id, false, std::move(socket).error().text});
      }
      return;
    }
    (void)send_tunnel_message(sender, TunnelMsg::Opened{id, true, ""});
    stream->attach(std::move(socket).value());
    TunnelEnd end = stream->pump([&](ByteView bytes) {
      return send_tunnel_message(sender, TunnelMsg::Data{id, Bytes(bytes.begin(), bytes.end())}).ok();
    });
    tunnels->remove_if_same(id, stream.get());
    // The viewer already knows of ends it asked for, and of the session's end.
    if (end != TunnelEnd::kClosedByPeer && end != TunnelEnd::kAborted) {
      (void)send_tunnel_message(sender, TunnelMsg::Close{id, std::string(kUpstreamClosed)});
    }
  });
  if (!started.ok()) {
    tunnels_->remove_if_same(id, stream.get());
    refuse(started.error().text);
  }
}

void tunnel_selftest_upstream(TcpListener listener) {
  Result<Socket> accepted = listener.accept(-1);
  if (!accepted.ok()) return;
  Socket connection = std::move(accepted).value();
  std::string line;
  char buffer[8192];
  bool read_ok = true;
  for (;;) {
    ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_ok = false;
      break;
    }
    if (n == 0) break;
    // Take bytes up to and including the first line feed; leave the rest unread.
    const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(n)));
    size_t take = end ? static_cast<size_t>(end - buffer) + 1 : static_cast<size_t>(n);
    ssize_t got = ::recv(connection.fd(), buffer, take, 0);
    if (got <= 0) {
      read_ok = false;
      break;
    }
    line.append(buffer, static_cast<size_t>(got));
    if (end) break;
  }
  if (read_ok) {
    std::string answer = "UPSTREAM-" + line;
    (void)send_all(connection.fd(), as_bytes(answer));
  }
}

}  // namespace jx
