/*
 * Measures which offered relays answer and how quickly, then reports to the node. One probe thread
 * fixes a deadline and starts a detached worker per usable relay; each worker resolves its host,
 * filters the addresses by what the node's own address makes plausible, and times a connect plus
 * echo. Results come back over a channel whose disconnection tells the probe thread that all
 * workers are done. Workers share nothing else, and failures inside them are silent: a relay that
 * does not answer is simply absent from the report.
 */
#include "signal/relay_probe.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "base/random.h"
#include "base/thread.h"
#include "net/send.h"
#include "proto/frame.h"
#include "proto/messages.h"

namespace jx {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An IPv4-mapped IPv6 address as its IPv4 address; any other address unchanged.
IpAddress unmapped(const IpAddress& address) {
  if (const auto* v6 = std::get_if<Ipv6Address>(&address)) {
    const auto& o = v6->octets;
    const bool mapped = std::all_of(o.begin(), o.begin() + 10, [](uint8_t b) { return b == 0; }) && o[10] == 0xff &&
                        o[11] == 0xff;
    if (mapped) return Ipv4Address{{o[12], o[13], o[14], o[15]}};
  }
  return address;
}

bool is_v4_loopback(const IpAddress& address) {
  const auto* v4 = std::get_if<Ipv4Address>(&address);
  return v4 && v4->octets[0] == 127;
}

bool is_v6_loopback(const IpAddress& address) {
  const auto* v6 = std::get_if<Ipv6Address>(&address);
  if (!v6) return false;
  Ipv6Address one;
  one.octets[15] = 1;
  return *v6 == one;
}

bool is_overlay(const IpAddress& address) { return classify_ip_scope(address) == IpScope::kOverlay; }

bool v4_in(const Ipv4Address& a, uint8_t b0, uint8_t b1, uint8_t b2, int prefix_bits) {
  const uint32_t value = (uint32_t{a.octets[0]} << 24) | (uint32_t{a.octets[1]} << 16) | (uint32_t{a.octets[2]} << 8) |
                         a.octets[3];
  const uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8);
  const uint32_t mask = prefix_bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix_bits);
  return (value & mask) == (net & mask);
}

bool eligible_v6(const Ipv6Address& r, const IpAddress& node) {
  if (is_v6_loopback(r)) return is_v6_loopback(node) || is_v4_loopback(node);
  // Comes before the unique local test, so an overlay address inside fc00::/7 follows the overlay
  // rule and not the /64 one.
  if (is_overlay(r)) return is_overlay(node);
  const auto& o = r.octets;
  // Unique local addresses, fc00::/7: the node must share the first 8 bytes, which is the same
  // /64.
  if ((o[0] & 0xfe) == 0xfc) {
    const auto* n = std::get_if<Ipv6Address>(&node);
    return n && std::equal(o.begin(), o.begin() + 8, n->octets.begin());
  }
  // Global unicast, 2000::/3, less 6to4 (2002::/16), Teredo (2001::/32) and documentation
  // (2001:db8::/32). What matches no branch, such as link-local fe80::, is refused below.
  if ((o[0] & 0xe0) == 0x20) {
    const bool six_to_four = o[0] == 0x20 && o[1] == 0x02;
    const bool teredo = o[0] == 0x20 && o[1] == 0x01 && o[2] == 0 && o[3] == 0;
    const bool documentation = o[0] == 0x20 && o[1] == 0x01 && o[2] == 0x0d && o[3] == 0xb8;
    return !six_to_four && !teredo && !documentation;
  }
  return false;
}

bool eligible_v4(const Ipv4Address& r, const IpAddress& node) {
  // Refuses 0.x.x.x, multicast and everything above it, including broadcast.
  if (r.octets[0] == 0 || r.octets[0] >= 224) return false;
  if (v4_in(r, 169, 254, 0, 16) || v4_in(r, 192, 0, 0, 24) || v4_in(r, 192, 0, 2, 24) || v4_in(r, 198, 51, 100, 24) ||
      v4_in(r, 203, 0, 113, 24) || v4_in(r, 198, 18, 0, 15)) {
    return false;
  }
  if (r.octets[0] == 127) return is_v4_loopback(node) || is_v6_loopback(node);
  if (v4_in(r, 100, 64, 0, 10)) return is_overlay(node);
  if (v4_in(r, 10, 0, 0, 8) || v4_in(r, 172, 16, 0, 12) || v4_in(r, 192, 168, 0, 16)) {
    const auto* n = std::get_if<Ipv4Address>(&node);
    return n && std::equal(r.octets.begin(), r.octets.begin() + 3, n->octets.begin());
  }
  return true;
}

// Truncates to whole milliseconds, so less than 1 ms left counts as 0; callers treat 0 and
// negative values as expired.
int64_t ms_left(ProbeDeadline deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
}

// `ms` must be above 0, since a zero timeval means no timeout at all to the socket. 1100 ms
// becomes 1 s and 100000 µs.
void set_timeout(int fd, int option, int64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One attempt on one address: the round-trip time in ms, or none.
std::optional<uint32_t> probe_address(const SocketAddress& address, ProbeDeadline deadline) {
  // Taken before the connect, so the reported time covers the TCP handshake as well as the echo.
  const SteadyClock::time_point start = SteadyClock::now();
  const int64_t connect_ms = std::min(ms_left(deadline), kRelayProbeConnectMs);
  if (connect_ms <= 0) return std::nullopt;
  Result<Socket> socket = connect_tcp(address, static_cast<int>(connect_ms));
  if (!socket.ok()) return std::nullopt;
  const int fd = socket->fd();
  set_no_delay(fd);
  // The random payload ties the echo to this attempt: a fixed reply from some other service will
  // not match.
  const Bytes frame = build_frame(MessageKind::kRelayProbe, relay_probe_to_bytes(random_u64()));
  int64_t left = ms_left(deadline);
  if (left <= 0) return std::nullopt;
  set_timeout(fd, SO_SNDTIMEO, left);
  if (!send_all(fd, frame)) return std::nullopt;
  std::array<uint8_t, 13> echo{};
  size_t got = 0;
  while (got < echo.size()) {
    left = ms_left(deadline);
    if (left <= 0) return std::nullopt;
    // Set again before each read, so an echo that trickles in byte by byte cannot stretch past the
    // deadline.
    set_timeout(fd, SO_RCVTIMEO, left);
    const ssize_t n = ::recv(fd, echo.data() + got, echo.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed early; a negative value is an error or the timeout running out.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (!std::equal(echo.begin(), echo.end(), frame.begin(), frame.end())) return std::nullopt;
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
  // Rounds up to whole milliseconds: 1200 µs gives (1200 + 999) / 1000 = 2.
  return static_cast<uint32_t>(std::max<int64_t>((micros + 999) / 1000, 1));
}

}  // namespace

bool relay_address_eligible(const IpAddress& relay, const IpAddress& node) {
  const IpAddress r = unmapped(relay);
  const IpAddress n = unmapped(node);
  if (const auto* v4 = std::get_if<Ipv4Address>(&r)) return eligible_v4(*v4, n);
  return eligible_v6(std::get<Ipv6Address>(r), n);
}

// Any family but AF_INET is read as IPv6. The bytes are copied in network order, so octet 0 is the
// leading one, as the range checks expect.
IpAddress socket_ip(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    Ipv4Address v4;
    std::memcpy(v4.octets.data(), &in->sin_addr, 4);
    return v4;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  Ipv6Address v6;
  std::memcpy(v6.octets.data(), &in6->sin6_addr, 16);
  return v6;
}

void relay_probe_worker(Sender<RelayProbeResult> results, std::string host, uint16_t port, std::string label,
                        ProbeDeadline deadline, SocketAddress node) {
  // A bare IPv6 host needs brackets to keep its colons apart from the port: ::1 with port 80
  // becomes [::1]:80.
  const std::string text = host.find(':') != std::string::npos && !host.starts_with("[")
                               ? "[" + host + "]:" + std::to_string(port)
                               : host + ":" + std::to_string(port);
  Result<std::vector<SocketAddress>> resolved = resolve_host_port(text);
  if (!resolved.ok()) return;
  const IpAddress node_ip = socket_ip(node);
  // The cap counts resolved addresses before the eligibility check, so of six addresses the last
  // two are not looked at even if the first four are all skipped.
  const size_t count = std::min(resolved->size(), kRelayProbeMaxAddresses);
  for (size_t i = 0; i < count; ++i) {
    const SocketAddress& address = (*resolved)[i];
    if (!relay_address_eligible(socket_ip(address), node_ip)) continue;
    if (ms_left(deadline) <= 0) return;
    if (std::optional<uint32_t> rtt_ms = probe_address(address, deadline)) {
      results.try_send(RelayProbeResult{label, *rtt_ms});
      return;
    }
  }
}

void relay_probe_thread(RelayProbeJob job) {
  const ProbeDeadline deadline = SteadyClock::now() + std::chrono::milliseconds(kRelayProbeDeadlineMs);
  auto [sender, receiver] = make_channel<RelayProbeResult>(0);
  std::set<std::string> labels;
  const size_t count = std::min(job.relays.size(), kRelayProbeMaxRelays);
  for (size_t i = 0; i < count; ++i) {
    const RelayProbeTarget& target = job.relays[i];
    std::optional<Endpoint> endpoint = parse_endpoint(target.addr, std::nullopt);
    // The label is recorded only after the address parses, so an unreadable entry does not block a
    // later one with the same label.
    if (!endpoint || !labels.insert(target.label).second) continue;
    (void)spawn_background("jx-relay-probe", [results = sender, host = endpoint->host, port = endpoint->port,
                                               label = target.label, deadline, node = job.node_socket_address]() mutable {
      relay_probe_worker(std::move(results), std::move(host), port, std::move(label), deadline, node);
    });
  }
  // While this copy lived, the channel could not report disconnection, and the loop below would
  // wait out the full deadline even after every worker had finished.
  sender = Sender<RelayProbeResult>();  // the workers hold the only sending ends now

  RelayProbeReport report{job.probe_session, {}};
  while (true) {
    const int64_t left = ms_left(deadline);
    if (left <= 0) break;
    // A timeout brings no value and no disconnection, so the loop goes round and ends on the time
    // check.
    Received<RelayProbeResult> got = receiver.recv_for(std::chrono::milliseconds(left));
    if (got.status == RecvStatus::kDisconnected) break;
    if (got.ok()) report.results.push_back(std::move(*got.value));
  }
  (void)send_message(job.transport, WireMessage{std::move(report)});
  // The sending end is let go before the flag clears, so whoever sees the flag down finds this
  // thread no longer holding the transport.
  job.transport = TransportSender();
  if (job.probe_running) job.probe_running->store(false);
}

void install_relay_probe_runner() { set_relay_probe_runner(relay_probe_thread); }

}  // namespace jx
