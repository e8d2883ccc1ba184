#pragma once
// Internal access to the parts of a transport handle that the sending operations use. Not for
// callers outside src/net.

#include "net/transport.h"

namespace jx::detail {

struct TransportAccess {
  static Sender<Bytes>& outgoing(const TransportSender& sender) { return sender.outgoing_; }
  static ConnectionState& state(const TransportSender& sender) { return *sender.state_; }
  static TransportSender& sender(Transport& transport) { return transport.sender_; }
  static Receiver<Frame>& inbound(Transport& transport) { return transport.inbound_; }
  static void init(TransportSender& sender, Sender<Bytes> outgoing, std::shared_ptr<ConnectionState> state) {
    sender.outgoing_ = std::move(outgoing);
    sender.link_ = std::make_shared<UserLink>(state);
    sender.state_ = std::move(state);
  }
  static void init(Transport& transport, TransportSender sender, Receiver<Frame> inbound, std::string peer_addr,
                   RouteTag route_tag) {
    transport.sender_ = std::move(sender);
    transport.inbound_ = std::move(inbound);
    transport.peer_addr_ = std::move(peer_addr);
    transport.route_tag_ = route_tag;
  }
};

}  // namespace jx::detail
