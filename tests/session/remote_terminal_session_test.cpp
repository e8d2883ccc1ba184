// The session tools inside a running host session: terminal and tunnel messages reach the
// tools only with their rights, and the session's end closes what the tools hold.

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/send.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "session/host_session.h"
#include "session/session_tools_impl.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "tunnel_test_support.h"

namespace jx::remote_terminal_session_test {
namespace {

using testing::eventually;

// A test calls start once, with the rights it wants: start moves link_.host into the session, so
// nothing is left for a second call. The viewer end stays with the fixture, which plays the viewer
// on it.
class HostSessionToolsTest : public ::testing::Test {
 protected:
  void start(const HostPermissions& rights) {
    HostEnvironment env;
    env.make_capturer = [] { return std::make_unique<TestPatternCapturer>(32, 24); };
    env.make_injector = [] { return std::make_unique<NullInjector>(); };
    env.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
    env.clipboard = std::make_shared<MemoryClipboard>();
    env.tools = tools_;
    session_ = spawn_host_session_threads(std::move(link_.host), kCodecJpegTiles, stop_, rights, env);
  }

  // The flag and the closed link both tell the session to end. Waiting for its thread count to
  // reach zero keeps the members below from being destroyed under a running thread;
  // running_threads is unset when a test never got as far as start.
  void TearDown() override {
    stop_->store(true);
    link_.viewer.close();
    if (session_.running_threads) {
      EXPECT_TRUE(eventually([&] { return session_.running_threads->load() == 0; }));
    }
  }

  // The output of the host's shell until it holds `marker` (other kinds are skipped).
  bool output_contains(std::string_view marker, int timeout_ms = 5000) {
    // Text is gathered over several messages, since a marker may be split between two outputs.
    std::string text;
    const int64_t deadline = machine_clock().monotonic_ms() + timeout_ms;
    while (text.find(marker) == std::string::npos && machine_clock().monotonic_ms() < deadline) {
      std::optional<Frame> frame = testing::next_of_kind(link_.viewer, MessageKind::kTerminal, 100);
      if (!frame) continue;
      Result<TerminalMsg> message = parse_terminal_msg(frame->body);
      if (!message.ok()) continue;
      if (auto* output = std::get_if<TerminalMsg::Output>(&message->value)) text.append(as_text(output->data));
    }
    return text.find(marker) != std::string::npos;
  }

  testing::ScopedLocalAppData app_data_;
  testing::TempDir downloads_;
  testing::LoopbackTransports link_ = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  StopFlag stop_ = make_stop_flag();
  FileTransferHub hub_{machine_clock()};
  // Built from stop_ and hub_, which therefore have to be declared, and so initialised, before it.
  std::shared_ptr<HostTools> tools_ = make_host_session_tools(stop_, hub_, machine_clock(), downloads_.path());
  HostSession session_;
};

TEST_F(HostSessionToolsTest, WithoutTheRightsTerminalAndTunnelsStayShut) {
  start(HostPermissions{true, true, true, false, false, false});
  (void)send_terminal_message(link_.viewer.sender(), TerminalMsg::Open{80, 24});
  (void)send_tunnel_message(link_.viewer.sender(), TunnelMsg::Open{1000, "127.0.0.1", 47990});
  // Passing takes the whole 500 ms: the terminal must not be seen running at any poll in that
  // time.
  EXPECT_FALSE(eventually([&] { return tools_->terminal().running(); }, 500));
  EXPECT_FALSE(testing::next_tunnel_message(link_.viewer, 300).has_value());
}

TEST_F(HostSessionToolsTest, TerminalAndTunnelsWorkWithTheirRightsAndEndWithTheSession) {
  const char* old_shell = std::getenv("SHELL");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards old_shell
  // only tells whether the variable was set.
  const std::string saved_shell = old_shell ? old_shell : "";
  ::setenv("SHELL", "/bin/sh", 1);
  start(HostPermissions{false, false, false, true, false, true});
  // The terminal may echo the typed line, but that holds the unexpanded $((2*21)). The marker
  // in-42 has to come from a shell that worked out the product.
  const std::string line = "echo in-$((2*21))\n";
  (void)send_terminal_message(link_.viewer.sender(), TerminalMsg::Open{80, 24});
  (void)send_terminal_message(link_.viewer.sender(), TerminalMsg::Input{Bytes{line.begin(), line.end()}});
  // EXPECT rather than ASSERT, so that SHELL is put back even when the output never comes.
  EXPECT_TRUE(output_contains("in-42"));
  if (old_shell) {
    ::setenv("SHELL", saved_shell.c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }

  auto target = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  ASSERT_TRUE(target.ok());
  (void)send_tunnel_message(link_.viewer.sender(), TunnelMsg::Open{1000, "127.0.0.1", target->local_address().port()});
  Result<Socket> upstream = target->accept(3000);
  ASSERT_TRUE(upstream.ok());
  ASSERT_TRUE(eventually([&] { return tools_->tunnels().open_tunnels() == 1; }));

  // The viewer's link is still open here, so what ends below follows from the flag alone.
  stop_->store(true);
  // The capture loop ends the tools: the shell is gone and the target sees its connection end.
  EXPECT_TRUE(eventually([&] { return !tools_->terminal().running(); }));
  EXPECT_TRUE(eventually([&] { return tools_->tunnels().open_tunnels() == 0; }));
  set_receive_timeout(upstream->fd(), 3000);
  char byte;
  // 0 is the orderly end of the connection. If the target's connection stayed open, the receive
  // timeout set above would give -1 instead of hanging the test.
  EXPECT_EQ(::recv(upstream->fd(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace jx::remote_terminal_session_test
