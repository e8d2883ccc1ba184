#include "connect/data_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <thread>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/thread.h"
#include "connect/password_throttle.h"
#include "proto/frame.h"

namespace jx {
namespace {

constexpr uint32_t kMinAuthFrameLength = 2;

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

// The peer's IP address as text (an IPv4 peer on the IPv6 listener keeps its mapped form).
std::string source_address(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = peer.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
  if (::inet_ntop(peer.ss_family, raw, text, sizeof text) == nullptr) return {};
  return text;
}

namespace {

struct PendingSocket {
  Socket socket;
  std::string source;  // the peer's IP address
  std::string prefix;  // its network (source_prefix)
  int64_t accepted_at_ms = 0;
  std::optional<int64_t> header_at_ms;  // when its Auth header was seen
  uint32_t frame_bytes = 0;             // header plus the part of the body to wait for
  bool heard = false;                   // some byte has arrived
  bool complete = false;                // its frame is here: it waits only for its turn
};

// Whether the peer of a socket whose frame has arrived has closed or reset its end since.
bool peer_gone(int fd) {
  pollfd ready{fd, POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

enum class PeekVerdict { kWait, kPass, kDrop };

// Looks at the first bytes without taking them: an `Auth` header starts the body wait, and the
// socket passes once the frame (up to kAuthBodyWaitBytes of body) has arrived.
PeekVerdict inspect(PendingSocket& entry, Clock& clock) {
  const int fd = entry.socket.fd();
  if (!entry.header_at_ms) {
    uint8_t header[kFrameHeaderSize];
    const ssize_t got = ::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) {
      return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? PeekVerdict::kWait : PeekVerdict::kDrop;
    }
    if (got == 0) return PeekVerdict::kDrop;
    entry.heard = true;
    if (static_cast<size_t>(got) < sizeof header) return PeekVerdict::kWait;
    if (!is_auth_frame_header(ByteView(header, sizeof header))) return PeekVerdict::kDrop;
    entry.header_at_ms = clock.monotonic_ms();
    entry.frame_bytes = static_cast<uint32_t>(kFrameHeaderSize) +
                        std::min<uint32_t>(get_u32_be(header) - 1, static_cast<uint32_t>(kAuthBodyWaitBytes));
  }
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) return PeekVerdict::kDrop;
  if (static_cast<uint32_t>(std::max(available, 0)) >= entry.frame_bytes) return PeekVerdict::kPass;
  // A peer that closed before its frame was complete sends nothing more.
  uint8_t probe;
  const ssize_t got = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return PeekVerdict::kDrop;
  return PeekVerdict::kWait;
}

// Sources that lately lost a waiting connection to a bound or a time-out: their waiting
// connections are the first to go when too many wait, so that a source that keeps the list full
// pushes out its own connections rather than a newcomer's.
class StallingSources {
 public:
  void note(const std::string& source, int64_t now_ms) {
    if (!noted_at_.contains(source) && noted_at_.size() >= kMaxStallingSources) {
      std::erase_if(noted_at_, [&](const auto& entry) { return now_ms - entry.second >= kStallingMemoryMs; });
      if (noted_at_.size() >= kMaxStallingSources) return;
    }
    noted_at_[source] = now_ms;
  }
  bool recent(const std::string& source, int64_t now_ms) const {
    auto found = noted_at_.find(source);
    return found != noted_at_.end() && now_ms - found->second < kStallingMemoryMs;
  }

 private:
  std::unordered_map<std::string, int64_t> noted_at_;
};

// Keeps the sockets under inspection within their bounds: at most kMaxPendingPerSource from one
// address (beyond, that address's oldest goes) and kMaxPendingSockets in all. Beyond the total,
// in this order and oldest first: a socket of a source that lately lost one the same way; a
// socket that stayed silent (nothing received for kSilentGraceMs since it was accepted); a
// socket whose frame is here and that is ranked last for its turn (failed handshakes of its
// address and network, and the sockets of its network ahead of it; never one ranked first); a
// socket of the addresses with the most sockets, the worst standing first. So a flood from one
// address never pushes out another's, idle connections never push out one that is sending its
// frame, sources that keep the list full push out their own, guessers push out their own before
// a clean viewer's, and among equals the newest survives, whatever its address.
void enforce_pending_bounds(std::vector<PendingSocket>& pending, StallingSources& stalling,
                            const SourceThrottle& failures, int64_t now_ms) {
  std::map<std::string, size_t> per_source;
  for (const PendingSocket& entry : pending) ++per_source[entry.source];
  // `pending` is in arrival order: the first match is the oldest.
  auto erase_first = [&](auto&& matches) {
    auto victim = std::find_if(pending.begin(), pending.end(), matches);
    if (victim == pending.end()) return false;
    if (--per_source[victim->source] == 0) per_source.erase(victim->source);
    stalling.note(victim->source, now_ms);
    pending.erase(victim);
    return true;
  };
  std::vector<std::string> crowded;
  for (const auto& [source, count] : per_source) {
    if (count > kMaxPendingPerSource) crowded.push_back(source);
  }
  for (const std::string& source : crowded) {
    while (per_source.contains(source) && per_source[source] > kMaxPendingPerSource) {
      erase_first([&](const PendingSocket& e) { return e.source == source; });
    }
  }
  if (pending.size() <= kMaxPendingSockets) return;
  std::map<std::string, size_t> standing;
  for (const PendingSocket& entry : pending) standing.try_emplace(entry.source, failures.standing(entry.source, now_ms));
  while (pending.size() > kMaxPendingSockets) {
    if (erase_first([&](const PendingSocket& e) { return stalling.recent(e.source, now_ms); })) continue;
    if (erase_first([&](const PendingSocket& e) { return !e.heard && now_ms - e.accepted_at_ms >= kSilentGraceMs; })) {
      continue;
    }
    // The complete socket ranked last for its turn as `hand_over` ranks them.
    std::map<std::string, size_t> ahead;
    std::optional<size_t> last;
    size_t last_rank = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!pending[i].complete) continue;
      const size_t rank = standing[pending[i].source] + ahead[pending[i].prefix]++;
      if (rank > last_rank) {
        last = i;
        last_rank = rank;
      }
    }
    if (last) {
      const std::string source = pending[*last].source;
      if (--per_source[source] == 0) per_source.erase(source);
      stalling.note(source, now_ms);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*last));
      continue;
    }
    size_t most = 0;
    for (const auto& [source, count] : per_source) most = std::max(most, count);
    size_t worst_of_most = 0;
    for (const PendingSocket& entry : pending) {
      if (per_source[entry.source] == most) worst_of_most = std::max(worst_of_most, standing[entry.source]);
    }
    erase_first([&](const PendingSocket& e) { return per_source[e.source] == most && standing[e.source] == worst_of_most; });
  }
}

// Hands over the waiting sockets whose frames are here while the channel has room and the
// throttle lets them start: first those whose address and network have the fewest failed
// handshakes (each earlier waiting socket of the same network counts as one), oldest first
// among equals. False when the receiver is gone.
bool hand_over(std::vector<PendingSocket>& pending, Sender<Socket>& out, SourceThrottle& failures, Clock& clock,
               const std::function<void()>& handed_over) {
  for (;;) {
    const int64_t now_ms = clock.monotonic_ms();
    if (!failures.can_start(now_ms)) return true;
    std::map<std::string, size_t> ahead;  // earlier waiting sockets per network
    std::optional<size_t> best;
    size_t best_score = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      const PendingSocket& entry = pending[i];
      if (!entry.complete) continue;
      const size_t score = failures.standing(entry.source, now_ms) + ahead[entry.prefix]++;
      if (failures.ready_at(entry.source, now_ms) > now_ms) continue;
      if (!best || score < best_score) {
        best = i;
        best_score = score;
      }
    }
    if (!best) return true;
    PendingSocket& chosen = pending[*best];
    if (!set_blocking(chosen.socket.fd(), true)) {
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*best));
      continue;
    }
    // A full channel keeps the socket waiting here (it is moved only when it was queued).
    const SendStatus sent =
        out.send_for_merging(chosen.socket, std::chrono::milliseconds(0), [](Socket&, Socket&) { return false; });
    if (sent == SendStatus::kClosed) return false;
    if (sent == SendStatus::kFull) return true;
    failures.take_start(now_ms);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*best));
    if (handed_over) handed_over();
  }
}

// Between passes: waits up to kListenPassMs, and while few connections wait (at most
// kMaxPendingPerSource) ends the wait as soon as a connection can be accepted or one that has
// sent nothing yet receives its first bytes, so that a viewer's connection is taken and looked at
// when it arrives. Connections that sent part of their frame or all of it are left to the next
// pass (their unread bytes would end every wait at once), and so is everything while more
// connections wait: a flood keeps the fixed pace of passes.
void wait_for_next_pass(const std::vector<TcpListener>& listeners, const std::vector<PendingSocket>& pending) {
  if (pending.size() > kMaxPendingPerSource) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kListenPassMs));
    return;
  }
  std::vector<pollfd> watched;
  for (const TcpListener& listener : listeners) watched.push_back({listener.fd(), POLLIN, 0});
  for (const PendingSocket& entry : pending) {
    if (!entry.heard && !entry.complete) watched.push_back({entry.socket.fd(), POLLIN | POLLRDHUP, 0});
  }
  (void)::poll(watched.data(), watched.size(), kListenPassMs);
}

// Body of "jx-listen". Owns the listeners and every socket under inspection; closes all of them
// when it ends.
void listen_loop(std::vector<TcpListener> listeners, StopFlag stop, Sender<Socket> out,
                 std::shared_ptr<SourceThrottle> failures, Clock& clock, const std::function<void()>& handed_over) {
  std::vector<PendingSocket> pending;
  StallingSources stalling;
  // Ends on the stop flag or once the receiver is gone, so dropping the `DataListener` releases
  // the port even when no connection arrives.
  while (!stop->load() && !out.is_closed()) {
    for (const TcpListener& listener : listeners) {
      for (size_t taken = 0; taken < kAcceptsPerPass; ++taken) {
        Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted.valid()) break;
        std::string source = source_address(accepted.fd());
        std::string prefix = source_prefix(source);
        pending.push_back({std::move(accepted), std::move(source), std::move(prefix), clock.monotonic_ms(),
                           std::nullopt, 0, false, false});
      }
    }
    const int64_t now_ms = clock.monotonic_ms();
    for (size_t i = 0; i < pending.size();) {
      PendingSocket& entry = pending[i];
      bool drop = false;
      if (entry.complete) {
        // Waiting for its turn: a peer that gave up is not handshaken.
        drop = peer_gone(entry.socket.fd()) || (now_ms - entry.accepted_at_ms) / 1000 >= kPendingHeaderSeconds;
      } else {
        const PeekVerdict verdict = inspect(entry, clock);
        if (verdict == PeekVerdict::kPass) entry.complete = true;
        drop = verdict == PeekVerdict::kDrop;
        if (verdict == PeekVerdict::kWait) {
          const bool header_late =
              !entry.header_at_ms && (now_ms - entry.accepted_at_ms) / 1000 >= kPendingHeaderSeconds;
          const bool body_late = entry.header_at_ms && now_ms - *entry.header_at_ms >= kPendingBodyMs;
          if (header_late || body_late) {
            drop = true;
            stalling.note(entry.source, now_ms);
          }
        }
      }
      if (drop) {
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (!hand_over(pending, out, *failures, clock, handed_over)) return;
    // Bounds apply to what still waits after this pass's inspection.
    enforce_pending_bounds(pending, stalling, *failures, clock.monotonic_ms());
    wait_for_next_pass(listeners, pending);
  }
}

}  // namespace

bool is_auth_frame_header(ByteView header) {
  if (header.size() < kFrameHeaderSize) return false;
  const uint32_t length = get_u32_be(header.data());
  return header[4] == static_cast<uint8_t>(MessageKind::kAuth) && length >= kMinAuthFrameLength &&
         length <= kMaxFrameLength;
}

namespace {

// Binds `port` on both families, or on the one this machine has: a family that is there but
// whose port is taken (another user may hold 0.0.0.0 alone) fails the port as a whole, so the
// IPv4 viewers' frames never go to someone else while the port counts as open.
Result<std::vector<TcpListener>> bind_both_families(uint16_t port) {
  std::vector<TcpListener> listeners;
  // A deep accept queue: a flood from one address is cut down per source each pass, but between
  // passes its connections must not fill the queue and turn away a viewer from elsewhere.
  auto v6 = TcpListener::bind(*SocketAddress::from_ip("::", port), SOMAXCONN);
  const std::string ipv6_error =
      v6.ok() ? std::string() : format_text(kIpv6BindFailed, {std::to_string(port), v6.error().text});
  const uint16_t bound_port = v6.ok() ? v6->local_address().port() : port;
  auto v4 = TcpListener::bind(*SocketAddress::from_ip("0.0.0.0", bound_port), SOMAXCONN);
  if (!v6.ok() && !v4.ok()) {
    return Error(format_text(kDataPortBindFailed, {std::to_string(port), v4.error().text, ipv6_error}),
                 ErrorKind::kIo);
  }
  if (!v6.ok() && v6.error().kind != ErrorKind::kNotFound) {
    return Error(format_text(kDataPortFamilyBindFailed, {std::to_string(port), ipv6_error}), ErrorKind::kIo);
  }
  if (!v4.ok() && v4.error().kind != ErrorKind::kNotFound) {
    const std::string ipv4_error = format_text(kIpv4BindFailed, {std::to_string(bound_port), v4.error().text});
    return Error(format_text(kDataPortFamilyBindFailed, {std::to_string(port), ipv4_error}), ErrorKind::kIo);
  }
  if (v6.ok()) listeners.push_back(std::move(v6).value());
  if (v4.ok()) listeners.push_back(std::move(v4).value());
  return listeners;
}

}  // namespace

Result<DataListener> start_data_listener(uint16_t port, Clock& clock, std::function<void()> handed_over) {
  // Any free port: the one picked for IPv6 may be taken on IPv4; another pick is tried then.
  auto bound = bind_both_families(port);
  for (int tries = 1; port == 0 && !bound.ok() && tries < kAnyPortTries; ++tries) bound = bind_both_families(0);
  if (!bound.ok()) return std::move(bound).error();
  std::vector<TcpListener> listeners = std::move(bound).value();
  const uint16_t bound_port = listeners.front().local_address().port();

  std::erase_if(listeners, [](const TcpListener& listener) { return !set_blocking(listener.fd(), false); });
  if (listeners.empty()) return Error(kListenerNotNonBlocking, ErrorKind::kIo);

  auto channel = make_channel<Socket>(kAcceptedSocketQueue);
  Sender<Socket> sender = std::move(channel.first);
  Receiver<Socket> receiver = std::move(channel.second);
  StopFlag stop = make_stop_flag();
  auto owned = std::make_shared<std::vector<TcpListener>>(std::move(listeners));
  auto failures = std::make_shared<SourceThrottle>();
  Result<bool> started =
      spawn_background("jx-listen", [owned, stop, sender, failures, &clock, handed_over = std::move(handed_over)]() mutable {
        listen_loop(std::move(*owned), stop, std::move(sender), failures, clock, handed_over);
      });
  if (!started.ok()) {
    return Error(format_text(kListenThreadFailed, {started.error().text}), ErrorKind::kIo);
  }
  // The tailnet-address cache's first refresh is started by the caller once the port is open
  // (`open_data_port_and_probe_nat`); nothing in the listener depends on it.
  DataListener listener;
  listener.sockets = std::move(receiver);
  listener.stop = std::move(stop);
  listener.port = bound_port;
  listener.failures = std::move(failures);
  return listener;
}

}  // namespace jx
