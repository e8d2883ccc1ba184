// Port forwarding and the remote terminal end to end over one sealed loopback session: the
// viewer's forwards and terminal bridge on one side, the host's session tools on the other.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/thread.h"
#include "net/socket.h"
#include "session/port_forward.h"
#include "session/remote_terminal_bridge.h"
#include "session/session_tools_impl.h"
#include "support/fake_clock.h"
#include "support/echo_server.h"
#include "support/test_env.h"
#include "viewer_test_support.h"

namespace jx::tunnel_session_test {
namespace {

using testing::eventually;

using testing::EchoServer;

// The two ends of a session with their tools: the host's messages go to `HostTools` as the
// capture loop hands them over, the viewer's go through the connection manager's routing.
class SessionLink : public ::testing::Test {
 protected:
  SessionLink() {
    host_thread_ = spawn_thread("test-host-loop", [this] {
      while (!stop_) {
        Received<Frame> got = link_.host.inbound().recv_for(std::chrono::milliseconds(20));
        if (got.status == RecvStatus::kDisconnected) return;
        if (!got.ok()) continue;
        if (got.value->kind == MessageKind::kTerminal) {
          auto m = parse_terminal_msg(got.value->body);
          if (!m.ok()) continue;
          if (const auto* input = std::get_if<TerminalMsg::Input>(&m->value)) {
            std::lock_guard lock(typed_mutex_);
            typed_.insert(typed_.end(), input->data.begin(), input->data.end());
          }
          tools_->on_terminal(*m, link_.host.sender());
        } else if (got.value->kind == MessageKind::kTunnel) {
          if (auto m = parse_tunnel_msg(got.value->body); m.ok()) tools_->on_tunnel(*m, link_.host.sender());
        }
      }
    }).value();
    auto [tx, rx] = make_channel<Frame>();
    tool_rx_ = std::move(rx);
    viewer_thread_ = spawn_thread("test-view-loop", [this, tx = std::move(tx)]() mutable {
      while (!stop_) {
        Received<Frame> got = link_.viewer.inbound().recv_for(std::chrono::milliseconds(5));
        if (got.ok()) (void)tx.try_send(std::move(*got.value));
        std::lock_guard lock(poll_mutex_);
        route_tool_messages(tool_rx_, bridge_.get(), forwards_);
        if (bridge_) apply_terminal_events(*bridge_, view_);
      }
    }).value();
  }
  ~SessionLink() override {
    stop_ = true;
    viewer_thread_.join();
    host_thread_.join();
    tools_->on_session_end();
    std::lock_guard lock(poll_mutex_);
    forwards_.clear();
    bridge_.reset();
  }

  const TransportSender& viewer() { return link_.viewer.sender(); }

  // Everything the host's shell was sent as terminal input so far.
  Bytes typed() {
    std::lock_guard lock(typed_mutex_);
    return typed_;
  }

  // Adds a forward to 127.0.0.1:`target_port` as the connection manager does; its local port,
  // or 0 when it failed.
  uint16_t add_forward_to(uint16_t target_port) {
    HostPermissions rights;
    rights.port_forward = true;
    std::lock_guard lock(poll_mutex_);
    ForwardStatus status =
        add_port_forward(&viewer(), rights, "127.0.0.1:" + std::to_string(target_port), "", bases_, forwards_);
    EXPECT_TRUE(status.ok) << status.text;
    return status.ok ? forwards_.back()->local_port : 0;
  }

  testing::ScopedLocalAppData app_data_;
  testing::TempDir downloads_;
  testing::LoopbackTransports link_ = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  StopFlag session_stop_ = make_stop_flag();
  FileTransferHub hub_{machine_clock()};
  std::shared_ptr<HostTools> tools_ = make_host_session_tools(session_stop_, hub_, machine_clock(), downloads_.path());
  std::atomic<bool> stop_{false};
  std::mutex poll_mutex_;  // stands for the application lock
  Receiver<Frame> tool_rx_;
  std::vector<std::unique_ptr<PortForward>> forwards_;
  std::unique_ptr<TerminalBridge> bridge_;
  TerminalView view_;
  TunnelIdBases bases_;
  std::mutex typed_mutex_;
  Bytes typed_;
  JoinHandle host_thread_;
  JoinHandle viewer_thread_;
};

Bytes pattern(size_t size, uint8_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 11));
  return out;
}

TEST_F(SessionLink, ForwardCarriesSeveralConnectionsBothWays) {
  EchoServer echo;
  const uint16_t local_port = add_forward_to(echo.port());
  ASSERT_NE(local_port, 0);
  constexpr int kClients = 4;
  constexpr size_t kBytes = 1 << 20;
  std::vector<JoinHandle> clients;
  std::atomic<int> matched{0};
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(spawn_thread("test-client", [&, c] {
      Result<Socket> socket = connect_tcp(*SocketAddress::from_ip("127.0.0.1", local_port), 2000);
      if (!socket.ok()) return;
      const Bytes sent = pattern(kBytes, static_cast<uint8_t>(c));
      // Written at once: the first bytes reach the viewer before the host has connected.
      JoinHandle writer = spawn_thread("test-writer", [&] { (void)send_all(socket->fd(), sent); }).value();
      Bytes got(kBytes);
      size_t have = 0;
      set_receive_timeout(socket->fd(), 5000);
      while (have < kBytes) {
        ssize_t n = ::recv(socket->fd(), got.data() + have, kBytes - have, 0);
        if (n <= 0) break;
        have += size_t(n);
      }
      writer.join();
      if (have == kBytes && got == sent) matched++;
    }).value());
  }
  for (JoinHandle& client : clients) client.join();
  EXPECT_EQ(matched.load(), kClients);
  // Every client has gone: both sides drop their tables.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(poll_mutex_);
    return forwards_[0]->connections->size() == 0;
  }));
  EXPECT_TRUE(eventually([&] { return tools_->tunnels().open_tunnels() == 0; }));
}

// The environment variable for the user's shell, set for one test.
class ScopedShell {
 public:
  explicit ScopedShell(const char* shell) {
    if (const char* old = std::getenv("SHELL")) old_ = old;
    ::setenv("SHELL", shell, 1);
  }
  ~ScopedShell() {
    if (old_) {
      ::setenv("SHELL", old_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Reads from `socket` until the text holds `marker`; the collected text.
std::string read_until(const Socket& socket, std::string_view marker, int timeout_ms = 5000) {
  std::string text;
  set_receive_timeout(socket.fd(), 100);
  const int64_t deadline = machine_clock().monotonic_ms() + timeout_ms;
  char buffer[4096];
  while (text.find(marker) == std::string::npos && machine_clock().monotonic_ms() < deadline) {
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n > 0) text.append(buffer, size_t(n));
  }
  return text;
}

TEST_F(SessionLink, TerminalOpensEchoesResizesAndCloses) {
  ScopedShell shell("/bin/sh");
  HostPermissions rights;
  rights.terminal = true;
  {
    std::lock_guard lock(poll_mutex_);
    TerminalOpenOutcome outcome = open_remote_terminal(&viewer(), rights, bridge_, machine_clock());
    ASSERT_EQ(outcome.action, TerminalOpenOutcome::Action::kStarted);
  }
  uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(poll_mutex_);
    port = view_.port;
    return port != 0;
  }));
  {
    std::lock_guard lock(poll_mutex_);
    EXPECT_EQ(view_.status, "本机 127.0.0.1:" + std::to_string(port) + " 已就绪，点「打开终端」");
  }
  Result<Socket> local = connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), 2000);
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(poll_mutex_);
    return view_.connected && view_.status == kTerminalConnected;
  }));
  ASSERT_TRUE(eventually([&] { return tools_->terminal().running(); }));

  // Only the shell can compute the marker, so its presence proves the round trip.
  ASSERT_TRUE(send_all(local->fd(), as_bytes("echo jx-$((6*7))-ok\n")));
  EXPECT_NE(read_until(*local, "jx-42-ok").find("jx-42-ok"), std::string::npos);

  // The resize and the typed line travel in order on the one connection.
  (void)send_terminal_message(viewer(), TerminalMsg::Resize{100, 30});
  ASSERT_TRUE(send_all(local->fd(), as_bytes("stty size; echo size-done\n")));
  std::string sized = read_until(*local, "30 100");
  EXPECT_NE(sized.find("30 100"), std::string::npos) << sized;

  // The local program leaves: the host is told and closes its shell.
  *local = Socket();
  EXPECT_TRUE(eventually([&] { return !tools_->terminal().running(); }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(poll_mutex_);
    return !view_.connected && view_.status == kTerminalDisconnected;
  }));
}

// The local end answers as a telnet server: the program opens it with `telnet 127.0.0.1 PORT`,
// which echoes every line itself until the server offers to echo, while the host's terminal
// echoes it too. A client that negotiates as telnet does gets the offer first, its negotiation
// is answered and never reaches the shell, its Enter (CR NUL) arrives as one CR, the shell's echo
// shows the line once, and a 0xFF of the output comes doubled.
TEST_F(SessionLink, TheLocalEndNegotiatesAsATelnetServerAndTheShellGetsOnlyTheLine) {
  constexpr uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kWont = 252, kDo = 253, kDont = 254;
  constexpr uint8_t kEcho = 1, kSuppressGoAhead = 3, kStatus = 5, kTerminalType = 24, kWindowSize = 31;
  ScopedShell shell("/bin/sh");
  HostPermissions rights;
  rights.terminal = true;
  {
    std::lock_guard lock(poll_mutex_);
    ASSERT_EQ(open_remote_terminal(&viewer(), rights, bridge_, machine_clock()).action, TerminalOpenOutcome::Action::kStarted);
  }
  uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(poll_mutex_);
    return (port = view_.port) != 0;
  }));
  Result<Socket> local = connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), 2000);
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(eventually([&] { return tools_->terminal().running(); }));

  const std::string greeting = {char(kIac), char(kWill), char(kEcho), char(kIac), char(kWill), char(kSuppressGoAhead)};
  const std::string offer = read_until(*local, greeting);
  ASSERT_TRUE(offer.starts_with(greeting)) << offer;

  // What telnet sends: it takes the offer, offers its window size and terminal type, and here
  // also asks for an option this end lacks. Then the user types a line and Enter.
  const Bytes negotiation = {kIac, kDo, kEcho, kIac, kDo, kSuppressGoAhead, kIac, kWill, kWindowSize,
                             kIac, kSb, kWindowSize, 0, 80, 0, 24, kIac, kSe, kIac, kWill, kTerminalType,
                             kIac, kDo, kStatus};
  const std::string line = R"(printf 'jx-%d\377\n' $((6*7)))";
  ASSERT_TRUE(send_all(local->fd(), negotiation));
  ASSERT_TRUE(send_all(local->fd(), as_bytes(line + std::string("\r\0", 2))));

  const std::string printed = "jx-42" + std::string(2, char(kIac));
  const std::string seen = offer + read_until(*local, printed);
  ASSERT_NE(seen.find(printed), std::string::npos) << seen;
  const std::string answers = {char(kIac), char(kDont), char(kWindowSize), char(kIac), char(kDont),
                               char(kTerminalType), char(kIac), char(kWont), char(kStatus)};
  EXPECT_NE(seen.find(answers), std::string::npos) << seen;
  size_t echoes = 0;
  for (size_t at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1)) ++echoes;
  EXPECT_EQ(echoes, 1u) << seen;
  const std::string expected_typed = line + "\r";
  EXPECT_EQ(typed(), Bytes(expected_typed.begin(), expected_typed.end()));
}

TEST_F(SessionLink, TerminalRefusalsAreToastsAndSendNothing) {
  HostPermissions files_only;
  files_only.files = true;
  HostPermissions with_terminal;
  with_terminal.terminal = true;
  struct Case {
    bool session;
    std::optional<HostPermissions> rights;
    std::string toast;
  };
  const Case cases[] = {
      {false, with_terminal, "要连上对方才能打开终端"},
      {true, std::nullopt, "对端尚未通告权限，旧版主机需升级后使用加密终端"},
      {true, files_only, "对端未授予终端权限"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TerminalBridge> bridge;
    TerminalOpenOutcome outcome = open_remote_terminal(c.session ? &viewer() : nullptr, c.rights, bridge, machine_clock());
    EXPECT_EQ(outcome.action, TerminalOpenOutcome::Action::kToast);
    EXPECT_EQ(outcome.toast, c.toast);
    EXPECT_EQ(bridge, nullptr);
  }
  EXPECT_FALSE(eventually([&] { return tools_->terminal().running(); }, 300));
}

TEST_F(SessionLink, ClosingTheBridgeTellsTheHostAndResetsTheView) {
  ScopedShell shell("/bin/sh");
  HostPermissions rights;
  rights.terminal = true;
  {
    std::lock_guard lock(poll_mutex_);
    ASSERT_EQ(open_remote_terminal(&viewer(), rights, bridge_, machine_clock()).action, TerminalOpenOutcome::Action::kStarted);
    // A second open while the bridge exists only shows the window again.
    EXPECT_EQ(open_remote_terminal(&viewer(), rights, bridge_, machine_clock()).action, TerminalOpenOutcome::Action::kShowWindow);
  }
  ASSERT_TRUE(eventually([&] { return tools_->terminal().running(); }));
  std::lock_guard lock(poll_mutex_);
  close_terminal_bridge(bridge_, &viewer(), view_);
  EXPECT_EQ(bridge_, nullptr);
  EXPECT_EQ(view_.port, 0);
  EXPECT_TRUE(view_.status.empty());
  EXPECT_TRUE(eventually([&] { return !tools_->terminal().running(); }));
}

TEST_F(SessionLink, SessionEndStopsForwardsAndHostTools) {
  EchoServer echo;
  const uint16_t local_port = add_forward_to(echo.port());
  ASSERT_NE(local_port, 0);
  Result<Socket> client = connect_tcp(*SocketAddress::from_ip("127.0.0.1", local_port), 2000);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(send_all(client->fd(), as_bytes("x")));
  ASSERT_EQ(read_until(*client, "x"), "x");
  tools_->on_session_end();
  EXPECT_EQ(tools_->tunnels().open_tunnels(), 0u);
  {
    std::lock_guard lock(poll_mutex_);
    forwards_.clear();  // the connection manager drops the session's forwards
  }
  char byte;
  set_receive_timeout(client->fd(), 2000);
  EXPECT_EQ(::recv(client->fd(), &byte, 1, 0), 0);
  EXPECT_TRUE(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", local_port)).ok());
}

}  // namespace
}  // namespace jx::tunnel_session_test
