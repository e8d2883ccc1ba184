// Resets and the user's disconnect.

#include "connect/teardown.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "connect_test_util.h"
#include "store/node_profiles.h"
#include "support/connect_fixture.h"
#include "support/connection_manager_access.h"
#include "support/eventually.h"

namespace jx::teardown_test {
namespace {


// A manager whose registrations reach `node`, with a node profile naming it.
struct OnNode : testing::ConnectFixture {
  OnNode() {
    connection.set_identity("111222333", "本机");
    connection.regenerate_temp_codes();  // stamped now: no rotation during the test
    NodeProfile profile;
    profile.name = "家里";
    profile.signals = {"node-a:21116"};
    saved = save_node_profile(profile).ok();
  }
  // Passes until the registration is in.
  bool registered() {
    return testing::eventually([&] {
      pass();
      return connection.status().signal.online;
    });
  }
  // The connect requests this device sent to the node since the last call.
  std::vector<ConnectReq> connect_requests() {
    std::vector<ConnectReq> out;
    for (WireMessage& message : node.sent()) {
      if (ConnectReq* request = std::get_if<ConnectReq>(&message.value)) out.push_back(*request);
    }
    return out;
  }

  testing::FakeNode node;
  bool saved = false;
};

TEST(ResetConnectAttempt, DropsAWaitingRegistrationAndAsksForAReconnectNow) {
  OnNode f;
  ASSERT_TRUE(f.saved);
  // A connect by device ID without a registered node waits for a registration that never ends.
  f.node.hold(f.connection);
  f.connection.dispatch_connect_request(ConnectRequest{"123456789", "书房电脑", "pw"});
  ASSERT_TRUE(f.connection.status().connect_stage.active());
  ASSERT_TRUE(testing::eventually([&] { return f.node.held_registrations() == 1; }));

  ConnectionManagerAccess::reset_connect_attempt(f.connection);
  EXPECT_TRUE(testing::eventually([&] { return f.node.stopped_registrations() == 1; })) << "the dropped job is stopped";
  EXPECT_EQ(f.connection.status().signal.retry_at_ms, f.clock->monotonic_ms());
  EXPECT_TRUE(f.connection.status().connect_stage.active()) << "the stage is left to the caller";

  // The reconnect is due at once; the forgotten connect is not sent through it.
  f.node.serve(f.connection);
  ASSERT_TRUE(f.registered());
  EXPECT_EQ(f.node.registrations(), 1);
  EXPECT_TRUE(f.connect_requests().empty());

  // A connect sent through the node holds the link for its request until the attempt is
  // forgotten; the host's late refusal then meets no attempt.
  f.connection.dispatch_connect_request(ConnectRequest{"123456789", "书房电脑", "pw"});
  const std::vector<ConnectReq> sent = f.connect_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].password, "pw");
  const uint64_t request = sent[0].session_id;
  EXPECT_EQ(f.node.probe_session(), request);
  ConnectionManagerAccess::reset_connect_attempt(f.connection);
  EXPECT_EQ(f.node.probe_session(), 0u);
  EXPECT_FALSE(f.connection.status().signal.retry_at_ms) << "no registration waited";
  AnswerBack refusal;
  refusal.session_id = request;
  refusal.accepted = false;
  refusal.reason = "对方拒绝";
  ASSERT_TRUE(f.node.delivers(SignalEvent(refusal)));
  f.pass();
  EXPECT_TRUE(f.connection.status().connect_stage.active());
  EXPECT_EQ(f.connection.status().connect_stage.text, "正在联系对方");
}

TEST(DisconnectSession, StopsAnAcceptedRequestAndClearsEveryRequest) {
  OnNode f;
  ASSERT_TRUE(f.saved);
  f.node.serve(f.connection);
  f.connection.start_signal_and_data_port();
  ASSERT_TRUE(f.registered());
  // 书房电脑 asks through the node with the one-time password, and the local user accepts.
  ASSERT_TRUE(f.node.asks(31, f.connection.status().one_time_password));
  ASSERT_TRUE(testing::eventually([&] {
    f.pass();
    return f.connection.status().pending_request.has_value();
  }));
  f.connection.answer_incoming(true);
  ASSERT_TRUE(f.connection.status().accepted_request);
  ASSERT_TRUE(f.connection.status().host_wait);
  ASSERT_EQ(f.node.probe_session(), 31u) << "the acceptance went out over the link";
  (void)f.node.sent();

  f.connection.disconnect_session();
  const ConnectionStatus& status = f.connection.status();
  EXPECT_FALSE(status.accepted_request || status.host_wait || status.pending_request || status.session_info);
  EXPECT_EQ(status.terminal_port, 0);
  EXPECT_TRUE(status.connect_stage.none());
  EXPECT_EQ(f.node.probe_session(), 0u) << "the link lets the request go";
  EXPECT_TRUE(f.node.sent().empty());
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
