// Resets and the user's disconnect.

#include "connect/teardown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "connect_test_util.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/connection_manager_access.h"

namespace jx::teardown_test {
namespace {


TEST(ResetConnectAttempt, DropsAWaitingRegistrationAndAsksForAReconnectNow) {
  testing::LastingFakeClock clock;
  ConnectionManager connection{*clock};
  NetTask& net = ConnectionManagerAccess::state(connection);
  ConnectionStatus& shown = ConnectionManagerAccess::status(connection);
  UiState ui;
  testing::PoolWithLink pool = testing::install_pool_with_link(net);
  testing::route_session_over_link(pool, 5);
  net.attempt.request_id = 5;
  net.attempt.password = "pw";
  net.attempt.request_password = "pw";
  net.attempt.stage = attempt_stage::AwaitingRelay{};
  net.attempt.saved_answer = AnswerBack{};
  net.attempt.resume_attempted = true;
  shown.connect_stage = ConnectStage::make_active("t", "x", 0);
  StopFlag stop = make_stop_flag();
  Job<RegistrationOutcome> job = Job<RegistrationOutcome>::start(
                                     "jx-test-register",
                                     [](const StopFlag& flag) {
                                       while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       return RegistrationOutcome(Error("stopped"));
                                     },
                                     stop)
                                     .value();
  net.signal.registration = RegistrationJob{true, 5, std::move(job)};

  ConnectionManagerAccess::reset_connect_attempt(connection);
  EXPECT_FALSE(net.signal.registration);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(shown.signal.retry_at_ms, clock->monotonic_ms());
  EXPECT_FALSE(testing::link_reserved(pool));
  EXPECT_TRUE(std::holds_alternative<attempt_stage::Idle>(net.attempt.stage));
  EXPECT_FALSE(net.attempt.saved_answer);
  EXPECT_FALSE(net.attempt.resume_attempted);
  EXPECT_EQ(net.attempt.request_id, 0u);
  EXPECT_TRUE(net.attempt.password.empty() && net.attempt.request_password.empty());
  EXPECT_TRUE(shown.connect_stage.active()) << "the stage is left to the caller";
}

TEST(DisconnectSession, StopsAnAcceptedRequestAndClearsEveryRequest) {
  testing::ScopedLocalAppData data;
  ConnectionManager connection{machine_clock()};
  NetTask& net = ConnectionManagerAccess::state(connection);
  ConnectionStatus& shown = ConnectionManagerAccess::status(connection);
  UiState ui;
  testing::PoolWithLink pool = testing::install_pool_with_link(net);
  testing::route_session_over_link(pool, 31);
  ASSERT_TRUE(testing::link_reserved(pool));
  ConnectionManagerAccess::accept(net.host_request, 31, "lan:1", "n");
  StopFlag stop = *net.host_request.stop();
  shown.session_info = SessionInfo{};
  shown.terminal_port = 4000;
  net.host_request.serving()->password_hint = "otp";

  connection.disconnect_session();
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(connection.status().accepted_request || connection.status().host_wait ||
               connection.status().pending_request || shown.session_info);
  EXPECT_EQ(shown.terminal_port, 0);
  EXPECT_FALSE(net.host_request.active());
  EXPECT_TRUE(ConnectionManagerAccess::served(net.host_request).password_hint.empty());
  EXPECT_FALSE(testing::link_reserved(pool));
}

TEST(ViewerTools, ForwardWithoutSessionAndCommandsWithoutViewerAreRefused) {
  ConnectionManager connection{machine_clock()};
  connection.add_forward("10.0.0.5:3306", "");
  EXPECT_EQ(connection.status().forward_status, "要连上对方才能建转发");
  EXPECT_FALSE(connection.status().forward_status_ok);
  connection.send_viewer_command(Control{Control::RequestKeyFrame{}});  // dropped, no viewer session

  connection.open_local_terminal();  // no bridge port yet: nothing happens
  EXPECT_TRUE(connection.status().terminal_status.empty());
}

}  // namespace
}  // namespace jx::teardown_test
