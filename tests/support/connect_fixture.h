#pragma once
// One connection manager as the connect tests set it up: a private app-data folder (settings,
// profiles, trust and logs are read and written there), a fake clock that outlives every thread
// the manager starts, a repaint handle that records what it was asked, and the window's state the
// manager's notices are applied to. The signal node and the peers are the tests' own fakes.

#include <atomic>
#include <chrono>
#include <future>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/repaint.h"
#include "connect/connection_manager.h"
#include "net/socket.h"
#include "net/transport.h"
#include "model/ui_state.h"
#include "session/handshake.h"
#include "signal/pool.h"
#include "store/node_profiles.h"
#include "support/connection_manager_access.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_signal_link.h"
#include "support/test_env.h"

namespace jx::testing {

class RecordingRepaint final : public RepaintHandle {
 public:
  void request_repaint_after(int delay_ms) override {
    std::lock_guard lock(mutex_);
    delays_.push_back(delay_ms);
  }
  std::vector<int> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(delays_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<int> delays_;
};

// A signal node for a connection manager without a node or sockets: every registration the
// manager starts succeeds at once on a fake link of its own (tests/support/fake_signal_link.h),
// which stays up until the test ends. What the node would deliver goes to the newest link. A
// registration the manager drops is handed to the background joiner and may still run after the
// test, so what the registration touches is shared with it rather than kept on the test's stack;
// once this object is gone such a registration fails without touching anything.
class FakeNode {
 public:
  FakeNode() = default;
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;
  ~FakeNode() { close(); }
  // From here on a registration fails without touching anything (a test's end).
  void close() {
    std::lock_guard lock(shared_->mutex);
    shared_->gone = true;
  }

  // `manager`'s registrations from now on reach this node; its links report `latency_ms`.
  void serve(ConnectionManager& manager, uint32_t latency_ms = 5) {
    ConnectionManagerAccess::use_registration(manager, [shared = shared_, latency_ms](
                                                           const SignalRegistrationInputs& inputs, const StopFlag&) -> RegistrationOutcome {
      std::lock_guard lock(shared->mutex);
      if (shared->gone) return Error("测试已结束");
      shared->selections.push_back(inputs.selection.addresses);
      test::FakeSignalLink link = test::make_fake_signal_link(inputs.selection.addresses.front(), 21116, latency_ms);
      shared->probe_sessions.push_back(link.connection.probe_session);
      SignalPoolSetup setup;
      setup.selection = inputs.selection;
      setup.hello = inputs.hello;
      setup.clock = inputs.clock;
      auto pool = std::make_unique<SignalPool>(std::move(link.connection), std::move(setup));
      shared->links.push_back(std::move(link));
      ++shared->count;
      return pool;
    });
  }
  // Saves the node profile `profile_name` naming this node ("node-a:21116"), which becomes the
  // active one, has `manager` register through this node and passes until its link is online;
  // false when the profile cannot be saved or the link does not come online.
  bool bring_online(ConnectionManager& manager, RepaintHandle& repaint, std::string profile_name) {
    NodeProfile profile;
    profile.name = std::move(profile_name);
    profile.signals = {"node-a:21116"};
    if (!save_node_profile(profile).ok()) return false;
    serve(manager);
    manager.start_signal_and_data_port();
    return eventually([&] {
      manager.poll(repaint, false);
      return manager.status().signal.online;
    });
  }
  // `manager`'s registrations from now on get no answer: each waits until the manager stops it
  // (or this node is gone).
  void hold(ConnectionManager& manager) {
    ConnectionManagerAccess::use_registration(manager, [shared = shared_](const SignalRegistrationInputs&,
                                                                          const StopFlag& stop) -> RegistrationOutcome {
      ++shared->held;
      for (;;) {
        if (stop->load()) {
          ++shared->stopped;
          return Error("已停止");
        }
        {
          std::lock_guard lock(shared->mutex);
          if (shared->gone) return Error("测试已结束");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // The count of held registrations that have begun waiting, and of those the manager stopped.
  int held_registrations() const { return shared_->held.load(); }
  int stopped_registrations() const { return shared_->stopped.load(); }
  // The session the newest link takes relay probe offers for, 0 for none: a connect request or
  // an acceptance sent over the link sets it, and the end of that request clears it.
  uint64_t probe_session() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->probe_sessions.empty() ? 0 : shared_->probe_sessions.back()->load();
  }
  // The count of registrations made so far.
  std::atomic<int>& registrations() { return shared_->count; }
  // The node addresses the newest registration was asked for, in its order.
  std::vector<std::string> registered_addresses() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->selections.empty() ? std::vector<std::string>{} : shared_->selections.back();
  }
  // The newest link's node delivers `event`; false without a link.
  bool delivers(SignalEvent event) {
    std::lock_guard lock(shared_->mutex);
    return !shared_->links.empty() && shared_->links.back().deliver.try_send(std::move(event)) == SendStatus::kOk;
  }
  // A viewer asks through the node for session `session_id` with `password`, as
  // `requester_name` (`requester_id`).
  bool asks(uint64_t session_id, std::string password, std::string requester_id = "123456789",
            std::string requester_name = "书房电脑") {
    Incoming incoming;
    incoming.session_id = session_id;
    incoming.requester_id = std::move(requester_id);
    incoming.requester_name = std::move(requester_name);
    incoming.password = std::move(password);
    return delivers(std::move(incoming));
  }
  // What this device sent to the node over the newest link since the last call, oldest first.
  std::vector<WireMessage> sent() {
    std::lock_guard lock(shared_->mutex);
    std::vector<WireMessage> out;
    if (shared_->links.empty()) return out;
    for (;;) {
      Received<WireMessage> got = shared_->links.back().sent.try_recv();
      if (!got.ok()) return out;
      out.push_back(std::move(*got.value));
    }
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<test::FakeSignalLink> links;           // under `mutex`
    std::vector<std::vector<std::string>> selections;  // under `mutex`
    std::vector<std::shared_ptr<std::atomic<uint64_t>>> probe_sessions;  // under `mutex`
    bool gone = false;                                 // under `mutex`
    std::atomic<int> count{0};
    std::atomic<int> held{0};
    std::atomic<int> stopped{0};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The host's end of a session reached by address, for tests of the viewer's side: listens on a
// free port of 127.0.0.1, takes one viewer, accepts its handshake for `password` (a 64 x 48
// screen, on the machine's clock) and from then on sends nothing the test does not send.
class LanHostEnd {
 public:
  explicit LanHostEnd(std::string password) {
    Result<TcpListener> bound = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
    if (!bound.ok()) return;
    address_ = bound.value().local_address().to_string();
    accepted_ = std::async(std::launch::async, [listener = std::move(bound).value(), password = std::move(password),
                                                stop = stop_]() mutable -> Result<Transport> {
      for (;;) {
        if (stop->load()) return Error("已停止");
        Result<Socket> socket = listener.accept(100);
        if (!socket.ok() && socket.error().kind == ErrorKind::kTimedOut) continue;
        if (!socket.ok()) return socket.error();
        JX_ASSIGN_OR_RETURN(Transport transport, open_transport(std::move(socket).value(), RouteTag::kLocal, machine_clock()));
        Result<HostHandshakeResult> handshake = host_handshake(transport, false, 0, password, 64, 48, 10, machine_clock());
        if (!handshake.ok()) {
          transport.close();
          return handshake.error();
        }
        return transport;
      }
    });
  }
  LanHostEnd(const LanHostEnd&) = delete;
  LanHostEnd& operator=(const LanHostEnd&) = delete;
  ~LanHostEnd() {
    stop_->store(true);
    if (accepted_.valid()) accepted_.wait();
  }

  // "127.0.0.1:{port}"; empty when no port could be bound.
  const std::string& address() const { return address_; }
  // The host's end once a viewer's handshake passed, waiting up to `timeout_ms`; none when no
  // viewer came through or it was taken before.
  std::optional<Transport> take(int timeout_ms) {
    if (!accepted_.valid() || accepted_.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
      return std::nullopt;
    }
    Result<Transport> transport = accepted_.get();
    if (!transport.ok()) return std::nullopt;
    return std::move(transport).value();
  }

 private:
  std::string address_;
  StopFlag stop_ = make_stop_flag();
  std::future<Result<Transport>> accepted_;
};

// Takes the manager's notices and applies them to `ui` as the application does (the recent list
// is not read again).
inline void apply_notices(ConnectionManager& manager, UiState& ui) {
  for (const ConnectionNotice& notice : manager.take_notices()) apply_connection_notice(ui, notice, manager.status());
}

struct ConnectFixture {
  // The manager runs on the fake clock, starting at `start_ms`.
  explicit ConnectFixture(int64_t start_ms = 1'000'000) : clock(start_ms), manager_clock(*clock) {}
  // The manager runs on `real` (for tests with real peers, whose time limits run on it); the fake
  // clock is then unused.
  explicit ConnectFixture(Clock& real) : manager_clock(real) {}
  ConnectFixture(const ConnectFixture&) = delete;
  ConnectFixture& operator=(const ConnectFixture&) = delete;

  // One pass of the manager; `ui_frame` as on a window frame (the data port, LAN discovery and
  // the repaint hint run only then).
  void pass(bool ui_frame = false) { connection.poll(repaint, ui_frame); }
  void apply_notices() { testing::apply_notices(connection, ui); }
  // The program's start log and audit log so far ("" before the first line).
  std::string start_log() const { return read_text(data.root() / "澄岚远程" / "启动日志.txt"); }
  std::string audit_log() const { return read_text(data.root() / "chenglan-remote" / "audit.log"); }

  ScopedLocalAppData data;
  LastingFakeClock clock;
  RecordingRepaint repaint;
  Clock& manager_clock;
  ConnectionManager connection{manager_clock};
  // The manager's state, for the checks and for the set-ups no public call reaches.
  NetTask& net = ConnectionManagerAccess::state(connection);
  ConnectionStatus& shown = ConnectionManagerAccess::status(connection);
  UiState ui;
};

}  // namespace jx::testing
