// The host's tunnels: target checks, the refusals sent back, data queued while connecting, the
// limit on open tunnels, the end of a session, and the self-test's upstream responder.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/thread.h"
#include "net/socket.h"
#include "session/tunnel_host.h"
#include "support/test_env.h"
#include "tunnel_test_support.h"

namespace jx::tunnel_test {
namespace {

using testing::next_tunnel_message;
using testing::eventually;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A port on 127.0.0.1 (or ::1) where nothing listens.
uint16_t closed_port(const char* ip) {
  // Port 0 asks the system for a free port. The listener is destroyed on return, so the number
  // names a port that was just free; a listener that lived on would turn the refusals expected by
  // the callers into connections.
  auto listener = TcpListener::bind(*SocketAddress::from_ip(ip, 0));
  EXPECT_TRUE(listener.ok());
  return listener->local_address().port();
}

// Accepts every connection and records what each one sent until it ended.
class RecordingServer {
 public:
  RecordingServer() {
    auto bound = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0), 128);
    EXPECT_TRUE(bound.ok());
    listener_ = std::make_unique<TcpListener>(std::move(bound).value());
    port_ = listener_->local_address().port();
    thread_ = spawn_thread("test-record", [this] {
      std::vector<JoinHandle> readers;
      while (!stop_) {
        // The short wait hands control back to the loop so that a change of stop_ is noticed. A
        // failed accept, a timeout included, just goes round again.
        Result<Socket> accepted = listener_->accept(20);
        if (!accepted.ok()) continue;
        accepted_++;
        // The reader's lambda shares ownership of the socket, which therefore stays open after
        // this pass of the accept loop ends.
        auto socket = std::make_shared<Socket>(std::move(accepted).value());
        readers.push_back(spawn_thread("test-record-conn", [this, socket] {
          uint8_t buffer[4096];
          std::string got;
          // With the timeout, a silent peer makes recv return a negative count now and then. That
          // neither adds text nor ends the loop, but it lets the reader look at stop_ again; only
          // a count of 0, the peer's orderly close, breaks out.
          set_receive_timeout(socket->fd(), 100);
          while (!stop_) {
            ssize_t n = ::recv(socket->fd(), buffer, sizeof buffer, 0);
            if (n == 0) break;
            if (n > 0) got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
          }
          // A connection that ended by itself lands in ended_, one that was interrupted by the
          // server's shutdown in cut_. A test that counts ended() therefore counts closes made by
          // the other side.
          std::lock_guard lock(mutex_);
          (stop_ ? cut_ : ended_).push_back(got);
        }).value());
      }
    }).value();
  }
  ~RecordingServer() {
    // This has to come before the join, because the accept loop runs until it sees the flag.
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // Returns a copy made under the lock, so a test can poll it while reader threads are still
  // adding entries.
  std::vector<std::string> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::unique_ptr<TcpListener> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> ended_;
  std::vector<std::string> cut_;
  JoinHandle thread_;
};

TEST(ForwardTarget, ChecksPortAndAddressWithoutLookingNamesUp) {
  struct Case {
    std::string host;
    uint16_t port;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1", 0, "端口为 0"},
      {"localhost", 80, "主机必须是 IP 地址（不支持域名，避免被用来做 DNS 探测）：localhost"},
      {" db.local ", 80, "主机必须是 IP 地址（不支持域名，避免被用来做 DNS 探测）： db.local "},
      {" 10.0.0.5 ", 3306, ""},
      {"::1", 22, ""},
      {"0.0.0.0", 80, "不允许转发到该地址：0.0.0.0:80"},
      {"224.0.0.1", 80, "不允许转发到该地址：224.0.0.1:80"},
      {"255.255.255.255", 80, "不允许转发到该地址：255.255.255.255:80"},
      {"::", 80, "不允许转发到该地址：[::]:80"},
      {"ff02::1", 80, "不允许转发到该地址：[ff02::1]:80"},
      {"::ffff:239.1.2.3", 80, "不允许转发到该地址：[::ffff:239.1.2.3]:80"},
  };
  for (const Case& c : cases) {
    Result<SocketAddress> parsed = parse_forward_target(c.host, c.port);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.host;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.host;
      EXPECT_EQ(parsed.error().text, c.error);
    }
  }
}

TEST(ForwardTarget, ConnectFailureNamesTheSocketAddress) {
  uint16_t v4 = closed_port("127.0.0.1");
  Result<Socket> refused = check_forward_target_ip(" 127.0.0.1 ", v4);
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // reason after the prefix is left open; the address in it has lost the spaces that were passed
  // in.
  EXPECT_EQ(refused.error().text.rfind("连接 127.0.0.1:" + std::to_string(v4) + " 失败：", 0), 0u)
      << refused.error().text;

  uint16_t v6 = closed_port("::1");
  Result<Socket> refused6 = check_forward_target_ip("::1", v6);
  ASSERT_FALSE(refused6.ok());
  EXPECT_EQ(refused6.error().text.rfind("连接 [::1]:" + std::to_string(v6) + " 失败：", 0), 0u)
      << refused6.error().text;
}

TEST(TunnelSelftestUpstream, AnswersOneLineWithItsLineFeed) {
  struct Case {
    std::string sent;
    std::string answer;
  };
  // The answer is the prefix plus the input up to and including its first line feed; anything
  // after that is dropped. When the input ends without a line feed, what came so far is answered,
  // even if that is nothing.
  const Case cases[] = {
      {"ping\n", "UPSTREAM-ping\n"},
      {"", "UPSTREAM-"},
      {"first\nsecond\n", "UPSTREAM-first\n"},
      {"no line feed", "UPSTREAM-no line feed"},
  };
  for (const Case& c : cases) {
    auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
    ASSERT_TRUE(listener.ok());
    uint16_t port = listener->local_address().port();
    // The listener is already bound when the thread starts, so the client below can connect before
    // the upstream gets round to accepting.
    JoinHandle upstream = spawn_thread("test-upstream", [l = std::make_shared<TcpListener>(std::move(*listener))] {
      tunnel_selftest_upstream(std::move(*l));
    }).value();
    Result<Socket> client = check_forward_target_ip("127.0.0.1", port);
    ASSERT_TRUE(client.ok()) << client.error().text;
    // The sending side is shut down right after this. The cases without a line feed need that,
    // since the end of input is the only thing that tells the upstream no more is coming.
    ASSERT_TRUE(send_all(client->fd(), as_bytes(c.sent)));
    ::shutdown(client->fd(), SHUT_WR);
    std::string answer;
    char buffer[256];
    // TCP may deliver the answer in pieces, so they are collected until the upstream closes its
    // side.
    for (ssize_t n; (n = ::recv(client->fd(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
    EXPECT_EQ(answer, c.answer) << c.sent;
    // The upstream must have finished before the port is tried again; until then its listener
    // could still take the connection.
    upstream.join();
    // The listener is closed: the port takes no more connections.
    EXPECT_FALSE(connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), 500).ok());
  }
}

// Runs a real HostTunnels against one end of a loopback link. Viewer messages are handed straight
// to it through handle(), and its replies are read from link_.viewer. Members are destroyed in
// reverse order, so the tunnels go first, then the link, and the scoped data folder last.
class HostTunnelsTest : public ::testing::Test {
 protected:
  testing::ScopedLocalAppData app_data_;
  testing::LoopbackTransports link_ = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  HostTunnels tunnels_{machine_clock()};

  void handle(TunnelMsg::Value value) { tunnels_.handle_tunnel(TunnelMsg{std::move(value)}, link_.host.sender()); }
};

TEST_F(HostTunnelsTest, RefusedOpensAreAnsweredWithTheReason) {
  uint16_t closed = closed_port("127.0.0.1");
  struct Case {
    std::string host;
    uint16_t port;
    std::string prefix;
  };
  const Case cases[] = {
      {"127.0.0.1", 47990, "Sunshine 保留端口无法通过通用端口转发访问"},
      {"127.0.0.1", 48010, "Sunshine 保留端口无法通过通用端口转发访问"},
      {"127.0.0.1", 0, "端口为 0"},
      {"localhost", 22, "主机必须是 IP 地址（不支持域名，避免被用来做 DNS 探测）：localhost"},
      {"224.0.0.1", 22, "不允许转发到该地址："},
      {"127.0.0.1", closed, "连接 127.0.0.1:" + std::to_string(closed) + " 失败："},
  };
  // Each case uses an id of its own, so a reply that belongs to an earlier open cannot pass for
  // the current one.
  uint32_t id = 7;
  for (const Case& c : cases) {
    handle(TunnelMsg::Open{id, c.host, c.port});
    std::optional<TunnelMsg> reply = next_tunnel_message(link_.viewer);
    ASSERT_TRUE(reply.has_value()) << c.port;
    const auto* opened = std::get_if<TunnelMsg::Opened>(&reply->value);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->tunnel_id, id);
    EXPECT_FALSE(opened->ok);
    EXPECT_EQ(opened->text.rfind(c.prefix, 0), 0u) << opened->text;
    ++id;
  }
  // Polled rather than read once, so the test does not depend on a failed entry being gone by the
  // time its refusal arrives.
  EXPECT_TRUE(eventually([&] { return tunnels_.open_tunnels() == 0; }));
}

TEST_F(HostTunnelsTest, OpensAreLoggedOnlyOnceTheTargetPassedItsChecks) {
  RecordingServer server;
  // Two MiB of text followed by line breaks and a terminal escape. If the host name were logged
  // before it was checked, the log would gain extra lines and the comparison below would fail.
  const std::string forged = std::string(2u << 20, 'a') + "\n伪造的日志行\r\x1b[2J";
  handle(TunnelMsg::Open{8, forged, 22});
  ASSERT_TRUE(next_tunnel_message(link_.viewer).has_value());  // refused
  handle(TunnelMsg::Open{9, " 127.0.0.1 ", server.port()});
  // The accept shows that this open got past its checks and reached the target before the log is
  // read.
  ASSERT_TRUE(testing::eventually([&] { return server.accepted() == 1; }));
  std::ifstream in(startup_log_dir() / "启动日志.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Exactly one line is expected: nothing from id 8, and the address of id 9 without its spaces.
  const std::vector<std::string> expected = {"handle_tunnel Open ch=9 127.0.0.1:" + std::to_string(server.port()) +
                                             " allow_lan=true"};
  EXPECT_EQ(lines, expected);
  // The server is a local and is destroyed before the fixture's tunnels_, so the tunnel is ended
  // while its target still runs.
  tunnels_.close_all();
}

TEST_F(HostTunnelsTest, PortsNextToTheStreamingPortsAreNotReserved) {
  EXPECT_TRUE(is_sunshine_reserved_port(47990));
  // Both ports lie between the reserved 47990 and 48010, so the reservation covers single ports
  // and not the range between them.
  EXPECT_FALSE(is_sunshine_reserved_port(47991));
  EXPECT_FALSE(is_sunshine_reserved_port(48001));
}

TEST_F(HostTunnelsTest, UnknownIdsAreIgnored) {
  handle(TunnelMsg::Data{99, {1, 2, 3}});
  handle(TunnelMsg::Close{99, "x"});
  handle(TunnelMsg::Opened{99, true, ""});
  // This wait has to run out in full for the test to pass, hence the shorter limit.
  EXPECT_FALSE(next_tunnel_message(link_.viewer, 200).has_value());
}

TEST_F(HostTunnelsTest, DataAndCloseSentBeforeTheConnectionExistsArriveInOrder) {
  RecordingServer server;
  handle(TunnelMsg::Open{5, "127.0.0.1", server.port()});
  // No waiting for Opened: the viewer sends as soon as its local client does.
  handle(TunnelMsg::Data{5, bytes_of("hello ")});
  handle(TunnelMsg::Data{5, bytes_of("world")});
  handle(TunnelMsg::Close{5, "本机连接已关闭"});
  // The server files a connection's text only once it has ended, so one entry shows that the close
  // reached the target and that the queued bytes went out ahead of it.
  ASSERT_TRUE(eventually([&] { return server.ended().size() == 1; }));
  EXPECT_EQ(server.ended()[0], "hello world");
  std::optional<TunnelMsg> opened = next_tunnel_message(link_.viewer);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->value, (TunnelMsg::Value{TunnelMsg::Opened{5, true, ""}}));
  // The viewer asked for the end: nothing more comes back.
  EXPECT_FALSE(next_tunnel_message(link_.viewer, 300).has_value());
  EXPECT_EQ(tunnels_.open_tunnels(), 0u);
}

TEST_F(HostTunnelsTest, OpenTunnelsAreCappedAndSessionEndClosesThem) {
  RecordingServer server;
  for (uint32_t id = 0; id < kMaxHostTunnels; ++id) handle(TunnelMsg::Open{id, "127.0.0.1", server.port()});
  // All slots must be taken before the extra open is sent, otherwise it might still find room.
  ASSERT_TRUE(eventually([&] { return server.accepted() == static_cast<int>(kMaxHostTunnels); }));
  handle(TunnelMsg::Open{1000, "127.0.0.1", server.port()});
  bool refused = false;
  // The replies to the earlier opens arrive on the same link and are skipped. The loop ends at the
  // refusal for id 1000 or after a second without a message.
  for (std::optional<TunnelMsg> m; (m = next_tunnel_message(link_.viewer, 1000));) {
    const auto* opened = std::get_if<TunnelMsg::Opened>(&m->value);
    if (opened && opened->tunnel_id == 1000) {
      EXPECT_FALSE(opened->ok);
      EXPECT_EQ(opened->text, kTooManyTunnels);
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused);
  tunnels_.close_all();
  EXPECT_EQ(tunnels_.open_tunnels(), 0u);
  // Every target connection was ended, so the server saw each one close.
  EXPECT_TRUE(eventually([&] { return server.ended().size() == kMaxHostTunnels; }));
}

TEST(TunnelStream, AQueuePastItsLimitEndsTheConnectionInsteadOfDroppingBytes) {
  auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  ASSERT_TRUE(listener.ok());
  Result<Socket> client = connect_tcp(listener->local_address(), 1000);
  ASSERT_TRUE(client.ok());
  Result<Socket> accepted = listener->accept(1000);
  ASSERT_TRUE(accepted.ok());
  auto stream = *TunnelStream::create();
  stream->attach(std::move(accepted).value());
  Bytes chunk(1 << 20, 0x61);
  bool refused = false;
  // The pump is not running yet, so nothing drains the queue and the 1 MiB chunks add up. The
  // limit has to be reached within eight of them; the first refusal stops the loop.
  for (int i = 0; i < 8 && !refused; ++i) refused = !stream->enqueue(chunk);
  EXPECT_TRUE(refused);
  // The client never reads; the pump ends the connection rather than waiting on it.
  EXPECT_EQ(stream->pump([](ByteView) { return true; }), TunnelEnd::kOverflow);
  // The queue stays shut after the overflow, so later data cannot follow a gap in the stream.
  EXPECT_FALSE(stream->enqueue(chunk));
}

}  // namespace
}  // namespace jx::tunnel_test
