// The poll's own timers and hints: the stall log, the code rotation, the repaint hint, the
// tick's idle test and the registration result.

#include "connect/poll.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "connect/services.h"
#include "connect_test_util.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx {
namespace {

using testing::FakeSignalPool;
using testing::RecordingGui;
using testing::ScopedFakeClock;

std::string startup_log() {
  Result<std::string> text = read_file(startup_log_dir() / "启动日志.txt");
  return text.ok() ? text.value() : std::string();
}

struct PollFixture : ::testing::Test {
  PollFixture() {
    ui.codes_created_at_ms = clock->monotonic_ms();
  }
  testing::ScopedLocalAppData data;
  ScopedFakeClock clock;
  RecordingGui gui;
  NetTask net;
  UiState ui;
};

TEST_F(PollFixture, StallLineOnlyAfterMoreThanOneSecond) {
  poll_network(net, ui, gui, false);
  clock->advance_ms(1000);
  poll_network(net, ui, gui, false);
  EXPECT_EQ(startup_log().find("界面停顿"), std::string::npos);
  clock->advance_ms(1100);
  poll_network(net, ui, gui, false);
  EXPECT_NE(startup_log().find("界面停顿 1.1 秒"), std::string::npos) << startup_log();
  EXPECT_EQ(net.last_poll_ms, clock->monotonic_ms());
}

TEST_F(PollFixture, CodesRotateAt600Seconds) {
  ui.one_time_password = "old";
  clock->advance_ms(599'999);
  poll_network(net, ui, gui, false);
  EXPECT_EQ(ui.one_time_password, "old");
  clock->advance_ms(1);
  poll_network(net, ui, gui, false);
  EXPECT_NE(ui.one_time_password, "old");
  EXPECT_EQ(ui.codes_created_at_ms, clock->monotonic_ms());
}

TEST_F(PollFixture, RepaintHintFollowsWhatIsInFlight) {
  poll_network(net, ui, gui, false);
  EXPECT_TRUE(gui.repaints().empty()) << "the tick never asks";
  poll_network(net, ui, gui, true);
  EXPECT_EQ(gui.repaints(), std::vector<int>{900});
  ui.host_wait = HostWait{"lan:x", "name", "正在建立直连", std::nullopt, clock->monotonic_ms()};
  poll_network(net, ui, gui, true);
  EXPECT_EQ(gui.repaints(), std::vector<int>{100});
}

TEST_F(PollFixture, TickRunsOnlyWhenBusyAndNotWithin90Ms) {
  EXPECT_TRUE(connection_manager_idle(net, ui));
  EXPECT_FALSE(session_tick_due(net, ui, clock->monotonic_ms()));
  ui.connect_stage = ConnectStage::make_failed("x");
  EXPECT_TRUE(connection_manager_idle(net, ui));
  ui.decision = HostDecision::kReject;
  EXPECT_FALSE(connection_manager_idle(net, ui));
  EXPECT_TRUE(session_tick_due(net, ui, clock->monotonic_ms()));  // no pass yet counts as old
  net.last_poll_ms = clock->monotonic_ms();
  EXPECT_FALSE(session_tick_due(net, ui, clock->monotonic_ms() + 89));
  EXPECT_TRUE(session_tick_due(net, ui, clock->monotonic_ms() + 90));
}

TEST_F(PollFixture, FailedRegistrationEndsTheWaitingConnectWithItsText) {
  struct Case {
    bool succeeds;
    bool thread_lost;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}}) {
    int connect_requests = 0;
    net.signal_hooks.request_connect_by_id = [&](NetTask&, UiState&) { ++connect_requests; };
    net.pool.reset();
    ui.request_id = 9;
    ui.connect_stage = ConnectStage::make_active("t", "正在联系对方", clock->monotonic_ms());
    auto [sender, receiver] = make_channel<Result<std::shared_ptr<SignalPool>>>(0);
    net.registration = RegistrationJob{true, 9, std::move(receiver), make_stop_flag()};
    if (c.succeeds) {
      sender.try_send(std::shared_ptr<SignalPool>(std::make_shared<FakeSignalPool>()));
    } else if (!c.thread_lost) {
      sender.try_send(Error("信令节点不可达"));
    }
    { Sender<Result<std::shared_ptr<SignalPool>>> dropped = std::move(sender); }
    poll_network(net, ui, gui, false);
    EXPECT_FALSE(net.registration);
    if (c.succeeds) {
      EXPECT_EQ(connect_requests, 1);
      EXPECT_TRUE(ui.connect_stage.active());
    } else {
      EXPECT_EQ(connect_requests, 0);
      EXPECT_EQ(ui.connect_stage.message, c.thread_lost ? "信令线程已退出" : "信令节点不可达");
    }
  }
}

}  // namespace
}  // namespace jx
