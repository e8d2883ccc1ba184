/*
 * Dials a host's candidate addresses and returns the first connection on which the viewer
 * handshake passes. The texts are parsed, stripped of duplicates and capped, then connected one by
 * one or each on its own thread. Workers only connect: the handshakes run one after another on the
 * calling thread in both modes, in list order or in the order in which connections come through
 * the channel. Parallel workers hold a reference to the caller's clock and may still be connecting
 * when the race returns, so the clock must outlive them.
 */
#include "session/direct_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "proto/endpoint.h"
#include "session/handshake.h"

namespace jx {
namespace {

// Decimal digits only (leading zeros allowed), at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the value never exceeds `max` before the next multiplication
    // and cannot overflow for the limits used here: with 65535, the text "65536" is refused at its
    // last digit.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Whatever is not AF_INET is read as IPv6, so the caller must pass an address of one of these two
// families.
IpAddress ip_of(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    Ipv4Address v4;
    const auto& in = reinterpret_cast<const sockaddr_in&>(address.storage);
    std::memcpy(v4.octets.data(), &in.sin_addr, 4);
    return v4;
  }
  Ipv6Address v6;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
  std::memcpy(v6.octets.data(), &in6.sin6_addr, 16);
  return v6;
}

RouteTag route_tag_for(const SocketAddress& peer) {
  switch (classify_ip_scope(ip_of(peer))) {
    case IpScope::kLocal:
      return RouteTag::kLocal;
    case IpScope::kOverlay:
      return RouteTag::kTailscale;
    case IpScope::kPublic:
      break;
  }
  return RouteTag::kPublic;
}

// Step 1 of the race: the distinct, usable addresses of the list, at most 8, in list order.
std::vector<SocketAddress> usable_addresses(const std::vector<std::string>& candidates) {
  std::vector<SocketAddress> addresses;
  SeenAddressSet seen;
  for (const std::string& text : candidates) {
    // The limit counts accepted addresses. The race label, which has no colon and so fails to
    // parse, takes no place, nor do malformed texts, port 0 and duplicates.
    if (addresses.size() >= kMaxDirectCandidates) break;
    auto address = parse_candidate_address(text);
    if (!address || address->port() == 0) continue;
    if (insert_seen_address(seen, *address)) continue;
    addresses.push_back(*address);
  }
  return addresses;
}

// Opens a transport on one connected stream and runs the viewer handshake on it. Nothing when
// the peer cannot be read, no transport can be opened or the handshake fails (logged); a host's
// refusal also leaves its reason in `refusal` when given.
std::optional<DirectDialResult> try_candidate(Socket stream, uint64_t session_id, std::string_view password,
                                              std::string_view device_name, Clock& clock, std::string* refusal) {
  SocketAddress peer;
  // getpeername reads this as the buffer's size and overwrites it with the address's length, so it
  // must be set before the call.
  peer.length = sizeof peer.storage;
  if (::getpeername(stream.fd(), reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0) return std::nullopt;
  auto opened = open_transport(std::move(stream), route_tag_for(peer), clock);
  if (!opened.ok()) return std::nullopt;
  Transport transport = std::move(opened).value();
  auto handshake = client_handshake(transport, session_id, password, device_name, kViewerDirectWaitSeconds, clock);
  if (!handshake.ok()) {
    log_line(format_text(kCandidateHandshakeFailed, {peer.to_string(), handshake.error().text}));
    // Only a permission error counts as the host's refusal; timeouts and other failures leave an
    // earlier reason in place.
    if (refusal && handshake.error().kind == ErrorKind::kPermissionDenied) *refusal = handshake.error().text;
    transport.close();
    return std::nullopt;
  }
  DirectDialResult result;
  result.transport = std::move(transport);
  result.screen_width = handshake->screen_width;
  result.screen_height = handshake->screen_height;
  result.codec = handshake->codec;
  return result;
}

}  // namespace

// The key joins the bytes of the compared fields instead of the whole storage, so padding and
// unused bytes cannot make equal addresses differ. It is 7 bytes long for IPv4 (1 + 4 + 2) and 27
// for IPv6 (1 + 16 + 2 + 4 + 4).
bool insert_seen_address(SeenAddressSet& set, const SocketAddress& address) {
  std::string key(1, static_cast<char>(address.family()));
  auto append = [&key](const void* data, size_t size) { key.append(static_cast<const char*>(data), size); };
  if (address.family() == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address.storage);
    append(&in.sin_addr, sizeof in.sin_addr);
    append(&in.sin_port, sizeof in.sin_port);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    append(&in6.sin6_addr, sizeof in6.sin6_addr);
    append(&in6.sin6_port, sizeof in6.sin6_port);
    append(&in6.sin6_flowinfo, sizeof in6.sin6_flowinfo);
    append(&in6.sin6_scope_id, sizeof in6.sin6_scope_id);
  }
  return !set.insert(std::move(key)).second;
}

std::optional<SocketAddress> parse_candidate_address(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  const std::string_view text = trim_unicode(raw);
  if (!text.empty() && text.front() == '[') {
    // Traced for "[fe80::1%3]:7000": the bracket closes at index 10, the port is 7000, the inside
    // is "fe80::1%3", and the percent sign splits that into scope 3 and "fe80::1".
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_decimal(text.substr(close + 2), 65535);
    if (!port) return std::nullopt;
    std::string_view ip = text.substr(1, close - 1);
    std::optional<uint64_t> scope;
    if (const size_t percent = ip.find('%'); percent != std::string_view::npos) {
      // The scope must be a number; an interface name such as "%eth0", or nothing after the sign,
      // refuses the whole candidate.
      scope = parse_decimal(ip.substr(percent + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      ip = ip.substr(0, percent);
    }
    auto address = SocketAddress::from_ip(ip, static_cast<uint16_t>(*port));
    // Brackets are for IPv6 only, so an IPv4 address inside them is refused.
    if (!address || address->family() != AF_INET6) return std::nullopt;
    if (scope) reinterpret_cast<sockaddr_in6&>(address->storage).sin6_scope_id = static_cast<uint32_t>(*scope);
    return address;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  auto address = SocketAddress::from_ip(text.substr(0, colon), static_cast<uint16_t>(*port));
  // An IPv6 text without brackets, such as "::1:80", splits at its last colon into "::1" and 80;
  // the family test refuses it here.
  if (!address || address->family() != AF_INET) return std::nullopt;
  return address;
}

std::optional<DialOutcome> timed_connect(const SocketAddress& address, Clock& clock) {
  // The clock supplies only the start time; the connect limit is passed to the socket call
  // separately.
  const int64_t started_ms = clock.monotonic_ms();
  auto stream = connect_tcp(address, kDirectConnectTimeoutMs);
  if (!stream.ok()) return std::nullopt;
  return DialOutcome{std::move(stream).value(), started_ms};
}

void direct_dial_worker(Sender<DialOutcome> sender, SocketAddress address, Clock& clock) {
  auto outcome = timed_connect(address, clock);
  // A failed send drops the outcome, which closes its stream.
  if (outcome) (void)sender.try_send(std::move(*outcome));
}

std::optional<DirectDialResult> direct_dial_race(const std::vector<std::string>& candidates, uint64_t session_id,
                                                 std::string_view password, std::string_view device_name,
                                                 Clock& clock, std::string* refusal) {
  const std::vector<SocketAddress> addresses = usable_addresses(candidates);
  // The label is compared with the raw entry, so surrounding spaces would keep the race
  // sequential.
  const bool parallel = std::find(candidates.begin(), candidates.end(), kDirectRaceLabel) != candidates.end();

  if (!parallel) {
    // Each address is finished before the next begins, so eight silent hosts cost about 8 × 1.2 =
    // 9.6 s in connect timeouts alone.
    for (const SocketAddress& address : addresses) {
      auto outcome = timed_connect(address, clock);
      if (!outcome) continue;
      if (auto result = try_candidate(std::move(outcome->stream), session_id, password, device_name, clock, refusal)) return result;
    }
    return std::nullopt;
  }

  // Every worker holds a sender; the coordinator's own goes before it waits, so the channel
  // disconnects once every worker has finished. Returning drops the receiver: workers still
  // connecting find the channel gone, and queued streams are closed with it.
  auto [sender, outcomes] = make_channel<DialOutcome>();
  for (const SocketAddress& address : addresses) {
    // A thread that cannot be started leaves its address untried.
    (void)spawn_background("jx-direct-dial", [worker_sender = sender, address, &clock]() mutable {
      direct_dial_worker(std::move(worker_sender), address, clock);
    });
  }
  sender = Sender<DialOutcome>();
  while (true) {
    // Waits for the next connection in order of arrival. With no usable address, no worker holds a
    // sender and this fails at once.
    auto received = outcomes.recv();
    if (!received.ok()) return std::nullopt;
    // Connections that complete during this handshake wait in the channel, so a host that is slow
    // to answer delays them by up to the handshake's limit.
    if (auto result = try_candidate(std::move(received.value->stream), session_id, password, device_name, clock, refusal)) {
      return result;
    }
  }
}

}  // namespace jx
