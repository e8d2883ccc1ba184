#include "connect/viewer_dial.h"

#include <functional>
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
  RouteTag route = race->transport.route_tag();
  return DialSuccess{std::move(race->transport), race->screen_width, race->screen_height, race->codec, route};
}

std::optional<Job<DialResult>> start_dial(std::string name, Job<DialResult>::Body body) {
  Result<Job<DialResult>> job = Job<DialResult>::start(std::move(name), std::move(body));
  // A thread that cannot start leaves no job: the attempt then fails as a lost dial.
  if (!job.ok()) return std::nullopt;
  return std::move(job).value();
}

}  // namespace

std::vector<std::string> lan_candidate_texts(std::string_view address) {
  std::vector<std::string> candidates;
  std::optional<Endpoint> endpoint = parse_endpoint(address, std::nullopt);
  if (!endpoint) return candidates;
  Result<std::vector<SocketAddress>> resolved =
      resolve_host_port(endpoint->host + ":" + std::to_string(endpoint->port));
  if (!resolved.ok()) return candidates;
  for (const SocketAddress& socket_address : resolved.value()) candidates.push_back(socket_address.to_string());
  return candidates;
}

DialResult lan_connect_thread(std::string address, std::string password, std::string own_name,
                              uint64_t session_id) {
  std::vector<std::string> candidates = lan_candidate_texts(address);
  std::optional<DirectDialResult> race;
  if (!candidates.empty()) race = direct_dial_race(candidates, session_id, password, own_name);
  return race_result(std::move(race), kLanDialFailed);
}

DialResult direct_connect_thread(std::vector<std::string> candidates, std::string password, std::string own_name,
                                 uint64_t session_id) {
  return race_result(direct_dial_race(candidates, session_id, password, own_name), kDirectDialFailed);
}

DialResult relay_connect_thread(std::string relay_addr, std::string relay_token, std::string password,
                                std::string own_name, uint64_t pairing_number, uint64_t session_id) {
  Result<Transport> paired =
      pair_via_relay(relay_addr, pairing_number, relay_token, /*viewer=*/true, kViewerRelayPairingSeconds);
  if (!paired.ok()) return Error(format_text(kPairingStage, {paired.error().text}));
  Transport transport = std::move(paired).value();
  Result<ViewerHandshakeResult> handshake =
      client_handshake(transport, session_id, password, own_name, kViewerRelayHandshakeWaitSeconds);
  if (!handshake.ok()) {
    transport.close();
    return Error(format_text(kAuthStage, {handshake.error().text}), ErrorKind::kAuthentication);
  }
  const ViewerHandshakeResult& accepted = handshake.value();
  return DialSuccess{std::move(transport), accepted.screen_width, accepted.screen_height, accepted.codec,
                     RouteTag::kRelay};
}

std::optional<Job<DialResult>> start_lan_connect(std::string address, std::string password, std::string own_name,
                                                 uint64_t session_id) {
  return start_dial("jx-lan-connect", [=](const StopFlag&) mutable {
    return lan_connect_thread(std::move(address), std::move(password), std::move(own_name), session_id);
  });
}

std::optional<Job<DialResult>> start_direct_connect(std::vector<std::string> candidates, std::string password,
                                                    std::string own_name, uint64_t session_id) {
  return start_dial("jx-direct", [=](const StopFlag&) mutable {
    return direct_connect_thread(std::move(candidates), std::move(password), std::move(own_name), session_id);
  });
}

std::optional<Job<DialResult>> start_relay_connect(std::string relay_addr, std::string relay_token,
                                                   std::string password, std::string own_name,
                                                   uint64_t pairing_number, uint64_t session_id) {
  return start_dial("jx-relay", [=](const StopFlag&) mutable {
    return relay_connect_thread(std::move(relay_addr), std::move(relay_token), std::move(password),
                                std::move(own_name), pairing_number, session_id);
  });
}

}  // namespace jx
