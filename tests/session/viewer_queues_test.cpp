// The viewer's side of a host's flood: terminal and tunnel messages wait in a bounded queue for
// the connection manager, in order, and a manager that stops taking them ends the session.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "net/send.h"
#include "session/session_queues.h"
#include "session/tunnel_stream.h"
#include "session/viewer_session.h"
#include "base/text.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"
#include "viewer_test_support.h"

namespace jx::viewer_queues_test {
namespace {

using testing::eventually;

TEST(ViewerQueuesTest, HostToolFloodWaitsInOrderThenEndsTheSessionWhenNobodyTakesIt) {
  testing::ScopedLocalAppData app_data;
  FakeClock clock(1'000);
  testing::LoopbackTransports pair = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  Transport host = std::move(pair.host);
  ViewerContext context;
  context.clock = &clock;
  std::unique_ptr<ViewerSession> viewer = ViewerSession::start(std::move(pair.viewer), std::move(context)).value();

  const size_t flood = kToolMessageQueue.items + 300;
  std::thread sender([&] {
    for (uint32_t i = 0; i < flood; ++i) {
      if (!send_terminal_message(host.sender(), TerminalMsg::Output{Bytes{static_cast<uint8_t>(i), 0, 0}}).ok()) {
        return;
      }
    }
  });
  Receiver<Frame>& tools = viewer->tool_messages();
  ASSERT_TRUE(eventually([&] { return tools.queued() == kToolMessageQueue.items; }, 10'000));
  // Taking some makes room: the rest follows in order, nothing is lost.
  for (uint32_t i = 0; i < 200; ++i) {
    Received<Frame> got = tools.try_recv();
    ASSERT_TRUE(got.ok());
    Result<TerminalMsg> message = parse_terminal_msg(got.value->body);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(std::get<TerminalMsg::Output>(message->value).data[0], static_cast<uint8_t>(i));
  }
  ASSERT_TRUE(eventually([&] { return tools.queued() == kToolMessageQueue.items; }, 10'000));
  EXPECT_FALSE(viewer->stopped());

  // Nobody takes any more. The receive thread may start its wait for room only after the queue
  // is seen full again: the clock moves on at each look until the stall is noticed.
  EXPECT_TRUE(eventually(
      [&] {
        clock.advance_ms(kQueueStallLimitMs);
        return viewer->stopped();
      },
      5000));
  host.close();
  sender.join();
  viewer.reset();
  std::ifstream log(startup_log_dir() / "启动日志.txt");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find(format_text(kQueueStalledLog, {kToolQueueName})), std::string::npos);
}

}  // namespace
}  // namespace jx::viewer_queues_test
