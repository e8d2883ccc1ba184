// Relay pairing against the jx_test_peer relay on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "crypto/seal.h"
#include "net/relay_pairing.h"
#include "net/send.h"
#include "net_test_util.h"
#include "support/fake_clock.h"

namespace jx::relay_pairing_test {
namespace {

using namespace std::chrono_literals;
using testing::next_message;
using testing::TestPeer;

std::string relay_address(TestPeer& relay) { return "127.0.0.1:" + std::to_string(relay.port()); }

TEST(RelayPairingTest, BothSidesArePairedThroughWaitingRepliesAndThenSpliced) {
  TestPeer relay({"--permissive", "--waiting", "3"}, JX_TEST_RELAY_PATH);
  const std::string address = relay_address(relay);
  const auto start = std::chrono::steady_clock::now();
  auto host = std::async(std::launch::async, [&] { return pair_via_relay(address, 42, "令牌", false, 5, machine_clock()); });
  auto viewer = pair_via_relay(address, 42, "令牌", true, 5, machine_clock());
  auto host_side = host.get();
  ASSERT_TRUE(viewer.ok()) << viewer.error().text;
  ASSERT_TRUE(host_side.ok()) << host_side.error().text;
  // Three "waiting" replies each, 50 ms apart at the client.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(viewer->route_tag(), RouteTag::kRelay);
  EXPECT_EQ(host_side->route_tag(), RouteTag::kRelay);

  // From here the relay is a transparent byte stream: a sealed session works end to end.
  Key32 key{};
  key[0] = 9;
  install_session_cipher(viewer->cipher_slot(), key, kRoleViewer);
  install_session_cipher(host_side->cipher_slot(), key, kRoleHost);
  ASSERT_TRUE(send_message(viewer->sender(), ClipboardMsg{"经中继"}).ok());
  auto got = next_message(*host_side);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Frame{MessageKind::kClipboard, clipboard_msg_to_bytes({"经中继"})}));
  ASSERT_TRUE(send_message(host_side->sender(), WireMessage::Bye{}).ok());
  got = next_message(*viewer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, MessageKind::kBye);
}

TEST(RelayPairingTest, FailuresGiveTheirTexts) {
  struct Case {
    std::vector<std::string> relay_args;
    std::string expected;
    ErrorKind kind = ErrorKind::kOther;
  };
  const Case cases[] = {
      {{"--refuse", "令牌无效"}, "中继拒绝：令牌无效"},
      {{"--close-after-auth"}, "中继连接中断", ErrorKind::kClosed},
      {{"--silent"}, "中继配对超时", ErrorKind::kTimedOut},
      // The relay holds this side and waits; the other side never comes.
      {{"--permissive"}, "对方未在时限内到达中继", ErrorKind::kNotFound},
      {{"--grant-key", "共享密钥"}, "中继拒绝：未登记的中继授权"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TestPeer relay(c.relay_args, JX_TEST_RELAY_PATH);
    const std::string address = relay_address(relay);
    const auto start = std::chrono::steady_clock::now();
    auto result = pair_via_relay(address, 7, "t", true, 1, machine_clock());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, c.expected);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_TRUE(relay.expect_line_with_prefix("auth 7 viewer").has_value());
    // A time-out never comes before its limit. The program's clock counts whole milliseconds, so
    // its limit may end up to one before this clock's. No upper bound: on a loaded machine it
    // would time the machine, and the texts above already tell an early failure from a run-out
    // limit.
    if (c.kind == ErrorKind::kTimedOut || c.kind == ErrorKind::kNotFound) {
      EXPECT_GE(took, 1s - 1ms);
    }
  }
}

TEST(RelayPairingTest, TheTestRelayEchoesAProbeFrame) {
  TestPeer relay({"--permissive"}, JX_TEST_RELAY_PATH);
  const uint16_t port = relay.port();
  Socket socket = connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), 5000).value();
  const Bytes probe = build_frame(MessageKind::kRelayProbe, relay_probe_to_bytes(0x0102030405060708));
  ASSERT_EQ(probe.size(), 13u);
  ASSERT_TRUE(send_all(socket.fd(), probe));
  auto echo = testing::read_raw_frame(socket.fd());
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(build_frame(echo->kind, echo->body), probe);
  EXPECT_TRUE(relay.expect_line_with_prefix("probe").has_value());
}

TEST(RelayPairingTest, AddressesAreResolvedAndTriedInOrder) {
  // A port nobody listens on: bind, note it, close.
  uint16_t closed_port;
  {
    auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
    ASSERT_TRUE(listener.ok());
    closed_port = listener->local_address().port();
  }
  auto refused = pair_via_relay("127.0.0.1:" + std::to_string(closed_port), 1, "t", true, 1, machine_clock());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "连接 127.0.0.1:" + std::to_string(closed_port) + " 失败：Connection refused");

  for (std::string_view bad : {"127.0.0.1", "[::1", "127.0.0.1:port", "127.0.0.1:70000"}) {
    auto result = pair_via_relay(bad, 1, "t", true, 1, machine_clock());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text.rfind("地址解析失败 " + std::string(bad) + "：", 0), 0u) << result.error().text;
  }

  // The first address refuses, the second accepts: the connection is made on the second.
  auto listener = TcpListener::bind(*SocketAddress::from_ip("::1", 0));
  ASSERT_TRUE(listener.ok());
  auto connected = connect_any({*SocketAddress::from_ip("127.0.0.1", closed_port), listener->local_address()},
                               "relay", 1000);
  ASSERT_TRUE(connected.ok()) << connected.error().text;
  EXPECT_EQ(peer_address_text(connected->fd()), "[::1]:" + std::to_string(listener->local_address().port()));
}

}  // namespace
}  // namespace jx::relay_pairing_test
