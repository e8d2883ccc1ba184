#pragma once
// Helpers of the signal tests: test signal nodes, registrations against them, link events.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "signal/link.h"
#include "support/fake_clock.h"
#include "support/require.h"
#include "support/signal_node.h"

namespace jx::test {

inline std::unique_ptr<testing::SignalNodeProcess> start_nodes(size_t count, std::vector<uint16_t> ports = {}) {
  return testing::require(testing::SignalNodeProcess::start(count, std::move(ports)), "test signal node");
}

inline Hello hello_of(const std::string& device_id) {
  return Hello{device_id, "pc-" + device_id, Platform::kWindows, "1.0.1-beta.15"};
}

// Dials node `node` and registers `device_id` there. Blocks until the registration ends.
inline Result<SignalConnection> register_device(testing::SignalNodeProcess& nodes, size_t node,
                                                const std::string& device_id,
                                                std::optional<std::string> peer_query = std::nullopt,
                                                bool probe_capable = false, StopFlag cancel = make_stop_flag(),
                                                Clock& clock = machine_clock()) {
  auto address = *SocketAddress::from_ip("127.0.0.1", nodes.port(node));
  JX_ASSIGN_OR_RETURN(Socket socket, connect_tcp(address, 5000));
  return register_with_signal_node(nodes.address(node), std::move(socket), hello_of(device_id),
                                   std::make_shared<NullRepaintHandle>(), std::move(cancel), std::move(peer_query),
                                   probe_capable, clock);
}

// The same on a thread of its own, for tests that act while the registration waits.
inline std::future<Result<SignalConnection>> start_registration(testing::SignalNodeProcess& nodes, size_t node,
                                                                std::string device_id,
                                                                std::optional<std::string> peer_query = std::nullopt,
                                                                bool probe_capable = false,
                                                                StopFlag cancel = make_stop_flag(),
                                                                Clock& clock = machine_clock()) {
  return std::async(std::launch::async, [&nodes, node, device_id, peer_query, probe_capable, cancel, &clock] {
    return register_device(nodes, node, device_id, peer_query, probe_capable, cancel, clock);
  });
}

// The link's next event, waiting generously.
inline std::optional<SignalEvent> next_event(SignalConnection& link, int timeout_ms = 30'000) {
  auto received = link.events.recv_for(std::chrono::milliseconds(timeout_ms));
  if (!received.ok()) return std::nullopt;
  return std::move(*received.value);
}

// The "#C" of a node event line such as "held 0 #12 123456789".
inline std::string connection_of(const std::string& line) {
  const size_t hash = line.find('#');
  if (hash == std::string::npos) return "";
  return line.substr(hash, line.find(' ', hash) - hash);
}

}  // namespace jx::test
