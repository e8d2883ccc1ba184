// The poll's own timers and hints: the stall log, the code rotation, the repaint hint, the
// tick's idle test and the registration result.

#include "connect/poll.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "base/files.h"
#include "connect/shell_actions.h"
#include "connect_test_util.h"
#include "store/node_profiles.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/connect_fixture.h"

namespace jx::poll_test {
namespace {

std::string startup_log() {
  Result<std::string> text = read_file(startup_log_dir() / "启动日志.txt");
  return text.ok() ? text.value() : std::string();
}

struct PollFixture : ::testing::Test, testing::ConnectFixture {
  PollFixture() {
    connection.regenerate_temp_codes();  // stamped now
    // No NAT probe: its reports would count as work in flight.
    ConnectionSetup setup;
    setup.nat_probe = nullptr;
    connection.configure(std::move(setup));
  }
  // Whether the manager counts as idle: even a woken tick then runs no pass.
  bool idle() { return !connection.session_tick_due(clock->monotonic_ms(), /*woken=*/true); }
  // Request 1 from 书房电脑 arrives through a node the manager registered with and is shown to
  // the local user; with `keep_node` false the node link is dropped afterwards, so that the
  // request alone is left.
  void receive_request(bool keep_node) {
    testing::PoolWithLink node = testing::register_through_fake_link(connection, *clock);
    (void)node.link.deliver.try_send(
        testing::incoming_request(1, "123456789", "书房电脑", connection.status().one_time_password));
    ConnectionManagerAccess::poll_signal_pool(connection);
    ASSERT_TRUE(connection.status().pending_request);
    (void)connection.take_notices();
    if (!keep_node) connection.stop_listeners();
  }
};

TEST_F(PollFixture, StallLineOnlyAfterMoreThanOneSecond) {
  connection.poll(repaint, false);
  clock->advance_ms(1000);
  connection.poll(repaint, false);
  EXPECT_EQ(startup_log().find("界面停顿"), std::string::npos);
  clock->advance_ms(1100);
  connection.poll(repaint, false);
  EXPECT_NE(startup_log().find("界面停顿 1.1 秒"), std::string::npos) << startup_log();
  EXPECT_EQ(net.last_poll_ms, clock->monotonic_ms());
}

TEST_F(PollFixture, CodesRotateAt600Seconds) {
  // Twice: the rotated codes are stamped with the pass that made them.
  for (int round = 0; round < 2; ++round) {
    const std::string password = connection.status().one_time_password;
    const std::string assist = connection.status().assist_code;
    clock->advance_ms(599'999);
    connection.poll(repaint, false);
    EXPECT_EQ(connection.status().one_time_password, password);
    clock->advance_ms(1);
    connection.poll(repaint, false);
    EXPECT_NE(connection.status().one_time_password, password);
    EXPECT_NE(connection.status().assist_code, assist);
  }
}

TEST_F(PollFixture, RepaintHintFollowsWhatIsInFlight) {
  connection.poll(repaint, false);
  EXPECT_TRUE(repaint.take().empty()) << "the tick never asks";
  connection.poll(repaint, true);
  EXPECT_EQ(repaint.take(), std::vector<int>{900});
  receive_request(/*keep_node=*/true);
  connection.answer_incoming(true);  // the host now waits for its viewer
  ASSERT_TRUE(connection.status().host_wait);
  connection.poll(repaint, true);
  EXPECT_EQ(repaint.take(), std::vector<int>{100});
}

TEST_F(PollFixture, TickRunsOnlyWhenBusyAndNotWithin90MsUnlessWoken) {
  EXPECT_TRUE(idle());
  EXPECT_FALSE(connection.session_tick_due(clock->monotonic_ms()));
  // A connect by device ID without a node profile fails at once.
  connection.dispatch_connect_request(ConnectRequest{"123456789", "书房电脑", std::nullopt});
  ASSERT_TRUE(connection.status().connect_stage.failed());
  EXPECT_TRUE(idle());
  receive_request(/*keep_node=*/false);
  EXPECT_FALSE(idle());
  EXPECT_TRUE(connection.session_tick_due(clock->monotonic_ms()));  // no pass yet counts as old
  connection.poll(repaint, false);  // the clock stands: the pass was now
  ASSERT_TRUE(connection.status().pending_request);
  EXPECT_FALSE(connection.session_tick_due(clock->monotonic_ms() + 89));
  EXPECT_TRUE(connection.session_tick_due(clock->monotonic_ms() + 90));
  // A poll wake: something waits to be taken, however soon after the last pass.
  EXPECT_TRUE(connection.session_tick_due(clock->monotonic_ms(), /*woken=*/true));
  connection.answer_incoming(false);
  ASSERT_FALSE(connection.status().pending_request);
  ASSERT_TRUE(idle());
  EXPECT_FALSE(connection.session_tick_due(clock->monotonic_ms(), /*woken=*/true));
}

TEST_F(PollFixture, FailedRegistrationEndsTheWaitingConnectWithItsText) {
  NodeProfile profile;
  profile.name = "家里";
  profile.signals = {"node-a:21116"};
  ASSERT_TRUE(save_node_profile(profile).ok());
  testing::FakeNode node;  // the registration that succeeds gets its link here
  enum class Outcome { kFails, kThreadLost, kSucceeds };
  for (const Outcome outcome : {Outcome::kFails, Outcome::kThreadLost, Outcome::kSucceeds}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    connection.stop_listeners();  // no node link: a connect by device ID waits for a registration
    if (outcome == Outcome::kSucceeds) {
      node.serve(connection);
    } else {
      ConnectionManagerAccess::use_registration(
          connection, [outcome](const SignalRegistrationInputs&, const StopFlag&) -> RegistrationOutcome {
            // A thread whose body throws ends without handing a result in.
            if (outcome == Outcome::kThreadLost) throw std::runtime_error("测试中的注册异常");
            return Error("信令节点不可达");
          });
    }
    connection.dispatch_connect_request(ConnectRequest{"123456789", "书房电脑", std::nullopt});
    ASSERT_TRUE(connection.status().connect_stage.active());
    ASSERT_TRUE(net.signal.registration) << "the connect waits for the registration";
    ASSERT_TRUE(testing::eventually([&] {
      connection.poll(repaint, false);
      return !net.signal.registration;
    }));
    if (outcome == Outcome::kSucceeds) {
      EXPECT_TRUE(net.signal.pool);
      EXPECT_TRUE(connection.status().connect_stage.active());
    } else {
      EXPECT_FALSE(net.signal.pool);
      EXPECT_TRUE(connection.status().connect_stage.failed());
      EXPECT_EQ(connection.status().connect_stage.message,
                outcome == Outcome::kThreadLost ? "信令线程已退出" : "信令节点不可达");
    }
  }
  connection.stop_listeners();
}

}  // namespace
}  // namespace jx::poll_test
