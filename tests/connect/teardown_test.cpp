// Resets and the user's disconnect.

#include "connect/teardown.h"

#include <gtest/gtest.h>

#include "connect_test_util.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx {
namespace {

using testing::FakeSignalPool;
using testing::ScopedFakeClock;

TEST(ResetConnectAttempt, DropsAWaitingRegistrationAndAsksForAReconnectNow) {
  ScopedFakeClock clock;
  NetTask net;
  UiState ui;
  auto pool = std::make_shared<FakeSignalPool>();
  net.pool = pool;
  ui.request_id = 5;
  ui.password = "pw";
  ui.request_password = "pw";
  net.phase = ConnectPhase::kDiallingRelay;
  net.saved_answer = AnswerBack{};
  net.resume_attempted = true;
  ui.connect_stage = ConnectStage::make_active("t", "x", 0);
  auto [sender, receiver] = make_channel<Result<std::shared_ptr<SignalPool>>>(0);
  StopFlag stop = make_stop_flag();
  net.registration = RegistrationJob{true, 5, std::move(receiver), stop};

  reset_connect_attempt(net, ui);
  EXPECT_FALSE(net.registration);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(ui.signal_retry_at_ms, clock->monotonic_ms());
  EXPECT_EQ(pool->released, std::vector<uint64_t>{5});
  EXPECT_EQ(net.phase, ConnectPhase::kIdle);
  EXPECT_FALSE(net.saved_answer);
  EXPECT_FALSE(net.resume_attempted);
  EXPECT_EQ(ui.request_id, 0u);
  EXPECT_TRUE(ui.password.empty() && ui.request_password.empty());
  EXPECT_TRUE(ui.connect_stage.active()) << "the stage is left to the caller";
}

TEST(DisconnectSession, StopsAnAcceptedRequestAndClearsEveryRequest) {
  testing::ScopedLocalAppData data;
  NetTask net;
  UiState ui;
  auto pool = std::make_shared<FakeSignalPool>();
  net.pool = pool;
  AcceptedRequest accepted;
  StopFlag stop = accepted.stop;
  ui.accepted_request = accepted;
  ui.host_wait = HostWait{};
  ui.pending_request = PendingRequest{};
  ui.decision = HostDecision::kAccept;
  ui.session_info = SessionInfo{};
  ui.terminal_port = 4000;
  net.active_request = 31;
  net.requester = std::make_pair(std::string("lan:1"), std::string("n"));
  net.password_hint = "otp";

  disconnect_session(net, ui);
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(ui.accepted_request || ui.host_wait || ui.pending_request || ui.session_info);
  EXPECT_EQ(ui.decision, HostDecision::kNone);
  EXPECT_EQ(ui.terminal_port, 0);
  EXPECT_FALSE(net.active_request || net.requester);
  EXPECT_TRUE(net.password_hint.empty());
  EXPECT_EQ(pool->released, (std::vector<uint64_t>{31, 0}));
}

TEST(ViewerTools, ForwardWithoutSessionAndCommandsWithoutViewerAreRefused) {
  NetTask net;
  UiState ui;
  ui.forward_target_text = "10.0.0.5:3306";
  ui.add_forward_requested = true;
  run_local_tool_requests(net, ui);
  EXPECT_FALSE(ui.add_forward_requested);
  EXPECT_EQ(ui.forward_status, "要连上对方才能建转发");
  EXPECT_FALSE(ui.forward_status_ok);
  send_viewer_command(net, Control{Control::RequestKeyFrame{}});  // dropped, no viewer session

  ui.open_terminal_requested = true;  // no bridge port yet: nothing happens
  run_local_tool_requests(net, ui);
  EXPECT_TRUE(ui.terminal_status.empty());
  EXPECT_FALSE(ui.open_terminal_requested);
}

}  // namespace
}  // namespace jx
