#pragma once
// A signal node link without a node or threads: what the pool would send to the node arrives in
// `sent`, and what the node would deliver is pushed through `deliver`. Drop `deliver` to make
// the link look lost only together with a `Disconnected` event, as a real link reports it.

#include <atomic>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/thread.h"
#include "net/socket.h"
#include "signal/link.h"

namespace jx::test {

struct FakeSignalLink {
  SignalConnection connection;
  Receiver<WireMessage> sent;
  Sender<SignalEvent> deliver;
};

// `port` makes the link's socket address 127.0.0.1:port, so two fakes count as one node when
// their ports are equal.
inline FakeSignalLink make_fake_signal_link(std::string address, uint16_t port, uint32_t rtt_ms = 10) {
  auto [command_tx, command_rx] = make_channel<WireMessage>();
  auto [event_tx, event_rx] = make_channel<SignalEvent>();
  FakeSignalLink fake;
  fake.connection.commands = std::move(command_tx);
  fake.connection.events = std::move(event_rx);
  fake.connection.node_address = std::move(address);
  fake.connection.node_socket_address = *SocketAddress::from_ip("127.0.0.1", port);
  fake.connection.stop = make_stop_flag();
  fake.connection.rtt_ms = std::make_shared<std::atomic<uint32_t>>(rtt_ms);
  fake.connection.probe_session = std::make_shared<std::atomic<uint64_t>>(0);
  fake.sent = std::move(command_rx);
  fake.deliver = std::move(event_tx);
  return fake;
}

}  // namespace jx::test
