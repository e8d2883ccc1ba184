#pragma once
// Helpers shared by the connection manager tests: finished and running jobs, and a real signal pool
// around a fake node link. The manager with its clock, app data and repaint handle is
// tests/support/connect_fixture.h.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/ui_state.h"
#include "support/connect_fixture.h"
#include "support/connection_manager_access.h"
#include "support/fake_clock.h"
#include "support/fake_signal_link.h"
#include "support/test_env.h"
#include "store/node_profiles.h"
#include "support/eventually.h"

namespace jx::testing {

// Takes the manager's notices; whether `notice` was among them.
inline bool took_notice(ConnectionManager& manager, ConnectionNotice notice) {
  const std::vector<ConnectionNotice> notices = manager.take_notices();
  return std::find(notices.begin(), notices.end(), notice) != notices.end();
}

// A job that has already delivered `value`.
template <typename T>
Job<T> finished_job(T value) {
  auto box = std::make_shared<std::optional<T>>(std::move(value));
  Job<T> job = Job<T>::start("jx-test-job", [box](const StopFlag&) { return std::move(**box); }).value();
  job.join();
  return job;
}

// A job that runs until it is stopped and then fails.
template <typename T>
Job<T> running_job() {
  return Job<T>::start("jx-test-job", [](const StopFlag& stop) {
           while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           return T(Error("stopped"));
         }).value();
}

// A real signal pool around one fake link to `address`: what the pool sends to the node is
// read with `sent()`, what the node would deliver goes through `link.deliver`. The pool is
// installed in `net`, which owns it.
struct PoolWithLink {
  SignalPool* pool = nullptr;
  test::FakeSignalLink link;

  // Everything the pool handed to the node so far, oldest first.
  std::vector<WireMessage> sent() {
    std::vector<WireMessage> out;
    for (;;) {
      Received<WireMessage> got = link.sent.try_recv();
      if (!got.ok()) return out;
      out.push_back(std::move(*got.value));
    }
  }
};

// A pool around `connection` alone, as a registration with `selection` returns it (the
// connection's own address when `selection` names none).
inline std::unique_ptr<SignalPool> pool_around(SignalConnection connection, Clock* clock, SignalSelection selection = {}) {
  if (selection.addresses.empty()) selection.addresses = {connection.node_address};
  SignalPoolSetup setup;
  setup.selection = std::move(selection);
  setup.hello = Hello{"111222333", "本机", Platform::kWindows, "1.0.1-beta.15"};
  setup.clock = clock;
  return std::make_unique<SignalPool>(std::move(connection), std::move(setup));
}

// A pool around a fresh fake link to `address` (socket address 127.0.0.1:`port`), as a
// registration returns it; `out` gets the link's node end and the pool's address.
inline std::unique_ptr<SignalPool> pool_with_fake_link(PoolWithLink& out, const std::string& address, uint16_t port,
                                                       Clock* clock) {
  out.link = test::make_fake_signal_link(address, port);
  SignalPoolSetup setup;
  setup.selection.addresses = {address};
  setup.hello = Hello{"111222333", "本机", Platform::kWindows, "1.0.1-beta.15"};
  setup.repaint = std::make_shared<NullRepaintHandle>();
  setup.clock = clock;
  auto pool = std::make_unique<SignalPool>(std::move(out.link.connection), std::move(setup));
  out.pool = pool.get();
  return pool;
}

inline PoolWithLink install_pool_with_link(NetTask& net, std::string address = "node-a:21116", uint16_t port = 21116) {
  PoolWithLink out;
  net.signal.pool = pool_with_fake_link(out, address, port, net.clock);
  return out;
}

// Registers `manager` on `address` through a fake node link, as a finished registration hands
// its pool in: what the manager sends to the node is read with `sent()`, what the node delivers
// goes through `link.deliver` and is taken by the manager's next pass. The manager owns the pool.
inline PoolWithLink register_through_fake_link(ConnectionManager& manager, Clock& clock,
                                               const std::string& address = "node-a:21116", uint16_t port = 21116) {
  PoolWithLink out;
  ConnectionManagerAccess::apply_signal_connect_result(manager, RegistrationOutcome(pool_with_fake_link(out, address, port, &clock)));
  return out;
}

// A connect request as the node delivers it to the host: from `requester_id` named
// `requester_name` on `platform`, with the password typed on the viewer.
inline Incoming incoming_request(uint64_t session_id, std::string requester_id, std::string requester_name,
                                 std::string password, Platform platform = Platform::kWindows) {
  Incoming incoming;
  incoming.session_id = session_id;
  incoming.requester_id = std::move(requester_id);
  incoming.requester_name = std::move(requester_name);
  incoming.platform = platform;
  incoming.password = std::move(password);
  return incoming;
}

// Gives `session_id` a route over the link, as a viewer's connect request does (one node: the
// request goes straight to it), and forgets what was sent for it.
inline void route_session_over_link(PoolWithLink& pool, uint64_t session_id) {
  pool.pool->submit(ConnectReq{session_id, "999888777", "本机", Platform::kWindows, true, ""});
  (void)pool.sent();
}

// Whether the pool still holds a reservation on the link: a data-port query reaches the node
// only then.
inline bool link_reserved(PoolWithLink& pool) {
  (void)pool.sent();
  pool.pool->submit(DataPortQuery{"reservation-probe"});
  return !pool.sent().empty();
}

// Saves the node profile "测试节点" naming node-a (node-a:21116), the active one from then on;
// with `forced_relay` every session goes through that relay. False when it cannot be saved.
inline bool save_profile_naming_node_a(std::string forced_relay = {}) {
  NodeProfile profile;
  profile.name = "测试节点";
  profile.signals = {"node-a:21116"};
  if (!forced_relay.empty()) {
    profile.relays = {forced_relay};
    profile.policy = WirePolicy{WirePolicyKind::kForcedRelay, forced_relay};
  }
  return save_node_profile(profile).ok();
}

// Asks `manager` for `request.target` by its device ID, as the connect card does, and passes
// until the connect request reached `node` (the manager registers there first when it has no
// link yet); the request's session number, none when it never came.
inline std::optional<uint64_t> ask_by_id(ConnectionManager& manager, RepaintHandle& repaint, FakeNode& node,
                                         const ConnectRequest& request) {
  manager.dispatch_connect_request(request);
  std::optional<uint64_t> session;
  (void)eventually([&] {
    manager.poll(repaint, false);
    for (WireMessage& message : node.sent()) {
      if (const auto* asked = std::get_if<ConnectReq>(&message.value)) session = asked->session_id;
    }
    return session.has_value();
  });
  return session;
}

}  // namespace jx::testing
