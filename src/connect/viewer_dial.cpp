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

// Delivers the one result; a transport nobody waits for any more is closed (dropping the last
// handle of a refused value closes it as well).
void deliver(Sender<DialResult>& sender, DialResult result) {
  if (sender.is_closed()) {
    if (result.ok()) result.value().transport.close();
    return;
  }
  sender.try_send(std::move(result));
}

DialResult race_result(std::optional<DirectDialResult> race, std::string_view failure) {
  if (!race) return Error(failure);
  RouteTag route = race->transport.route_tag();
  return DialSuccess{std::move(race->transport), race->screen_width, race->screen_height, race->codec, route};
}

Receiver<DialResult> start_dial(std::string name, std::function<void(Sender<DialResult>)> body) {
  auto [sender, receiver] = make_channel<DialResult>(0);
  // A thread that cannot start drops its sender: the poll sees the channel end without a result.
  (void)spawn_background(std::move(name), [body = std::move(body), sender = std::move(sender)]() mutable {
    body(std::move(sender));
  });
  return std::move(receiver);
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

void lan_connect_thread(std::string address, std::string password, std::string own_name, uint64_t session_id,
                        Sender<DialResult> result) {
  std::vector<std::string> candidates = lan_candidate_texts(address);
  std::optional<DirectDialResult> race;
  if (!candidates.empty()) race = direct_dial_race(candidates, session_id, password, own_name);
  deliver(result, race_result(std::move(race), kLanDialFailed));
}

void direct_connect_thread(std::vector<std::string> candidates, std::string password, std::string own_name,
                           uint64_t session_id, Sender<DialResult> result) {
  deliver(result, race_result(direct_dial_race(candidates, session_id, password, own_name), kDirectDialFailed));
}

void relay_connect_thread(std::string relay_addr, std::string relay_token, std::string password, std::string own_name,
                          uint64_t pairing_number, uint64_t session_id, Sender<DialResult> result) {
  Result<Transport> paired =
      pair_via_relay(relay_addr, pairing_number, relay_token, /*viewer=*/true, kViewerRelayPairingSeconds);
  if (!paired.ok()) {
    deliver(result, Error(format_text(kPairingStage, {paired.error().text})));
    return;
  }
  Transport transport = std::move(paired).value();
  Result<ViewerHandshakeResult> handshake =
      client_handshake(transport, session_id, password, own_name, kViewerRelayHandshakeWaitSeconds);
  if (!handshake.ok()) {
    transport.close();
    deliver(result, Error(format_text(kAuthStage, {handshake.error().text})));
    return;
  }
  const ViewerHandshakeResult& accepted = handshake.value();
  deliver(result, DialSuccess{std::move(transport), accepted.screen_width, accepted.screen_height, accepted.codec,
                              RouteTag::kRelay});
}

Receiver<DialResult> start_lan_connect(std::string address, std::string password, std::string own_name,
                                       uint64_t session_id) {
  return start_dial("jx-lan-connect", [=](Sender<DialResult> sender) mutable {
    lan_connect_thread(std::move(address), std::move(password), std::move(own_name), session_id, std::move(sender));
  });
}

Receiver<DialResult> start_direct_connect(std::vector<std::string> candidates, std::string password,
                                          std::string own_name, uint64_t session_id) {
  return start_dial("jx-direct", [=](Sender<DialResult> sender) mutable {
    direct_connect_thread(std::move(candidates), std::move(password), std::move(own_name), session_id,
                          std::move(sender));
  });
}

Receiver<DialResult> start_relay_connect(std::string relay_addr, std::string relay_token, std::string password,
                                         std::string own_name, uint64_t pairing_number, uint64_t session_id) {
  return start_dial("jx-relay", [=](Sender<DialResult> sender) mutable {
    relay_connect_thread(std::move(relay_addr), std::move(relay_token), std::move(password), std::move(own_name),
                         pairing_number, session_id, std::move(sender));
  });
}

}  // namespace jx
