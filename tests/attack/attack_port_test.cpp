// Attacks on the host's data port from other addresses of this machine, while a real viewer
// dials from 127.0.0.1 with the one-time password: a trickle of complete Auth frames with wrong
// passwords, idle connections from 500 addresses, and Auth headers without a body from 200. The
// host is the real listener and the poll's real intake and handshakes. Each viewer must be
// answered within 3 s (its handshake waits no longer), three times in a row.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "attack_support.h"
#include "base/thread.h"
#include "connect/data_listener.h"
#include "connect/incoming.h"
#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "connect/teardown.h"
#include "crypto/derive.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "proto/frame.h"
#include "session/handshake.h"
#include "support/connection_manager_access.h"
#include "support/fake_clock.h"
#include "model/ui_state.h"

namespace jx::attack::attack_port_test {
namespace {

using namespace std::chrono_literals;

constexpr int kViewerRounds = 3;
// How long the real viewer waits for the host's answer: the bound the attacks must not break.
constexpr uint64_t kAnswerWithinSeconds = 3;

// True once the other end closed `socket` (or it broke); never waits.
bool closed_by_peer(const Socket& socket) {
  pollfd ready{socket.fd(), POLLIN, 0};
  if (::poll(&ready, 1, 0) <= 0) return false;
  char byte;
  return ::recv(socket.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// A connection to the data port from 127.0.`third`.`fourth`.
Socket dial_source(int third, int fourth, uint16_t port) {
  return dial_from("127.0." + std::to_string(third) + "." + std::to_string(fourth), "127.0.0.1", port);
}

// Attackers on a thread of their own: `sweep` runs again and again (it paces itself) until the
// object goes.
class Attacker {
 public:
  explicit Attacker(std::function<void()> sweep)
      : thread_([this, sweep = std::move(sweep)] {
          while (!stop_.load()) sweep();
        }) {}
  ~Attacker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The host: the data listener on a free port and the poll's intake, on the real clock.
class HostDataPort {
 public:
  // `program_pace`: the host's steps run no more often than the program's poll does (once per
  // kTickMinGapMs), rather than as often as the test looks.
  explicit HostDataPort(bool program_pace = false) : program_pace_(program_pace) {
    ConnectionSetup setup;
    setup.host_environment.make_capturer = [] { return std::make_unique<TestPatternCapturer>(64, 48); };
    setup.host_environment.make_injector = [] { return std::make_unique<NullInjector>(); };
    setup.host_environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
    setup.host_environment.clipboard = std::make_shared<NullClipboard>();
    setup.program_stop = program_stop_;
    setup.data_port = 0;  // a free port: the program's own may be held by another test
    setup.nat_probe = {};  // no NAT probe: its outside servers are not what these tests look at
    connection_.configure(std::move(setup));
    connection_.set_identity("555555555", "");
    // The data port opens as at the program's start (no node profile is saved: no node is asked).
    connection_.start_signal_and_data_port();
    port_ = ConnectionManagerAccess::data_port(connection_);
    if (port_ == 0) ADD_FAILURE() << "no data port";
  }
  ~HostDataPort() {
    connection_.disconnect_session();
    program_stop_->store(true);  // what the start began ends early
    connection_.stop_listeners();
    // The handshakes' threads may still write their log lines into the data folder: they end
    // before the folder goes.
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
  }
  uint16_t port() const { return port_; }
  // How long the last viewer waited for its answer (or its failure), in seconds.
  double last_seconds() const { return last_seconds_; }

  // Runs the host's passes until `condition` holds (generous limit).
  bool serve_until(const std::function<bool()>& condition) {
    return testing::eventually([&] {
      pass();
      return condition();
    });
  }

  // One real viewer with a fresh one-time password: true when it was answered (its handshake
  // passed, within its 3-s wait) and the host took it as a request. Prints the time it took.
  bool viewer_gets_in(const char* attack, int round) {
    connection_.disconnect_session();  // the last round's request goes
    connection_.regenerate_temp_codes();
    const std::string password = connection_.status().one_time_password;
    const uint64_t session_id = 9000 + static_cast<uint64_t>(round);
    const auto started = std::chrono::steady_clock::now();
    // The viewer's connection, once its handshake passed; it stays open until the host took it.
    std::string why_not;  // the viewer's error when it was not answered
    std::future<std::optional<Transport>> viewer = std::async(std::launch::async, [this, password, session_id, &why_not] {
      std::optional<Transport> answered;
      Result<Socket> socket = connect_tcp(*SocketAddress::from_ip("127.0.0.1", port()), 2000);
      if (!socket.ok()) {
        why_not = socket.error().text;
        return answered;
      }
      Result<Transport> transport = open_transport(std::move(socket).value(), RouteTag::kLocal, machine_clock());
      if (!transport.ok()) {
        why_not = transport.error().text;
        return answered;
      }
      RealClock clock;
      auto handshake = client_handshake(*transport, session_id, password, "真实访客", kAnswerWithinSeconds, clock);
      if (handshake.ok()) {
        answered = std::move(transport).value();
      } else {
        why_not = handshake.error().text;
        transport->close();
      }
      return answered;
    });
    serve_until([&] { return viewer.wait_for(0s) == std::future_status::ready; });
    std::optional<Transport> answered = viewer.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: viewer %d %s after %.3f s %s(load %s)\n", attack, round, answered ? "answered" : "NOT answered",
                seconds, why_not.empty() ? "" : ("(" + why_not + ") ").c_str(), load_average().c_str());
    last_seconds_ = seconds;
    if (!answered) return false;
    const bool taken = serve_until([&] {
      const std::optional<PendingRequest>& pending = connection_.status().pending_request;
      return pending && pending->device_name == "真实访客";
    });
    answered->close();
    return taken;
  }

 private:
  void pass() {
    if (program_pace_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_pass_ < std::chrono::milliseconds(kTickMinGapMs)) return;
      last_pass_ = now;
    }
    connection_.poll(repaint_, false);
  }

  testing::ScopedLocalAppData app_data_;
  StopFlag program_stop_ = make_stop_flag();
  ConnectionManager connection_{machine_clock()};
  uint16_t port_ = 0;
  UiState ui_;
  NullRepaintHandle repaint_;
  double last_seconds_ = 0;
  bool program_pace_ = false;
  std::chrono::steady_clock::time_point last_pass_{};
};

TEST(AttackDataPort, AWrongPasswordTrickleKeepsNoViewerOut) {
  HostDataPort host;
  const uint16_t port = host.port();
  // 100 complete Auth frames a second with wrong passwords, from 100 addresses (each locks
  // itself out after five), each followed by more bytes and left open. Where every program runs
  // kWaitScale times slower (the sanitizer build), so does the trickle: the host's handshakes,
  // not the attack, are what slowed down, and the attack stays as heavy against them.
  std::vector<Socket> held;
  std::atomic<int> sent{0};
  Attacker trickle([&] {
    Auth auth;
    auth.session_id = 1'000'000 + static_cast<uint64_t>(sent);
    auth.digest = derive_auth_digest("猜的密码", auth.session_id);
    auth.device_name = "trickle";
    Bytes frame = build_frame(MessageKind::kAuth, auth_to_bytes(auth));
    frame.insert(frame.end(), 64, 0x5A);
    Socket socket = dial_source(2, 1 + sent % 100, port);
    if (socket.valid()) {
      (void)::send(socket.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
      held.push_back(std::move(socket));
      if (held.size() > 200) held.erase(held.begin());
    }
    ++sent;
    std::this_thread::sleep_for(10ms * testing::kWaitScale);  // the trickle's pace
  });
  // A viewer after one, three and five seconds of the trickle: while addresses still have tries
  // left and once they are locked out.
  for (int round = 1; round <= kViewerRounds; ++round) {
    ASSERT_TRUE(host.serve_until([&] { return sent.load() >= 100 * (2 * round - 1); }));
    EXPECT_TRUE(host.viewer_gets_in("wrong-password trickle", round)) << round;
  }
  std::printf("wrong-password trickle: %d Auth frames sent\n", sent.load());
}

// A complete Auth frame with a wrong password from a fresh address for every frame (127.x.y.z
// outside the viewer's network, a new /24 every 250 frames), 100 and then 300 a second. The real
// viewer with the right password, dialling after every further second of the trickle, must have
// its handshake accepted within 3 s, ten times of ten. The host's steps run at the program's
// poll pace.
TEST(AttackDataPort, AWrongPasswordTrickleFromFreshAddressesKeepsNoViewerOut) {
  constexpr int kTries = 10;
  for (int rate : {100, 300}) {
    const std::string attack = "fresh-address trickle " + std::to_string(rate) + "/s";
    HostDataPort host(true);
    const uint16_t port = host.port();
    std::atomic<int> sent{0};
    std::vector<Socket> held;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate) * testing::kWaitScale);
    const auto started = std::chrono::steady_clock::now();
    Attacker trickle([&] {
      const int n = sent.load();
      Auth auth;
      auth.session_id = 2'000'000 + static_cast<uint64_t>(n);
      auth.digest = derive_auth_digest("猜的密码", auth.session_id);
      auth.device_name = "trickle";
      const Bytes frame = build_frame(MessageKind::kAuth, auth_to_bytes(auth));
      const std::string source = "127." + std::to_string(1 + n / 62'500) + "." + std::to_string(n / 250 % 250) + "." +
                                 std::to_string(1 + n % 250);
      Socket socket = dial_from(source, "127.0.0.1", port);
      if (socket.valid()) {
        (void)::send(socket.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
        held.push_back(std::move(socket));
        if (held.size() > 200) held.erase(held.begin());
      }
      ++sent;
      std::this_thread::sleep_until(started + period * (n + 1));  // the trickle's pace
    });
    int answered = 0;
    for (int round = 1; round <= kTries; ++round) {
      const int wanted = sent.load() + rate;  // one more second of the trickle
      ASSERT_TRUE(host.serve_until([&] { return sent.load() >= wanted; }));
      const bool in = host.viewer_gets_in(attack.c_str(), round);
      if (in && host.last_seconds() <= static_cast<double>(kAnswerWithinSeconds)) ++answered;
    }
    std::printf("%s: the viewer got in %d of %d times; %d Auth frames sent\n", attack.c_str(), answered, kTries,
                sent.load());
    EXPECT_EQ(answered, kTries) << attack;
  }
}

TEST(AttackDataPort, IdleAndStalledConnectionsFromManyAddressesKeepNoViewerOut) {
  struct Case {
    const char* attack;
    int addresses;
    bool header;  // sends a whole Auth header and never the body
  };
  const Case cases[] = {{"idle connections from 500 addresses", 500, false},
                        {"stalled Auth headers from 200 addresses", 200, true}};
  for (const Case& c : cases) {
    HostDataPort host;
    const uint16_t port = host.port();
    std::vector<Socket> slots(static_cast<size_t>(c.addresses));
    Bytes header(kFrameHeaderSize);
    put_u32_be(header.data(), 40);
    header[4] = static_cast<uint8_t>(MessageKind::kAuth);
    std::atomic<size_t> dialled{0};
    // Every address keeps one connection open, dialling again as soon as the host closes it.
    Attacker flood([&] {
      for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].valid() && !closed_by_peer(slots[i])) continue;
        slots[i] = dial_source(3 + static_cast<int>(i / 250), 1 + static_cast<int>(i % 250), port);
        if (slots[i].valid() && c.header) (void)::send(slots[i].fd(), header.data(), header.size(), MSG_NOSIGNAL);
        ++dialled;
      }
      std::this_thread::sleep_for(5ms);  // the flood's pace between sweeps
    });
    for (int round = 1; round <= kViewerRounds; ++round) {
      // Each viewer comes once every address has dialled again at least twice more.
      const size_t wanted = dialled.load() + 2 * static_cast<size_t>(c.addresses);
      ASSERT_TRUE(host.serve_until([&] { return dialled.load() >= wanted; }));
      EXPECT_TRUE(host.viewer_gets_in(c.attack, round)) << round;
    }
    std::printf("%s: %zu connections dialled\n", c.attack, dialled.load());
  }
}

}  // namespace
}  // namespace jx::attack::attack_port_test
