#include "net/relay_pairing.h"

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "net/send.h"

namespace jx {
namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

Result<Transport> pair_via_relay(std::string_view relay_addr, uint64_t session_id, std::string_view relay_token,
                                 bool viewer, int time_limit_s, Clock& clock) {
  const int time_limit_ms = time_limit_s * 1000;
  JX_ASSIGN_OR_RETURN(std::vector<SocketAddress> addresses, resolve_host_port(relay_addr));
  JX_ASSIGN_OR_RETURN(Socket socket, connect_any(addresses, relay_addr, time_limit_ms));
  set_no_delay(socket.fd());
  JX_ASSIGN_OR_RETURN(Transport transport, open_transport(std::move(socket), RouteTag::kRelay, clock));

  // The limit is read before the request leaves: whatever follows the request is within it.
  const int64_t deadline_ms = clock.monotonic_ms() + time_limit_ms;
  JX_TRY(send_message(transport.sender(), RelayAuthReq{session_id, std::string(relay_token), viewer}));

  bool peer_awaited = false;  // the relay holds this side and waits for the other
  for (;;) {
    if (clock.monotonic_ms() >= deadline_ms) {
      // A "waiting" answer that came before the limit but was not read yet still tells why
      // the pairing ends (the queue is bounded, so this reading ends).
      for (auto late = transport.inbound().try_recv(); late.ok() && !peer_awaited;
           late = transport.inbound().try_recv()) {
        if (late.value->kind != MessageKind::kRelayAuth) continue;
        Result<RelayAuthReply> reply = parse_relay_auth_reply(late.value->body);
        peer_awaited = reply.ok() && reply->ok && reply->waiting;
      }
      transport.close();
      if (peer_awaited) return Error(kRelayPeerAbsent, ErrorKind::kNotFound);
      return Error(kRelayPairingTimedOut, ErrorKind::kTimedOut);
    }
    auto received = transport.inbound().try_recv();
    if (!received.ok()) {
      if (received.status == RecvStatus::kDisconnected || transport.closed()) {
        return Error(kRelayConnectionLost, ErrorKind::kClosed);
      }
      pause_ms(kRelayPollMs);
      continue;
    }
    if (received.value->kind != MessageKind::kRelayAuth) continue;
    JX_ASSIGN_OR_RETURN(RelayAuthReply reply, parse_relay_auth_reply(received.value->body));
    if (reply.ok && reply.waiting) {
      if (!peer_awaited) log_line(format_text(kRelayHoldsThisSideLog, {std::to_string(session_id)}));
      peer_awaited = true;
      pause_ms(kRelayWaitingPauseMs);
      continue;
    }
    if (reply.ok) return transport;
    transport.close();
    return Error(format_text(kRelayRefused, {reply.text}));
  }
}

}  // namespace jx
