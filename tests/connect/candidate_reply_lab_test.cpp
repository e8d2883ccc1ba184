// A host behind the UPnP gateway of the namespace lab (support/nat_lab.h), registered on a test
// signal node that runs inside the lab's client namespace: after the host accepted a viewer's
// request through the node, the viewer's data-port query comes back with the host's LAN
// address, its global IPv6 address and the gateway's mapping, all with the host's data port,
// and the race label.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "connect/signal_state.h"
#include "connect_test_util.h"
#include "session/direct_dial.h"
#include "signal/pool.h"
#include "store/node_profiles.h"
#include "store/security.h"
#include "support/eventually.h"
#include "support/nat_lab.h"
#include "support/require.h"
#include "support/signal_node.h"
#include "support/test_env.h"
#include "support/fake_clock.h"
#include "support/connection_manager_access.h"

namespace jx::candidate_reply_lab_test {
namespace {

using testing::eventually;

constexpr std::string_view kHostId = "111222333";
constexpr std::string_view kViewerId = "444555666";
constexpr std::string_view kSecurityPassword = "Secret-123";
constexpr uint64_t kSession = 7701;

TEST(CandidateReplyInNatLab, AcceptedRequestGetsLanIpv6AndMappedAddressesWithTheRaceLabel) {
  auto lab = testing::require(testing::NatLab::create(testing::NatLabSetup{}), "lab");
  // Started from the lab's client namespace, the node listens on that namespace's 127.0.0.1.
  auto nodes = testing::require(testing::SignalNodeProcess::start(1), "test signal node");
  // Without an observed address the reply holds only what the host learnt for itself.
  ASSERT_TRUE(nodes->command_and_wait("observed 0 -", [](std::string_view l) { return l == "ok"; }));

  testing::ScopedLocalAppData data;
  ASSERT_TRUE(set_security_password(kSecurityPassword, machine_clock()).ok());
  NodeProfile profile;
  profile.name = "实验室";
  profile.signals = {nodes->address(0)};
  ASSERT_TRUE(save_node_profile(profile).ok());

  testing::RecordingRepaint repaint;
  ConnectionManager host_manager{machine_clock()};
  NetTask& host = ConnectionManagerAccess::state(host_manager);
  host_manager.set_identity(std::string(kHostId), "实验室主机");
  host_manager.regenerate_temp_codes();
  ConnectionSetup setup;
  setup.nat_settings.stun_servers = {std::string(testing::kLabWanIpv4) + ":" + std::to_string(testing::kLabStundPort)};
  const StopFlag program_stop = setup.program_stop;
  host_manager.configure(std::move(setup));
  host_manager.start_signal_and_data_port();
  ASSERT_TRUE(host.lan.data_listener);
  const std::string port = std::to_string(host.lan.data_listener->port);

  // Registered, and the probe has ended with both of its candidates.
  ASSERT_TRUE(eventually([&] {
    host_manager.poll(repaint, false);
    return host_manager.status().signal.online && !host.signal.nat_results;
  })) << testing::startup_log_text();
  ASSERT_EQ(host.signal.ipv6_candidate, "[" + std::string(testing::kLabGlobalClientIpv6) + "]:" + port);
  ASSERT_EQ(host.signal.upnp_candidate, std::string(testing::kLabGatewayExternalIpv4) + ":" + port);

  SignalRegistrationInputs inputs;
  inputs.selection = SignalSelection{{nodes->address(0)}, false};
  inputs.hello = Hello{std::string(kViewerId), "书房电脑", Platform::kWindows, "1.0.1-beta.15"};
  inputs.repaint = std::make_shared<NullRepaintHandle>();
  inputs.relay_allowed = false;
  RegistrationOutcome registered = register_signal_pool(inputs, make_stop_flag());
  ASSERT_TRUE(registered.ok()) << registered.error().text;
  std::unique_ptr<SignalPool> viewer = std::move(registered).value();

  // Polls the host and the viewer until the viewer received a `T`.
  auto viewer_receives = [&]<typename T>(std::vector<T>& out) {
    return eventually([&] {
      host_manager.poll(repaint, false);
      for (SignalEvent& event : viewer->poll()) {
        if (T* value = std::get_if<T>(&event)) out.push_back(std::move(*value));
      }
      return !out.empty();
    });
  };

  viewer->submit(ConnectReq{kSession, std::string(kHostId), "书房电脑", Platform::kWindows, true,
                            std::string(kSecurityPassword)});
  ASSERT_TRUE(eventually([&] {
    host_manager.poll(repaint, false);
    return host_manager.status().pending_request.has_value();
  }));
  host_manager.answer_incoming(true);
  std::vector<AnswerBack> answers;
  ASSERT_TRUE(viewer_receives(answers));
  ASSERT_TRUE(answers[0].accepted) << answers[0].reason;
  ASSERT_TRUE(host_manager.status().accepted_request);

  const size_t from = nodes->event_count();
  viewer->submit(DataPortQuery{std::string(kHostId)});
  std::vector<DataPortAck> acks;
  ASSERT_TRUE(viewer_receives(acks));
  EXPECT_TRUE(nodes->wait_event(testing::starts_with("dpack 0 "), from)) << "the ack went through the node";
  EXPECT_EQ(acks[0].query_text, kHostId);
  EXPECT_EQ(acks[0].candidates, std::string(testing::kLabClientIpv4) + ":" + port + ",[" +
                                    testing::kLabGlobalClientIpv6 + "]:" + port + "," +
                                    testing::kLabGatewayExternalIpv4 + ":" + port + "," +
                                    std::string(kDirectRaceLabel));

  viewer.reset();
  program_stop->store(true);
}

}  // namespace
}  // namespace jx::candidate_reply_lab_test
