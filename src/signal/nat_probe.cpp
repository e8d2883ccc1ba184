/*
 * Looks for addresses under which the data port may be reached from outside and posts what it
 * finds as events. start_nat_probe runs nat_probe_thread in the background, which tries an IPv6
 * source address, then a mapping on the gateway, then the STUN servers until one answers. The
 * gateway step chains a multicast search, a description download and two SOAP calls, and each HTTP
 * request opens its own connection in gateway_exchange. One stop check is handed down to the
 * helpers that wait; failures come back as empty results, so a later step still runs.
 */
#include "signal/nat_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "base/clock.h"
#include "net/socket.h"
#include "signal/local_address.h"

namespace jx {

namespace {

using StopCheck = std::function<bool()>;

Socket udp_socket(int family) { return Socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)); }

// Port 0 lets the kernel pick a free port. The wildcard address has to match the socket's family,
// or the bind fails.
bool bind_any(const Socket& socket, int family) {
  std::optional<SocketAddress> any = SocketAddress::from_ip(family == AF_INET6 ? "::" : "0.0.0.0", 0);
  return any && ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any->storage), any->length) == 0;
}

// "a.b.c.d:port" or "[v6]:port" of an IP literal; empty for anything else (no name lookup).
std::optional<SocketAddress> ip_literal_with_port(std::string_view text) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[2400:3200::1]:80"
  // splits into port 80 and, once the brackets are cut, the host 2400:3200::1.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  // At most five digits keep the sum at 99999 or below, so it cannot wrap; "70000" gets through
  // the loop and is refused by the range check after it.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return SocketAddress::from_ip(host, static_cast<uint16_t>(port));
}

// `authority` with port 80 added when it names none ("host", "[v6]").
std::string with_default_port(std::string_view authority) {
  const std::string port = ":" + std::to_string(kDefaultHttpPort);
  // Inside brackets colons belong to the address, so a closing bracket at the very end is the sign
  // that no port follows: "[fe80::1]" becomes "[fe80::1]:80", while "[fe80::1]:5000" stays as it
  // is.
  if (!authority.empty() && authority.front() == '[') {
    return authority.back() == ']' ? std::string(authority) + port : std::string(authority);
  }
  return authority.find(':') == std::string_view::npos ? std::string(authority) + port : std::string(authority);
}

// Step 1: the local address of a UDP socket connected to each resolver in turn (nothing is
// sent); the first global unicast one (2000::/3).
std::optional<std::string> global_ipv6_address(const std::vector<std::string>& resolvers) {
  for (const std::string& resolver : resolvers) {
    std::optional<SocketAddress> target = ip_literal_with_port(resolver);
    if (!target || target->family() != AF_INET6) continue;
    Socket socket = udp_socket(AF_INET6);
    if (!socket.valid() || !bind_any(socket, AF_INET6)) continue;
    // Connecting makes the kernel pick a route and with it the source address that getsockname
    // then reports. Without an IPv6 route the connect fails and the next resolver is tried.
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target->storage), target->length) != 0) continue;
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin6_family != AF_INET6) {
      continue;
    }
    // The mask keeps the top three bits, which must be 001: a first byte of 0x24 gives 0x20 and
    // passes, while 0xFE (link-local) and 0xFD (unique local) both give 0xE0 and are skipped.
    if ((local.sin6_addr.s6_addr[0] & 0xE0) != 0x20) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof text) == nullptr) continue;
    return std::string(text);
  }
  return std::nullopt;
}

// One datagram of at most `max` bytes; empty on a time-out, an error, or a datagram that did not
// fit (MSG_TRUNC reports its real length).
std::optional<Bytes> receive_datagram(int fd, size_t max) {
  Bytes buffer(max);
  // A 3000-byte datagram returns 3000 here although only max bytes were stored, so the size has to
  // be tested before the resize, which would otherwise pad the buffer with zeros that look like
  // received data. How long this blocks is set by the caller's receive time-out.
  const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
  if (got < 0 || static_cast<size_t>(got) > max) return std::nullopt;
  buffer.resize(static_cast<size_t>(got));
  return buffer;
}

// Step 2.1-2.3: the description URL from the first SSDP answer that names one within 3 s.
std::optional<std::string> search_gateway(const StopCheck& stopped, Clock& clock) {
  Socket socket = udp_socket(AF_INET);
  if (!socket.valid() || !bind_any(socket, AF_INET)) return std::nullopt;
  // The time-out brings recv back regularly, so the loop below can look at the stop check and its
  // own limit even when nothing answers.
  set_receive_timeout(socket.fd(), kSsdpReadTimeoutMs);
  std::optional<SocketAddress> group = SocketAddress::from_ip(kSsdpGroup, kSsdpPort);
  const std::string search = ssdp_search_text();
  if (!group || ::sendto(socket.fd(), search.data(), search.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&group->storage), group->length) < 0) {
    return std::nullopt;
  }
  const int64_t start_ms = clock.monotonic_ms();
  // The limit is tested between reads only: a read begun just before 3000 ms can carry the search
  // to about 3900 ms. Unusable datagrams and answers without a location do not end it, because
  // another device may still reply.
  while (clock.monotonic_ms() - start_ms < kSsdpSearchMs) {
    if (stopped()) return std::nullopt;
    std::optional<Bytes> datagram = receive_datagram(socket.fd(), kSsdpDatagramMax);
    if (!datagram) continue;
    if (std::optional<std::string> location = find_ssdp_location(*datagram)) return location;
  }
  return std::nullopt;
}

// How often a wait on the gateway looks at the stop flag.
constexpr int kStopCheckMs = 250;

// Waits until `fd` is ready for `events`, at most `limit_ms`, looking at `stopped` every
// kStopCheckMs; false on time-out, stop or error.
bool wait_ready(int fd, short events, int limit_ms, const StopCheck& stopped, Clock& clock) {
  // The end is fixed once, so neither the short polls nor interrupted ones stretch the wait. A
  // limit of 600 ms is polled in slices of about 250, 250 and 100 ms.
  const int64_t end_ms = clock.monotonic_ms() + limit_ms;
  for (;;) {
    if (stopped()) return false;
    const int64_t left_ms = end_ms - clock.monotonic_ms();
    if (left_ms <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, kStopCheckMs)));
    // Poll also reports errors and hang-ups as ready, so true does not mean success; the callers
    // learn the outcome from SO_ERROR or recv.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// A blocking TCP stream to `address`, connected within `limit_ms`; empty on failure or stop.
Socket connect_gateway(const SocketAddress& address, int limit_ms, const StopCheck& stopped, Clock& clock) {
  // Non-blocking during the connect, so that it returns at once and wait_ready can apply the limit
  // and the stop check instead of the system's own, much longer time-out.
  Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!socket.valid()) return Socket();
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS || !wait_ready(socket.fd(), POLLOUT, limit_ms, stopped, clock)) return Socket();
    // Being writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Socket();
  }
  // Back to blocking mode, since the caller bounds its send with SO_SNDTIMEO, which has no effect
  // on a non-blocking socket.
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Socket();
  return socket;
}

// One HTTP exchange with the gateway: connect, send `request`, read until the gateway closes.
// Empty on any failure, when the answer exceeds `max_bytes`, when one read waits longer than
// `read_timeout_ms`, when the whole exchange outlasts kUpnpExchangeDeadlineMs, or on stop
// (looked at every kStopCheckMs while waiting).
std::optional<std::string> gateway_exchange(std::string_view authority, std::string_view request,
                                            int read_timeout_ms, size_t max_bytes, const StopCheck& stopped,
                                            Clock& clock) {
  // One deadline is shared by the name lookup, every address tried, the send and the reads, so a
  // slow early stage leaves less time for the later ones.
  const int64_t deadline_ms = clock.monotonic_ms() + kUpnpExchangeDeadlineMs;
  auto remaining_ms = [&]() { return static_cast<int>(std::max<int64_t>(0, deadline_ms - clock.monotonic_ms())); };

  auto addresses = resolve_host_port(with_default_port(authority));
  if (!addresses.ok()) return std::nullopt;
  Socket socket;
  for (const SocketAddress& address : *addresses) {
    if (stopped() || remaining_ms() == 0) return std::nullopt;
    socket = connect_gateway(address, remaining_ms(), stopped, clock);
    if (socket.valid()) break;
  }
  if (!socket.valid()) return std::nullopt;
  // At least 1 ms, because a zero SO_SNDTIMEO means no limit at all. 9500 ms becomes 9 s and
  // 500000 microseconds.
  const int send_ms = std::max(1, remaining_ms());
  timeval send_timeout{send_ms / 1000, (send_ms % 1000) * 1000};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (!send_all(socket.fd(), as_bytes(request))) return std::nullopt;

  std::string answer;
  char buffer[4096];
  for (;;) {
    // Each wait gets the smaller of the two limits: with 4000 ms allowed per read but 1200 ms
    // left, it lasts 1200 ms at most.
    const int left_ms = remaining_ms();
    if (left_ms == 0 || !wait_ready(socket.fd(), POLLIN, std::min(read_timeout_ms, left_ms), stopped, clock)) {
      return std::nullopt;
    }
    // The socket is blocking again and readiness can be gone by the time of the read; MSG_DONTWAIT
    // then gives EAGAIN and a new wait, where a plain recv could hang past the deadline.
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    // The gateway closing its side is the only end mark used; Content-Length is not looked at. An
    // answer cut off by a time-out is dropped, not returned in part.
    if (got == 0) return answer;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    // Tested before appending, so the answer never grows beyond the cap; one of exactly max_bytes
    // is still accepted.
    if (answer.size() + static_cast<size_t>(got) > max_bytes) return std::nullopt;
    answer.append(buffer, static_cast<size_t>(got));
  }
}

// Both calls of the mapping step and the public upnp_soap_call come through here, so they share
// the same read time-out and size cap.
std::optional<std::string> soap_call(std::string_view authority, std::string_view path, std::string_view action,
                                     std::string_view body, const StopCheck& stopped, Clock& clock) {
  return gateway_exchange(authority, soap_request_text(authority, path, action, body), kSoapReadTimeoutMs,
                          kSoapAnswerMaxBytes, stopped, clock);
}

// Step 2: the gateway's external address once the data port is mapped on it.
std::optional<std::string> map_data_port(uint16_t data_port, const StopCheck& stopped, Clock& clock) {
  std::optional<std::string> location = search_gateway(stopped, clock);
  if (!location) return std::nullopt;
  std::optional<HttpTarget> description_url = split_http_url(*location);
  if (!description_url) return std::nullopt;
  // Host repeats the authority as the URL gave it; a missing port is added only for the
  // connection, inside gateway_exchange. Connection: close is needed because the exchange reads
  // until the gateway closes.
  const std::string get = "GET " + description_url->path + " HTTP/1.1\r\nHost: " + description_url->authority +
                          "\r\nConnection: close\r\n\r\n";
  std::optional<std::string> description =
      gateway_exchange(description_url->authority, get, kDescriptionReadTimeoutMs, kDescriptionMaxBytes, stopped, clock);
  if (!description) return std::nullopt;
  std::optional<UpnpService> service = find_wan_service(http_body(*description));
  if (!service) return std::nullopt;
  const HttpTarget control = resolve_control_url(service->control_url, description_url->authority);
  // The mapping request has to name this machine as the forwarding target, so without a local
  // address nothing is asked of the gateway.
  std::optional<std::string> local_ipv4 = local_ipv4_address();
  if (!local_ipv4) return std::nullopt;

  std::optional<std::string> mapped =
      soap_call(control.authority, control.path, upnp_soap_action(service->type, "AddPortMapping"),
                add_port_mapping_envelope(service->type, data_port, *local_ipv4), stopped, clock);
  // The external address is asked for only past this point, because an UpnpMapping event tells its
  // receiver that the port is mapped under that address.
  if (!mapped || soap_answer_has_error(*mapped)) return std::nullopt;
  std::optional<std::string> external =
      soap_call(control.authority, control.path, upnp_soap_action(service->type, "GetExternalIPAddress"),
                get_external_ip_envelope(service->type), stopped, clock);
  if (!external) return std::nullopt;
  return find_external_ip(*external);
}

// Step 3 for one server: the address it saw, within three attempts.
std::optional<std::string> ask_stun_server(const std::string& server, const StopCheck& stopped, Clock& clock) {
  Socket socket = udp_socket(AF_INET);
  if (!socket.valid() || !bind_any(socket, AF_INET)) return std::nullopt;
  set_receive_timeout(socket.fd(), kStunReadTimeoutMs);
  // All attempts share one ID and one request, so a late answer to the first attempt still matches
  // while the second is waiting.
  const StunTransactionId id = stun_transaction_id(clock.wall_ns());
  const std::array<uint8_t, 20> request = stun_binding_request(id);
  auto resolved = resolve_host_port(server);
  if (!resolved.ok()) return std::nullopt;
  // The socket is an IPv4 one: the first IPv4 address of the server is asked.
  auto target = std::find_if(resolved->begin(), resolved->end(),
                             [](const SocketAddress& a) { return a.family() == AF_INET; });
  if (target == resolved->end()) return std::nullopt;
  // UDP may lose the request or the answer, hence the resend. A silent server costs about 3 * 600
  // = 1800 ms; a datagram that does not parse uses up its attempt too.
  for (int attempt = 0; attempt < kStunAttempts; ++attempt) {
    if (stopped()) return std::nullopt;
    if (::sendto(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&target->storage), target->length) < 0) {
      return std::nullopt;
    }
    std::optional<Bytes> answer = receive_datagram(socket.fd(), kStunDatagramMax);
    if (!answer) continue;
    if (std::optional<std::string> seen = parse_stun_response(*answer, id)) return seen;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> upnp_soap_call(std::string_view authority, std::string_view path, std::string_view action,
                                          std::string_view body, const StopFlag& stop, Clock& clock) {
  // An empty stop flag counts as never raised. Capturing by reference is fine here, as the call
  // blocks until the exchange is over.
  return soap_call(authority, path, action, body, [&stop]() { return stop && stop->load(); }, clock);
}

void nat_probe_thread(Sender<NatEvent> sender, uint16_t data_port, const NatProbeSettings& settings,
                      const StopFlag& stop, Clock& clock) {
  // A closed receiver counts as a stop, since nobody is left to read the events.
  const StopCheck stopped = [&]() { return (stop && stop->load()) || sender.is_closed(); };
  const std::string port = std::to_string(data_port);

  if (std::optional<std::string> ipv6 = global_ipv6_address(settings.ipv6_resolvers)) {
    // The brackets keep the port apart from the address's own colons, as in "[2001:db8::1]:5000".
    sender.try_send(Ipv6Candidate{"[" + *ipv6 + "]:" + port});
  }
  if (stopped()) return;
  if (std::optional<std::string> external = map_data_port(data_port, stopped, clock)) {
    sender.try_send(UpnpMapping{*external + ":" + port});
  }
  std::optional<std::string> seen;
  for (const std::string& server : settings.stun_servers) {
    if (stopped()) return;
    seen = ask_stun_server(server, stopped, clock);
    if (seen) break;
  }
  // A stopped ask_stun_server returns empty just like an unanswered one. Without this check a stop
  // during the last server would be posted as a StunMapping that says no server answered.
  if (stopped()) return;
  sender.try_send(StunMapping{std::move(seen)});
}

Result<bool> start_nat_probe(Sender<NatEvent> sender, uint16_t data_port, NatProbeSettings settings, StopFlag stop,
                             Clock& clock) {
  // The lambda owns the sender, settings and stop flag because it outlives this call; only the
  // clock is held by reference. It is mutable so that the sender can be moved into the probe and
  // dropped when that returns.
  return spawn_background("jx-nat", [sender = std::move(sender), data_port, settings = std::move(settings),
                                     stop = std::move(stop), &clock]() mutable {
    nat_probe_thread(std::move(sender), data_port, settings, stop, clock);
  });
}

}  // namespace jx
