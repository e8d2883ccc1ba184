// The poll's own timers and hints: the stall log, the code rotation, the repaint hint, the
// tick's idle test and the registration result.

#include "connect/poll.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/files.h"
#include "connect/shell_actions.h"
#include "connect_test_util.h"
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
    net.signal.nat_started = true;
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
  struct Case {
    bool succeeds;
    bool thread_lost;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}}) {
    net.signal.pool.reset();
    net.attempt.request_id = 9;
    shown.connect_stage = ConnectStage::make_active("t", "正在联系对方", clock->monotonic_ms());
    Job<RegistrationOutcome> job;  // a job that never started counts as a lost thread
    if (!c.thread_lost) {
      job = Job<RegistrationOutcome>::start("jx-test-register", [succeeds = c.succeeds, fake = &*clock](const StopFlag&) {
              if (succeeds) {
                test::FakeSignalLink link = test::make_fake_signal_link("node-a:21116", 21116);
                SignalPoolSetup setup;
                setup.clock = fake;
                setup.selection.addresses = {"node-a:21116"};
                return RegistrationOutcome(std::make_unique<SignalPool>(std::move(link.connection), std::move(setup)));
              }
              return RegistrationOutcome(Error("信令节点不可达"));
            }).value();
      job.join();
    }
    net.signal.registration = RegistrationJob{true, 9, std::move(job)};
    connection.poll(repaint, false);
    EXPECT_FALSE(net.signal.registration);
    if (c.succeeds) {
      EXPECT_TRUE(net.signal.pool);
      EXPECT_TRUE(shown.connect_stage.active());
    } else {
      EXPECT_FALSE(net.signal.pool);
      EXPECT_EQ(shown.connect_stage.message, c.thread_lost ? "信令线程已退出" : "信令节点不可达");
    }
  }
}

}  // namespace
}  // namespace jx::poll_test
