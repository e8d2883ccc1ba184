/*
 * Does the blocking part of reaching a host on threads of its own, by typed address, by direct
 * race or through a relay. Each starter packs its arguments into a closure and hands it to one
 * shared helper, which turns a thread that cannot start into an empty optional. The thread bodies
 * end in a DialResult: the two direct ways share one conversion from the race's outcome, while the
 * relay way pairs first and then performs the handshake itself. Candidate lists are built on the
 * dial's thread, so a slow resolver or a long list does not hold up the caller.
 */
#include "connect/viewer_dial.h"

#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "base/text.h"
#include "base/thread.h"
#include "net/relay_pairing.h"
#include "net/socket.h"
#include "proto/endpoint.h"
#include "session/direct_dial.h"
#include "session/handshake.h"

namespace jx {

namespace {

DialResult race_result(std::optional<DirectDialResult> race, std::string_view failure) {
  if (!race) return Error(failure);
  // The tag is read while race still owns the transport, because the next line moves it away.
  RouteTag route = race->transport.route_tag();
  return DialSuccess{std::move(race->transport), race->screen_width, race->screen_height, race->codec, route};
}

std::optional<Job<DialResult>> start_dial(std::string name, Job<DialResult>::Body body,
                                          std::function<void()> on_result) {
  Result<Job<DialResult>> job =
      Job<DialResult>::start(std::move(name), std::move(body), make_stop_flag(), std::move(on_result));
  // A thread that cannot start leaves no job: the attempt then fails as a lost dial.
  if (!job.ok()) return std::nullopt;
  return std::move(job).value();
}

// 0 local, 1 public, 2 overlay.
size_t address_scope(const SocketAddress& address) {
  std::optional<IpAddress> ip;
  if (address.family() == AF_INET) {
    Ipv4Address v4;
    std::memcpy(v4.octets.data(), &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, 4);
    ip = v4;
  } else {
    // Every family but AF_INET is read as IPv6, so callers must pass only those two; here the
    // addresses come from parse_candidate_address.
    Ipv6Address v6;
    std::memcpy(v6.octets.data(), &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, 16);
    ip = v6;
  }
  // The value indexes by_scope in race_candidates, so the enumerators must keep the order 0, 1, 2.
  return static_cast<size_t>(classify_ip_scope(*ip));
}

}  // namespace

std::vector<std::string> race_candidates(const std::optional<std::string>& data_port_reply,
                                         const std::vector<AnswerCandidate>& answer_candidates) {
  constexpr size_t kScopes = 3;
  constexpr size_t kPublic = 1;
  std::vector<std::string> by_scope[kScopes];
  SeenAddressSet seen;
  bool labelled = false;
  auto take = [&](std::string_view raw) {
    const std::string_view text = trim_unicode(raw);
    if (text == kDirectRaceLabel) {
      // The label is kept as text among the public entries, at the place where it first turns up,
      // and later copies are dropped.
      if (!labelled) by_scope[kPublic].emplace_back(text);
      labelled = true;
      return;
    }
    std::optional<SocketAddress> address = parse_candidate_address(text);
    if (!address || address->port() == 0) return;
    std::vector<std::string>& bucket = by_scope[address_scope(*address)];
    // A full scope takes nothing more: the race never reaches beyond its first few.
    const size_t usable = bucket.size() - (&bucket == &by_scope[kPublic] && labelled ? 1 : 0);
    // The label uses up no place: a public bucket with the label and kMaxDirectCandidates - 1
    // addresses still takes one more. Fullness is tested before the insert, so addresses turned
    // away never enter seen, which therefore stays small however long the input is.
    if (usable >= kMaxDirectCandidates || insert_seen_address(seen, *address)) return;
    bucket.emplace_back(text);
  };
  if (data_port_reply) {
    std::string_view rest = *data_port_reply;
    for (;;) {
      const size_t comma = rest.find(',');
      // For "a,b" the first pass takes "a" and leaves "b"; the second finds no comma, so substr
      // takes the whole rest and the loop ends.
      take(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const AnswerCandidate& candidate : answer_candidates) take(candidate.addr);
  std::vector<std::string> list;
  for (std::vector<std::string>& bucket : by_scope) {
    for (std::string& text : bucket) list.push_back(std::move(text));
  }
  return list;
}

std::vector<std::string> lan_candidate_texts(std::string_view address) {
  std::vector<std::string> candidates;
  // No default port is passed, so a text without one yields no endpoint and the list stays empty.
  std::optional<Endpoint> endpoint = parse_endpoint(address, std::nullopt);
  if (!endpoint) return candidates;
  Result<std::vector<SocketAddress>> resolved =
      resolve_host_port(endpoint->host + ":" + std::to_string(endpoint->port));
  if (!resolved.ok()) return candidates;
  for (const SocketAddress& socket_address : resolved.value()) candidates.push_back(socket_address.to_string());
  return candidates;
}

DialResult lan_connect_thread(std::string address, std::string password, std::string own_name,
                              uint64_t session_id, Clock& clock) {
  std::vector<std::string> candidates = lan_candidate_texts(address);
  std::optional<DirectDialResult> race;
  std::string refusal;
  // Without candidates the race is skipped and refusal stays empty, so the dial ends with
  // kLanDialFailed.
  if (!candidates.empty()) race = direct_dial_race(candidates, session_id, password, own_name, clock, &refusal);
  // A host that answered and refused says why ("密码不正确"); that is the attempt's end.
  if (!race && !refusal.empty()) return Error(refusal, ErrorKind::kPermissionDenied);
  return race_result(std::move(race), kLanDialFailed);
}

DialResult direct_connect_thread(std::vector<std::string> candidates, std::string password, std::string own_name,
                                 uint64_t session_id, Clock& clock) {
  // No refusal text is asked for here, so a failed race gives kDirectDialFailed whatever the
  // cause.
  return race_result(direct_dial_race(candidates, session_id, password, own_name, clock), kDirectDialFailed);
}

DialResult relay_connect_thread(std::string relay_addr, std::string relay_token, std::string password,
                                std::string own_name, uint64_t pairing_number, uint64_t session_id,
                                Clock& clock) {
  Result<Transport> paired =
      pair_via_relay(relay_addr, pairing_number, relay_token, /*viewer=*/true, kViewerRelayPairingSeconds, clock);
  if (!paired.ok()) return Error(format_text(kPairingStage, {paired.error().text}));
  Transport transport = std::move(paired).value();
  Result<ViewerHandshakeResult> handshake =
      client_handshake(transport, session_id, password, own_name, kViewerRelayHandshakeWaitSeconds, clock);
  if (!handshake.ok()) {
    // The pairing worked, so this connection is open and has to be closed here. The error kind
    // tells advance_viewer_connect not to ask for another resume, which a pairing failure still
    // allows.
    transport.close();
    return Error(format_text(kAuthStage, {handshake.error().text}), ErrorKind::kAuthentication);
  }
  const ViewerHandshakeResult& accepted = handshake.value();
  return DialSuccess{std::move(transport), accepted.screen_width, accepted.screen_height, accepted.codec,
                     RouteTag::kRelay};
}

std::optional<Job<DialResult>> start_lan_connect(std::string address, std::string password, std::string own_name,
                                                 uint64_t session_id, Clock& clock,
                                                 std::function<void()> on_result) {
  // The closure holds copies of the strings, so the caller's may go away at once. The clock is
  // held by reference and must outlive the thread.
  return start_dial(
      "jx-lan-connect",
      [=, &clock](const StopFlag&) mutable {
        return lan_connect_thread(std::move(address), std::move(password), std::move(own_name), session_id, clock);
      },
      std::move(on_result));
}

std::optional<Job<DialResult>> start_direct_connect(std::optional<std::string> data_port_reply,
                                                    std::vector<AnswerCandidate> answer_candidates,
                                                    std::string password, std::string own_name, uint64_t session_id,
                                                    Clock& clock, std::function<void()> on_result) {
  // Held through a shared pointer, so that copying the closure copies a pointer and not the whole
  // candidate list.
  auto answer = std::make_shared<std::vector<AnswerCandidate>>(std::move(answer_candidates));
  return start_dial(
      "jx-direct",
      [=, &clock](const StopFlag&) mutable {
        return direct_connect_thread(race_candidates(data_port_reply, *answer), std::move(password),
                                     std::move(own_name), session_id, clock);
      },
      std::move(on_result));
}

std::optional<Job<DialResult>> start_relay_connect(std::string relay_addr, std::string relay_token,
                                                   std::string password, std::string own_name,
                                                   uint64_t pairing_number, uint64_t session_id, Clock& clock,
                                                   std::function<void()> on_result) {
  // pairing_number is used towards the relay and session_id in the handshake with the host; the
  // two are not interchangeable.
  return start_dial(
      "jx-relay",
      [=, &clock](const StopFlag&) mutable {
        return relay_connect_thread(std::move(relay_addr), std::move(relay_token), std::move(password),
                                    std::move(own_name), pairing_number, session_id, clock);
      },
      std::move(on_result));
}

}  // namespace jx
