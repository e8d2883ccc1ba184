#include "connect/data_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "connect/data_port.h"
#include "connect/password_throttle.h"
#include "net/socket.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/connect_fixture.h"

namespace jx::data_listener_test {
namespace {

using namespace std::chrono_literals;

Bytes frame_header(uint32_t length, uint8_t kind) {
  Bytes header(5);
  put_u32_be(header.data(), length);
  header[4] = kind;
  return header;
}

// A whole Auth frame: its header (length 40) and a 39-byte body.
Bytes auth_frame() {
  Bytes frame = frame_header(40, 20);
  frame.resize(frame.size() + 39, 0x5A);
  return frame;
}

// A connection to 127.0.0.1:`port` from the loopback address `source`; invalid on failure.
Socket dial_from(const char* source, uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return Socket();
  }
  return socket;
}

Socket dial(std::string_view ip, uint16_t port) {
  auto socket = connect_tcp(*SocketAddress::from_ip(ip, port), 2000);
  EXPECT_TRUE(socket.ok()) << (socket.ok() ? "" : socket.error().text);
  return socket.ok() ? std::move(socket).value() : Socket();
}

// True when the listener closed the connection within `wait_ms` (a read sees the end).
bool closed_by_listener(const Socket& socket, int wait_ms) {
  pollfd p{socket.fd(), POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char byte;
  return ::recv(socket.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// A listener on port 0 whose IPv4 side got the same port as its IPv6 side. With many tests
// churning through ephemeral ports, the IPv4 bind of the port picked for IPv6 can lose to another
// socket; the listener then serves IPv6 only, which is right for it but useless to a test that
// dials both families.
Result<DataListener> start_listener_on_both_families() {
  for (int attempt = 0;; ++attempt) {
    auto listener = start_data_listener(0, machine_clock());
    if (!listener.ok() || attempt == 9) return listener;
    bool both = true;
    for (std::string_view ip : {"127.0.0.1", "::1"}) {
      both = both && connect_tcp(*SocketAddress::from_ip(ip, listener->port), 2000).ok();
    }
    if (both) return listener;
    listener->stop->store(true);
  }
}

std::optional<Socket> take_socket(DataListener& listener, int wait_ms = 2000) {
  auto received = listener.sockets.recv_for(std::chrono::milliseconds(wait_ms));
  if (!received.ok()) return std::nullopt;
  return std::move(*received.value);
}

// True once the listener finished a whole pass over everything that reached it before this call:
// two stray connections in turn (the second dialled after the first was closed) must be closed.
bool listener_passed(uint16_t port) {
  for (int round = 0; round < 2; ++round) {
    Socket stray = dial_from("127.0.0.99", port);
    if (!stray.valid() || !send_all(stray.fd(), frame_header(40, 6)) || !closed_by_listener(stray, 5000)) return false;
  }
  return true;
}

TEST(AuthHeader, AcceptsOnlyAuthKindWithinLengthBounds) {
  struct Case {
    uint32_t length;
    uint8_t kind;
    bool passes;
  };
  const Case cases[] = {
      {2, 20, true},         {16'777'216, 20, true}, {1, 20, false},   {0, 20, false},
      {16'777'217, 20, false}, {100, 6, false},      {100, 21, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_auth_frame_header(frame_header(c.length, c.kind)), c.passes) << c.length << " kind " << +c.kind;
  }
  EXPECT_FALSE(is_auth_frame_header(Bytes{0, 0, 0, 2}));
}

TEST(DataListener, HandsOverAuthConnectionsOnBothFamiliesAndClosesOthers) {
  auto listener = start_listener_on_both_families();
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  ASSERT_NE(listener->port, 0);

  for (std::string_view ip : {"127.0.0.1", "::1"}) {
    Socket viewer = dial(ip, listener->port);
    // Two bytes first: the listener waits for the whole header before deciding.
    Bytes header = frame_header(40, 20);
    ASSERT_TRUE(send_all(viewer.fd(), ByteView(header).first(2)));
    EXPECT_FALSE(take_socket(*listener, 150).has_value());
    ASSERT_TRUE(send_all(viewer.fd(), ByteView(header).subspan(2)));
    // The header alone is not enough: the body has to follow.
    EXPECT_FALSE(take_socket(*listener, 150).has_value());
    ASSERT_TRUE(send_all(viewer.fd(), Bytes(39, 0x5A)));
    auto accepted = take_socket(*listener);
    ASSERT_TRUE(accepted.has_value()) << ip;
    // The header is still unread and the socket blocks again for the transport.
    uint8_t peeked[5];
    ASSERT_EQ(::recv(accepted->fd(), peeked, 5, 0), 5);
    EXPECT_EQ(Bytes(peeked, peeked + 5), header);
  }

  Socket stray = dial("127.0.0.1", listener->port);
  ASSERT_TRUE(send_all(stray.fd(), frame_header(40, 6)));
  EXPECT_TRUE(closed_by_listener(stray, 2000));
  Socket quitter = dial("::1", listener->port);
  ::shutdown(quitter.fd(), SHUT_WR);
  EXPECT_TRUE(closed_by_listener(quitter, 2000));
  EXPECT_FALSE(take_socket(*listener, 100).has_value());
  listener->stop->store(true);
}

// The poll is asked for as each socket is handed over, never before the socket can be taken.
TEST(DataListener, AsksForAPollOnceEachSocketCanBeTaken) {
  std::atomic<int> asked = 0;
  auto listener = start_data_listener(0, machine_clock(), [&] { ++asked; });
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  for (int viewer_number = 1; viewer_number <= 2; ++viewer_number) {
    Socket viewer = dial("127.0.0.1", listener->port);
    ASSERT_TRUE(send_all(viewer.fd(), auth_frame()));
    ASSERT_TRUE(testing::eventually([&] { return asked.load() == viewer_number; }));
    EXPECT_TRUE(listener->sockets.try_recv().ok()) << "asked for a poll before the socket was there";
  }
  listener->stop->store(true);
}

TEST(DataListener, SilentConnectionIsClosedAfterFifteenWholeSeconds) {
  testing::LastingFakeClock clock(1'000);
  {
    auto listener = start_data_listener(0, *clock);
    ASSERT_TRUE(listener.ok());
    Socket silent = dial("127.0.0.1", listener->port);
    // Stray connections dialled after it are taken after it: once they are closed, the silent
    // one was accepted and stamped before the clock moves.
    ASSERT_TRUE(listener_passed(listener->port));
    clock->advance_ms(14'999);
    EXPECT_FALSE(closed_by_listener(silent, 150));
    clock->advance_ms(1);
    EXPECT_TRUE(closed_by_listener(silent, 2000));
    listener->stop->store(true);
    std::this_thread::sleep_for(50ms);
  }
}

// A full channel leaves the newest socket waiting in the listener, not closed: it is handed over
// as soon as the poll took one.
TEST(DataListener, FullChannelLeavesTheNewestSocketWaiting) {
  auto listener = start_data_listener(0, machine_clock());
  ASSERT_TRUE(listener.ok());
  std::vector<Socket> viewers;
  for (size_t i = 0; i <= kAcceptedSocketQueue; ++i) {
    viewers.push_back(dial("127.0.0.1", listener->port));
    ASSERT_TRUE(send_all(viewers.back().fd(), auth_frame()));
  }
  ASSERT_TRUE(testing::eventually([&] { return listener->sockets.queued() == kAcceptedSocketQueue; }));
  ASSERT_TRUE(listener_passed(listener->port));
  for (const Socket& viewer : viewers) EXPECT_FALSE(closed_by_listener(viewer, 0));
  EXPECT_EQ(listener->sockets.queued(), kAcceptedSocketQueue);
  // Every viewer comes out, the last one once there is room for it.
  for (size_t i = 0; i <= kAcceptedSocketQueue; ++i) EXPECT_TRUE(take_socket(*listener).has_value()) << i;
  listener->stop->store(true);
}

// A source slowed for failed handshakes waits in the listener until its delay passed, while a
// clean source is handed over at once; handshakes start at most kGlobalStartsPerSecond a second.
TEST(DataListener, HoldsSlowedSourcesAndKeepsTheGlobalBudget) {
  testing::LastingFakeClock clock(100'000);
  auto listener = start_data_listener(0, *clock);
  ASSERT_TRUE(listener.ok());
  for (size_t i = 0; i < kSourceFailuresBeforeSlowdown; ++i) {
    listener->failures->record_failure("127.0.0.1", clock->monotonic_ms());
  }
  Socket slowed = dial_from("127.0.0.1", listener->port);
  ASSERT_TRUE(send_all(slowed.fd(), auth_frame()));
  Socket clean = dial_from("127.0.0.3", listener->port);
  ASSERT_TRUE(send_all(clean.fd(), auth_frame()));
  std::optional<Socket> first = take_socket(*listener);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(peer_address_text(first->fd()).rfind("127.0.0.3:", 0), 0u) << peer_address_text(first->fd());
  ASSERT_TRUE(listener_passed(listener->port));
  EXPECT_EQ(listener->sockets.queued(), 0u);
  EXPECT_FALSE(closed_by_listener(slowed, 0));
  clock->advance_ms(kSourceSlowdownMs);
  std::optional<Socket> second = take_socket(*listener);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(peer_address_text(second->fd()).rfind("127.0.0.1:", 0), 0u) << peer_address_text(second->fd());

  // The budget: the second of delay filled it again and one start is spent since; the rest of
  // a second's worth may go at once, then one more only once its share of a second has passed.
  std::vector<Socket> viewers;
  for (int64_t i = 0; i < kGlobalStartsPerSecond; ++i) {
    viewers.push_back(dial_from(("127.0.1." + std::to_string(i + 1)).c_str(), listener->port));
    ASSERT_TRUE(send_all(viewers.back().fd(), auth_frame()));
  }
  for (int64_t i = 0; i < kGlobalStartsPerSecond - 1; ++i) EXPECT_TRUE(take_socket(*listener).has_value()) << i;
  ASSERT_TRUE(listener_passed(listener->port));
  EXPECT_EQ(listener->sockets.queued(), 0u);
  clock->advance_ms(1000 / kGlobalStartsPerSecond);
  EXPECT_TRUE(take_socket(*listener).has_value());
  listener->stop->store(true);
}

// Attacks from 127.0.0.2 while a real viewer dials from 127.0.0.1: a flood of connections that
// send three header bytes and reconnect when closed, and a stream of connections that send a
// valid Auth header and never the body. The viewer is handed over within 3 s either way, and no
// stalled connection ever is.
TEST(DataListener, FloodsFromOneAddressNeverKeepOutAViewerFromAnother) {
  enum class Attack { kPartialHeaders, kStalledBodies };
  for (Attack attack : {Attack::kPartialHeaders, Attack::kStalledBodies}) {
    auto listener = start_listener_on_both_families();
    ASSERT_TRUE(listener.ok());
    const uint16_t port = listener->port;
    std::atomic<bool> stop{false};
    std::atomic<size_t> dialled{0};
    std::thread attacker([&] {
      std::vector<Socket> held;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(held, [](const Socket& s) { return closed_by_listener(s, 0); });
        const size_t want = attack == Attack::kPartialHeaders ? 70 : held.size() + 1;
        while (held.size() < want) {
          Socket socket = dial_from("127.0.0.2", port);
          if (!socket.valid()) break;
          const Bytes header = frame_header(40, 20);
          (void)send_all(socket.fd(), attack == Attack::kPartialHeaders ? ByteView(header).first(3) : ByteView(header));
          held.push_back(std::move(socket));
          ++dialled;
        }
        std::this_thread::sleep_for(attack == Attack::kPartialHeaders ? 5ms : 250ms);
      }
    });
    // The flood is under way: the attacker holds a full source's worth of connections.
    EXPECT_TRUE(testing::eventually([&] { return dialled.load() >= 8; }));

    for (int viewer_round = 0; viewer_round < 3; ++viewer_round) {
      Socket viewer = dial("127.0.0.1", port);
      // No ASSERT here: the attacker thread must be stopped and joined whatever happens.
      if (!viewer.valid() || !send_all(viewer.fd(), auth_frame())) {
        ADD_FAILURE() << "viewer " << viewer_round << " could not connect and send its Auth";
        continue;
      }
      std::optional<Socket> handed;
      // Only the viewer's connection may come out; anything else is a stalled attacker.
      while ((handed = take_socket(*listener, 3000))) {
        if (peer_address_text(handed->fd()).rfind("127.0.0.1:", 0) == 0) break;
        ADD_FAILURE() << "handed over " << peer_address_text(handed->fd());
      }
      EXPECT_TRUE(handed.has_value()) << "viewer " << viewer_round << " was kept out";
    }
    stop = true;
    attacker.join();
    listener->stop->store(true);
  }
}

TEST(DataListener, StopFlagOrDroppedReceiverReleasesThePort) {
  for (bool set_stop : {true, false}) {
    uint16_t port = 0;
    {
      auto listener = start_data_listener(0, machine_clock());
      ASSERT_TRUE(listener.ok());
      port = listener->port;
      if (set_stop) listener->stop->store(true);
    }
    // The listener's thread sees the flag or the dropped receiver at its next turn and closes
    // the port; the port refuses connections from then on.
    EXPECT_TRUE(testing::eventually([&] { return !connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), 500).ok(); }))
        << set_stop;
    auto again = start_data_listener(port, machine_clock());
    ASSERT_TRUE(again.ok()) << set_stop;
    again->stop->store(true);
  }
}

// A port held on either family by someone else (another local user squatting 0.0.0.0 alone) is
// not half opened: it fails as a whole, so no viewer's frame goes to the squatter while the port
// counts as ready.
TEST(DataListener, APortTakenOnEitherFamilyFailsAsAWhole) {
  struct Case {
    bool hold_v6;
    bool hold_v4;
  };
  const Case cases[] = {{true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.hold_v6 ? "[::] " : "") + (c.hold_v4 ? "0.0.0.0" : "");
    std::optional<TcpListener> v6_holder;
    std::optional<TcpListener> v4_holder;
    uint16_t port = 0;
    // A port free on both families, then held on the chosen ones.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      auto probe = TcpListener::bind(*SocketAddress::from_ip("::", 0));
      ASSERT_TRUE(probe.ok());
      const uint16_t candidate = probe->local_address().port();
      auto v4 = TcpListener::bind(*SocketAddress::from_ip("0.0.0.0", candidate));
      if (!v4.ok()) continue;
      if (c.hold_v6) v6_holder = std::move(probe).value();
      if (c.hold_v4) v4_holder = std::move(v4).value();
      port = candidate;
    }
    ASSERT_NE(port, 0) << name;
    auto listener = start_data_listener(port, machine_clock());
    ASSERT_FALSE(listener.ok()) << name;
    const std::string p = std::to_string(port);
    const std::string& text = listener.error().text;
    EXPECT_EQ(text.rfind("数据端口 " + p + " 绑定失败：", 0), 0u) << text;
    if (c.hold_v6 && c.hold_v4) {
      EXPECT_NE(text.find("（[::]:" + p + " 绑定失败："), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("）")) << text;
    } else {
      const std::string family = c.hold_v6 ? "[::]:" : "0.0.0.0:";
      EXPECT_NE(text.find("绑定失败：" + family + p + " 绑定失败："), std::string::npos) << text;
    }
    // Nothing was left bound: once the holders are gone the port opens on both families.
    v6_holder.reset();
    v4_holder.reset();
    auto again = start_data_listener(port, machine_clock());
    ASSERT_TRUE(again.ok()) << name << again.error().text;
    for (std::string_view ip : {"127.0.0.1", "::1"}) {
      Socket viewer = dial(ip, port);
      ASSERT_TRUE(send_all(viewer.fd(), auth_frame()));
      EXPECT_TRUE(take_socket(*again).has_value()) << name << ip;
    }
    again->stop->store(true);
  }
}

TEST(DataPort, FallsBackToAnyFreePortWhenTheDefaultIsTaken) {
  testing::ConnectFixture f(machine_clock());
  // Hold 21118 on both families unless another test of this namespace already does.
  auto v6 = TcpListener::bind(*SocketAddress::from_ip("::", kDefaultDataPort));
  auto v4 = TcpListener::bind(*SocketAddress::from_ip("0.0.0.0", kDefaultDataPort));

  ConnectionSetup setup;
  setup.nat_settings.stun_servers = {};  // the built-in servers need DNS
  f.connection.configure(std::move(setup));
  NetTask& net = f.net;
  open_data_port_and_probe_nat(net);
  ASSERT_TRUE(net.lan.data_listener.has_value());
  EXPECT_NE(net.lan.data_port, kDefaultDataPort);
  EXPECT_EQ(net.lan.data_listener->port, net.lan.data_port);
  const std::string log = f.start_log();
  EXPECT_NE(log.find("数据端口 21118 绑定失败："), std::string::npos) << log;
  EXPECT_NE(log.find("，改用随机端口\n"), std::string::npos) << log;
  EXPECT_NE(log.find("数据端口 " + std::to_string(net.lan.data_port) + " 已就绪\n"), std::string::npos) << log;

  // A second call keeps the open port.
  const uint16_t first = net.lan.data_port;
  open_data_port_and_probe_nat(net);
  EXPECT_EQ(net.lan.data_port, first);
  net.lan.data_listener->stop->store(true);
}

// Another user squats 0.0.0.0:21118 alone: the port is not reported ready with only its IPv6
// side; another free port is opened on both families and IPv4 viewers reach it.
TEST(DataPort, ASquattedIpv4SideMovesBothFamiliesToAnotherPort) {
  testing::ConnectFixture f(machine_clock());
  // The squatter (unless another test of this namespace holds the port already).
  auto squatter = TcpListener::bind(*SocketAddress::from_ip("0.0.0.0", kDefaultDataPort));

  ConnectionSetup setup;
  setup.nat_settings.stun_servers = {};  // the built-in servers need DNS
  f.connection.configure(std::move(setup));
  NetTask& net = f.net;
  open_data_port_and_probe_nat(net);
  ASSERT_TRUE(net.lan.data_listener.has_value());
  EXPECT_NE(net.lan.data_port, kDefaultDataPort);
  const std::string log = f.start_log();
  EXPECT_EQ(log.find("数据端口 21118 已就绪"), std::string::npos) << log;
  EXPECT_NE(log.find("数据端口 " + std::to_string(net.lan.data_port) + " 已就绪\n"), std::string::npos) << log;
  for (std::string_view ip : {"127.0.0.1", "::1"}) {
    Socket viewer = dial(ip, net.lan.data_port);
    ASSERT_TRUE(send_all(viewer.fd(), auth_frame()));
    EXPECT_TRUE(take_socket(*net.lan.data_listener).has_value()) << ip;
  }
  net.lan.data_listener->stop->store(true);
}

}  // namespace
}  // namespace jx::data_listener_test
