// The viewer's port forwards: request checks, tunnel-id bases, the listener's ids and limit,
// closing (towards the peer and of the port), the published list and routing from the host.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/socket.h"
#include "session/port_forward.h"
#include "support/fake_clock.h"
#include "support/other_user.h"
#include "tunnel_test_support.h"

namespace jx::port_forward_test {
namespace {

using testing::next_tunnel_message;
using testing::eventually;

// On failure the test is marked as failed and gets an empty Socket, because ASSERT can't be used
// in a function that returns a value.
Socket connect_local(uint16_t port) {
  Result<Socket> socket = connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), 1000);
  EXPECT_TRUE(socket.ok());
  return socket.ok() ? std::move(socket).value() : Socket();
}

// True when the peer closed the connection within `timeout_ms`.
bool sees_end(const Socket& socket, int timeout_ms = 2000) {
  set_receive_timeout(socket.fd(), timeout_ms);
  char byte;
  // 0 means an orderly end. A timeout or a reset gives -1 and waiting data gives 1, and both count
  // as no end seen.
  return ::recv(socket.fd(), &byte, 1, 0) == 0;
}

TEST(ForwardRequest, TargetAndLocalPortTexts) {
  struct Case {
    std::string target;
    std::string local;
    std::string error;  // empty: accepted
    uint16_t port = 0;
    uint16_t local_port = 0;
  };
  // The port is whatever follows the last colon, so "::1:22" gives host "::1" and port 22. Spaces
  // around the parts and a leading plus are accepted, and an empty local port gives 0. Rows with
  // an error leave the ports at 0, which are not compared.
  const Case cases[] = {
      {"10.0.0.5:3306", "", "", 3306, 0},
      {"  10.0.0.5 : +3306 ", " 8080 ", "", 3306, 8080},
      {"[::1]:22", "", "主机请写 IP 地址，不支持域名"},  // the host part keeps its brackets
      {"::1:22", "", "", 22, 0},
      {"db.local:3306", "", "主机请写 IP 地址，不支持域名"},
      {"10.0.0.5:0", "", "端口要写 1–65535 之间的数字"},
      {"10.0.0.5:70000", "", "端口要写 1–65535 之间的数字"},
      {"10.0.0.5:-1", "", "端口要写 1–65535 之间的数字"},
      {"10.0.0.5", "", "格式是 主机:端口，例如 10.0.0.5:3306"},
      {":3306", "", "主机不能为空"},
      {"10.0.0.5:3306", "abc", "本地端口要写数字，留空则自动分配"},
      {"10.0.0.5:3306", "65536", "本地端口要写数字，留空则自动分配"},
  };
  for (const Case& c : cases) {
    Result<ForwardRequest> request = parse_forward_request(c.target, c.local);
    if (c.error.empty()) {
      ASSERT_TRUE(request.ok()) << c.target << " " << request.error().text;
      EXPECT_EQ(request->port, c.port) << c.target;
      EXPECT_EQ(request->local_port, c.local_port) << c.target;
    } else {
      ASSERT_FALSE(request.ok()) << c.target;
      EXPECT_EQ(request.error().text, c.error) << c.target;
    }
  }
}

// Each call fails at a different step: no sender means no session, no rights value means that they
// aren't known yet, and a terminal right does not stand in for port_forward. The list stays empty
// throughout.
TEST(ForwardRequest, RefusedWithoutSessionOrRight) {
  TunnelIdBases bases;
  std::vector<std::unique_ptr<PortForward>> forwards;
  TransportSender sender;
  HostPermissions no_forward;
  no_forward.terminal = true;
  EXPECT_EQ(add_port_forward(nullptr, HostPermissions{}, "10.0.0.5:1", "", bases, forwards).text,
            kForwardNeedsSession);
  EXPECT_EQ(add_port_forward(&sender, std::nullopt, "10.0.0.5:1", "", bases, forwards).text, kForwardRightsUnknown);
  EXPECT_EQ(add_port_forward(&sender, no_forward, "10.0.0.5:1", "", bases, forwards).text, kForwardNotGranted);
  EXPECT_TRUE(forwards.empty());
}

// A forward takes at most 16 ids, so steps of 32 keep neighbours apart: the first uses 1000 to
// 1015 and the second starts at 1032. The argument lists the bases in use now; the object itself
// remembers what it gave out before.
TEST(TunnelIdBases, StepBy32AndAreNeverReusedInASession) {
  TunnelIdBases bases;
  EXPECT_EQ(bases.next({}), 1000u);
  EXPECT_EQ(bases.next({1000}), 1032u);
  // The first forward was closed; the third still gets fresh ids.
  EXPECT_EQ(bases.next({1032}), 1064u);
  // A base already present is skipped.
  TunnelIdBases other;
  EXPECT_EQ(other.next({1000, 1032}), 1064u);
}

// The forwards use the viewer end and the test reads the host end in place of a host. `forwards_`
// is declared after the link, so the forwards are destroyed while the link still exists.
class ForwardTest : public ::testing::Test {
 protected:
  testing::LoopbackTransports link_ = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  TunnelIdBases bases_;
  std::vector<std::unique_ptr<PortForward>> forwards_;
  HostPermissions rights_ = [] {
    HostPermissions p;
    p.port_forward = true;
    return p;
  }();

  // The reference points at the object behind the unique_ptr, so it survives growth of the vector
  // but not the closing of that forward.
  PortForward& add(std::string_view target, std::string_view local = "") {
    ForwardStatus status = add_port_forward(&link_.viewer.sender(), rights_, target, local, bases_, forwards_);
    EXPECT_TRUE(status.ok) << status.text;
    // With an empty `local` the port is picked at bind time, so the expected text is built from
    // what the forward reports.
    EXPECT_EQ(status.text, "本机 127.0.0.1:" + std::to_string(forwards_.back()->local_port) + " 已打通");
    return *forwards_.back();
  }
};

TEST_F(ForwardTest, IdsFollowTheBaseAndTheSeventeenthConnectionIsRefusedSilently) {
  // Nothing has to listen on the target port: the test never dials it and just checks that it
  // appears in the Open.
  PortForward& forward = add("127.0.0.1:9");
  EXPECT_EQ(forward.tunnel_id_base, 1000u);
  EXPECT_NE(forward.local_port, 0);
  for (uint32_t n = 0; n < 16; ++n) {
    Socket client = connect_local(forward.local_port);
    std::optional<TunnelMsg> open = next_tunnel_message(link_.host);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->value, (TunnelMsg::Value{TunnelMsg::Open{1000 + n, "127.0.0.1", 9}}));
    client = Socket();  // a client that closes at once still gives Open, then Close
    // Waiting for the Close before the next connect keeps the messages in strict pairs, so each id
    // can be checked in turn: 1000 for the first client, 1015 for the sixteenth.
    std::optional<TunnelMsg> close = next_tunnel_message(link_.host);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->value, (TunnelMsg::Value{TunnelMsg::Close{1000 + n, "本机连接已关闭"}}));
  }
  // Every earlier connection has ended; the seventeenth is still closed without a message.
  Socket seventeenth = connect_local(forward.local_port);
  EXPECT_TRUE(sees_end(seventeenth));
  EXPECT_FALSE(next_tunnel_message(link_.host, 300).has_value());
  // The refused connection is counted too, although it got no id and no message.
  EXPECT_EQ(forward.accepted_count->load(), 17u);
}

TEST_F(ForwardTest, AnotherUsersConnectionIsClosedAndReachesNothing) {
  PortForward& forward = add("127.0.0.1:9");
  const testing::OtherUserConnect seen = testing::connect_as_other_user(forward.local_port);
  // Connecting as a different user takes root, so without it the test is skipped instead of
  // failed.
  if (seen == testing::OtherUserConnect::kNotRoot) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(seen, testing::OtherUserConnect::kClosedByServer);
  EXPECT_FALSE(next_tunnel_message(link_.host, 300).has_value());
  // A refused user doesn't use up one of the 16 places or an id, which is why the client below
  // still gets 1000.
  EXPECT_EQ(forward.accepted_count->load(), 0u);
  // This user's own program still gets the forward's first id.
  Socket client = connect_local(forward.local_port);
  std::optional<TunnelMsg> open = next_tunnel_message(link_.host);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->value, (TunnelMsg::Value{TunnelMsg::Open{1000, "127.0.0.1", 9}}));
}

TEST_F(ForwardTest, ClosingTellsThePeerEndsClientsAndFreesThePort) {
  PortForward& first = add("127.0.0.1:9");
  PortForward& second = add("127.0.0.1:10");
  EXPECT_EQ(second.tunnel_id_base, 1032u);
  Socket a = connect_local(first.local_port);
  Socket b = connect_local(first.local_port);
  // Both Opens are taken off the queue here, so that the reads after closing find the Close
  // messages.
  ASSERT_TRUE(next_tunnel_message(link_.host).has_value());
  ASSERT_TRUE(next_tunnel_message(link_.host).has_value());
  // Having seen the Opens doesn't prove that both connections are in the list yet, so the count is
  // polled before it is published.
  ASSERT_TRUE(eventually([&] { return first.connections->size() == 2; }));
  std::vector<ForwardRow> rows = publish_forward_list(forwards_);
  ASSERT_EQ(rows.size(), 2u);
  // Two live connections, ids from 1000. The second forward has no client and shows 0.
  EXPECT_EQ(rows[0], (ForwardRow{"127.0.0.1:9", 2, 1000, first.local_port}));
  EXPECT_EQ(rows[1], (ForwardRow{"127.0.0.1:10", 0, 1032, second.local_port}));

  // Copied now, because closing removes the forward and `first` must not be used afterwards.
  const uint16_t port = first.local_port;
  close_port_forward(forwards_, 1000, &link_.viewer.sender(), machine_clock());
  std::vector<TunnelMsg::Value> sent;
  for (int i = 0; i < 2; ++i) {
    std::optional<TunnelMsg> m = next_tunnel_message(link_.host, 30'000);
    // Stopping at the first miss leaves a shorter list, and the comparison below then shows which
    // Close is absent.
    if (!m) break;
    sent.push_back(m->value);
  }
  EXPECT_EQ(sent, (std::vector<TunnelMsg::Value>{TunnelMsg::Close{1000, "主控端已关闭"},
                                                 TunnelMsg::Close{1001, "主控端已关闭"}}));
  EXPECT_TRUE(sees_end(a));
  EXPECT_TRUE(sees_end(b));
  // The listening port is released: it can be bound again.
  EXPECT_TRUE(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", port)).ok());
  EXPECT_EQ(publish_forward_list(forwards_).size(), 1u);
}

TEST_F(ForwardTest, BindFailureNamesTheRequestedPort) {
  // Port 0 lets the system choose a free port. `taken` stays alive to the end of the test, which
  // keeps that port occupied for the attempt below.
  auto taken = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  ASSERT_TRUE(taken.ok());
  const std::string port = std::to_string(taken->local_address().port());
  ForwardStatus status = add_port_forward(&link_.viewer.sender(), rights_, "127.0.0.1:9", port, bases_, forwards_);
  EXPECT_FALSE(status.ok);
  // rfind with position 0 tests for a prefix; what follows it is not fixed here.
  EXPECT_EQ(status.text.rfind("本机端口 " + port + " 绑定失败：", 0), 0u) << status.text;
  EXPECT_TRUE(forwards_.empty());
}

TEST_F(ForwardTest, HostMessagesReachTheirConnection) {
  PortForward& forward = add("127.0.0.1:9");
  Socket client = connect_local(forward.local_port);
  ASSERT_TRUE(next_tunnel_message(link_.host).has_value());
  // Routing looks the id up among the live connections, so the connection has to be listed before
  // the messages below are sent to it.
  ASSERT_TRUE(eventually([&] { return forward.connections->size() == 1; }));
  // Ids that no forward owns are dropped.
  route_tunnel_message(TunnelMsg{TunnelMsg::Data{999, {1}}}, forwards_);
  route_tunnel_message(TunnelMsg{TunnelMsg::Close{2000, ""}}, forwards_);
  route_tunnel_message(TunnelMsg{TunnelMsg::Data{1000, {'o', 'k'}}}, forwards_);
  route_tunnel_message(TunnelMsg{TunnelMsg::Close{1000, "上游已关闭"}}, forwards_);
  // What came before the Close is written before the connection ends.
  set_receive_timeout(client.fd(), 2000);
  char got[8];
  // MSG_WAITALL goes on reading until 8 bytes, the end or the timeout, so "ok" arriving in two
  // pieces still gives 2, and a stray byte from the dropped id 999 would make it 3.
  ASSERT_EQ(::recv(client.fd(), got, sizeof got, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(got, 2), "ok");
  EXPECT_EQ(forward.connections->size(), 0u);
  // The host asked for that end: no Close goes back.
  EXPECT_FALSE(next_tunnel_message(link_.host, 300).has_value());
}

TEST_F(ForwardTest, AFailedOpenOnTheHostEndsTheLocalClient) {
  PortForward& forward = add("127.0.0.1:9");
  Socket client = connect_local(forward.local_port);
  ASSERT_TRUE(next_tunnel_message(link_.host).has_value());
  ASSERT_TRUE(eventually([&] { return forward.connections->size() == 1; }));
  // A successful Opened leaves the connection in place; the same message with false ends it, even
  // after an earlier success.
  route_tunnel_message(TunnelMsg{TunnelMsg::Opened{1000, true, ""}}, forwards_);
  EXPECT_EQ(forward.connections->size(), 1u);
  route_tunnel_message(TunnelMsg{TunnelMsg::Opened{1000, false, "端口为 0"}}, forwards_);
  EXPECT_TRUE(sees_end(client));
  EXPECT_EQ(forward.connections->size(), 0u);
}

}  // namespace
}  // namespace jx::port_forward_test
