// Sessions through the test relay (tools/test_relay) between this process, the viewer, and a
// host peer (a second process, see harness_peer.h), both registered on the test signal node
// (tools/test_signal_node). The node never forwards the data-port query and offers only an
// address nobody listens on, so every session falls back to the relay; the relay admits only
// the tokens the node granted. Cuts of the relay bring the session back under the same request;
// a goodbye from either side ends it for good; a trusted device proves its bound key.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "connect/device_key_proof.h"
#include "connect/host_relay.h"
#include "connect/host_start.h"
#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "connect/signal_state.h"
#include "connect/teardown.h"
#include "connect/viewer_dial.h"
#include "connect/viewer_flow.h"
#include "connect_test_util.h"
#include "crypto/device_proof.h"
#include "harness_peer.h"
#include "net/relay_pairing.h"
#include "proto/node_profile.h"
#include "signal/pool.h"
#include "session/viewer_device_key.h"
#include "store/node_profiles.h"
#include "store/recent.h"
#include "store/trust.h"
#include "support/relay_process.h"
#include "support/require.h"
#include "support/signal_node.h"
#include "support/test_env.h"
#include "../tools/test_relay/grant_token.h"
#include "support/fake_clock.h"
#include "support/connect_fixture.h"

namespace jx::relay_session_test {
namespace {

using testing::data_folder;
using testing::HostPeer;
using testing::peer_log;
using testing::read_text;
using testing::starts_with;

constexpr auto kPass = std::chrono::milliseconds(10);
constexpr std::string_view kRelayKey = "中继共享密钥";
constexpr std::string_view kViewerId = "111222333";

class RelaySessions : public ::testing::Test, public testing::ConnectFixture {
 protected:
  RelaySessions() : ConnectFixture(testing::SkewClock::instance()) {}
  void SetUp() override {
    testing::prepare_harness_viewer(ui, connection);
    nodes = testing::require(testing::SignalNodeProcess::start(1), "signal node");
    relay = testing::require(testing::RelayProcess::start({"--grant-key", std::string(kRelayKey)}), "relay");
    for (const std::string& line : {"relay 0 " + relay->address(), "relaykey 0 " + std::string(kRelayKey),
                                    std::string("dpq 0 drop"), std::string("candidates 0 127.0.0.1:1")}) {
      ASSERT_TRUE(nodes->command_and_wait(line, starts_with("ok"))) << line;
    }
    NodeProfile profile;
    profile.name = "测试节点";
    profile.signals = {nodes->address(0)};
    ASSERT_TRUE(save_node_profile(profile).ok());
  }
  void TearDown() override {
    connection.disconnect_session();
    drop_signal_pool(net);
  }

  // Starts the host peer and waits until the node lists it.
  void start_host() {
    testing::write_profile_naming(host_root.path(), nodes->address(0));
    host = std::make_unique<HostPeer>(host_root.path());
    ASSERT_EQ(host->command("signal"), "done");
    ASSERT_TRUE(testing::eventually([&] {
      std::map<std::string, std::string> status = host->status();
      host_id = status["id"];
      if (status["online"] != "1") return false;
      const std::vector<std::string> ids = nodes->registrations(0);
      return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id.rfind(host_id, 0) == 0; });
    })) << peer_log(host_root.path());
  }

  // Runs viewer passes until `done` holds, noting every stage text shown on the way.
  bool pump(const std::function<bool()>& done) {
    return testing::eventually([&] {
      connection.poll(repaint, true);
      testing::apply_notices(connection, ui);
      const ConnectStage& stage = connection.status().connect_stage;
      if (stage.active()) stages.insert(stage.text);
      std::this_thread::sleep_for(kPass);
      return done();
    });
  }
  bool picture_flows() { return shown.session_info && shown.session_info->frames > 0; }

  // Asks for the host by its ID with its current one-time password.
  void request_host() {
    request_connect(ui, host_id, "HostBox", host->status()["otp"]);
    connection.dispatch_connect_request(*std::exchange(ui.connect_request, std::nullopt));
  }
  // Asks for the host, has its user accept and waits for pictures through the relay.
  void connect_through_relay() {
    request_host();
    ASSERT_TRUE(pump([&] { return host->status()["pending"] == ui.own_id; }))
        << shown.connect_stage.message << host->command("status");
    ASSERT_EQ(host->command("accept"), "done");
    ASSERT_TRUE(pump([&] { return picture_flows(); })) << shown.connect_stage.message << host->command("status")
                                                       << peer_log(host_root.path());
  }
  size_t node_lines(const std::string& prefix, size_t from = 0) { return nodes->events(starts_with(prefix), from).size(); }

  testing::TempDir host_root;
  std::unique_ptr<testing::SignalNodeProcess> nodes;
  std::unique_ptr<testing::RelayProcess> relay;
  std::unique_ptr<HostPeer> host;
  std::string host_id;
  std::set<std::string> stages;
};

TEST_F(RelaySessions, FallsBackToTheRelayAndComesBackAfterACut) {
  start_host();
  const size_t start = nodes->event_count();
  connect_through_relay();
  EXPECT_TRUE(stages.count(std::string(kStageSwitchToRelay))) << "stages seen: " << stages.size();
  EXPECT_EQ(shown.session_info->route_label, "中继");
  const std::string host_log = peer_log(host_root.path());
  EXPECT_NE(host_log.find("被控端加入中继配对（会话 "), std::string::npos) << host_log;
  EXPECT_NE(host_log.find(format_text(kHostRelayConnectedLog, {"中继"})), std::string::npos) << host_log;
  ASSERT_FALSE(load_recent_connections().empty());
  EXPECT_EQ(load_recent_connections().front().route_label, "中继");
  const std::string request_id = host->status()["request_id"];
  ASSERT_NE(request_id, "-");

  // The relay drops the pair: both sides wait for the resume, which comes back under the same
  // request without a new Connect or a new approval. The node hands the host its copy of the
  // grant a while later, so the host's wait can be seen.
  const std::optional<uint64_t> pairing = relay->wait_paired(0);
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(nodes->command_and_wait("grant 0 host-delay 1500", starts_with("ok")));
  const size_t before_cut = nodes->event_count();
  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay->cut(*pairing));
  ASSERT_TRUE(pump([&] { return !picture_flows(); }));
  bool host_waited = false;
  ASSERT_TRUE(pump([&] {
    if (host->status()["wait_status"] == kHostWaitResume) host_waited = true;
    return picture_flows();
  })) << shown.connect_stage.message << host->command("status") << peer_log(host_root.path());
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut_at);
  std::cout << "[ relay ] picture back " << gap.count() << " ms after the cut\n";
  RecordProperty("resume_gap_ms", std::to_string(gap.count()));
  EXPECT_TRUE(stages.count(std::string(kStageResume)));
  EXPECT_TRUE(host_waited);
  const std::vector<std::string> resumes = nodes->events(starts_with("relay 0 "), before_cut);
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_NE(resumes[0].find(" 34 " + request_id + " "), std::string::npos) << resumes[0];
  EXPECT_NE(resumes[0].find("pinned=" + relay->address()), std::string::npos) << resumes[0];
  EXPECT_EQ(node_lines("connect 0 ", start), 1u);
  EXPECT_EQ(host->status()["request_id"], request_id);
  EXPECT_EQ(host->status()["pending"], "-");
  const std::string audit = read_text(data_folder(host_root.path()) / "audit.log");
  size_t accepts = 0;
  for (size_t at = audit.find(kAcceptAudit); at != std::string::npos; at = audit.find(kAcceptAudit, at + 1)) ++accepts;
  EXPECT_EQ(accepts, 1u) << audit;

  // A second cut of the same request gets no window: the session ends for both.
  const size_t before_second = nodes->event_count();
  const std::optional<uint64_t> second_pairing = relay->wait_paired(relay->event_count() - 1);
  ASSERT_TRUE(second_pairing);
  ASSERT_TRUE(relay->cut(*second_pairing));
  ASSERT_TRUE(pump([&] { return !shown.session_info && !shown.connect_stage.active(); })) << shown.connect_stage.text;
  ASSERT_TRUE(ui.toast);
  EXPECT_EQ(ui.toast->text, kDataChannelLost);
  EXPECT_TRUE(testing::eventually([&] { return host->status()["session"] == "none"; }));
  EXPECT_TRUE(testing::eventually([&] { return host->status()["toast"] == "远程会话已结束：数据通道已断开"; }))
      << host->command("status");
  EXPECT_EQ(node_lines("relay 0 ", before_second), 0u);
}

TEST_F(RelaySessions, AViewerSideCutBeforeTheHostsIsReplayedOnceTheHostNoticesIt) {
  start_host();
  connect_through_relay();
  const std::string request_id = host->status()["request_id"];
  const std::optional<uint64_t> pairing = relay->wait_paired(0);
  ASSERT_TRUE(pairing);
  // The viewer asks for the resume while the host's side still stands: the host keeps the
  // grant and pairs once its own side breaks.
  ASSERT_TRUE(relay->cut_viewer(*pairing, 2000));
  ASSERT_TRUE(pump([&] { return !picture_flows(); }));
  ASSERT_TRUE(pump([&] { return picture_flows(); })) << shown.connect_stage.message << host->command("status")
                                                     << peer_log(host_root.path());
  EXPECT_EQ(host->status()["request_id"], request_id);
  EXPECT_EQ(node_lines("connect 0 "), 1u);
}

// The node drops the host's link while the session runs through the relay; the host registers
// again. A later cut of the relay is still resumed: the host keeps the request's route through
// the new registration, takes the resume grant and pairs.
TEST_F(RelaySessions, AHostNodeLinkDropAndReturnKeepsTheResume) {
  start_host();
  connect_through_relay();
  const std::string request_id = host->status()["request_id"];
  const size_t before_drop = nodes->event_count();
  ASSERT_TRUE(nodes->command_and_wait("close 0 " + host_id, starts_with("closed 0 ")));
  ASSERT_TRUE(testing::eventually([&] { return host->status()["online"] == "0"; }));
  ASSERT_EQ(host->command("advance 6000"), "done");  // the host's retry is due
  ASSERT_TRUE(nodes->wait_event(starts_with("registered 0 "), before_drop));
  ASSERT_TRUE(testing::eventually([&] { return host->status()["online"] == "1"; }));
  EXPECT_NE(peer_log(host_root.path()).find(format_text(kNodeLinkLostLog, {nodes->address(0), kNodeConnectionLost})),
            std::string::npos)
      << peer_log(host_root.path());
  ASSERT_TRUE(picture_flows());

  const std::optional<uint64_t> pairing = relay->wait_paired(0);
  ASSERT_TRUE(pairing);
  const size_t before_cut = nodes->event_count();
  ASSERT_TRUE(relay->cut(*pairing));
  ASSERT_TRUE(pump([&] { return !picture_flows(); }));
  ASSERT_TRUE(pump([&] { return picture_flows(); })) << shown.connect_stage.message << host->command("status")
                                                     << peer_log(host_root.path());
  EXPECT_TRUE(stages.count(std::string(kStageResume)));
  EXPECT_EQ(node_lines("host-grant 0 ", before_cut), 1u);
  EXPECT_EQ(host->status()["request_id"], request_id);
  EXPECT_EQ(node_lines("connect 0 "), 1u);
}

// The node drops the viewer's link while the session runs through the relay, and the relay
// then cuts the pair, while the viewer is still waiting for its new registration or once it has
// it. The viewer keeps its resume: it asks once it is registered again, and the picture comes
// back under the same request.
TEST_F(RelaySessions, AViewerNodeLinkDropKeepsTheResume) {
  start_host();
  for (bool registered_before_cut : {false, true}) {
    SCOPED_TRACE(registered_before_cut ? "registered again before the cut" : "cut while the viewer is unregistered");
    const size_t relay_from = relay->event_count();
    const size_t start = nodes->event_count();
    connect_through_relay();
    const std::string request_id = host->status()["request_id"];
    const std::optional<uint64_t> pairing = relay->wait_paired(relay_from);
    ASSERT_TRUE(pairing);
    ASSERT_TRUE(nodes->command_and_wait("close 0 " + std::string(kViewerId), starts_with("closed 0 ")));
    ASSERT_TRUE(pump([&] { return !shown.signal.online; }));
    if (registered_before_cut) {
      testing::SkewClock::instance().advance_ms(6'000);  // the retry is due
      ASSERT_TRUE(pump([&] { return shown.signal.online; })) << shown.signal.error_text;
    }
    const size_t before_cut = nodes->event_count();
    stages.clear();
    ASSERT_TRUE(relay->cut(*pairing));
    ASSERT_TRUE(pump([&] { return !picture_flows(); }));
    if (!registered_before_cut) {
      ASSERT_TRUE(pump([&] { return shown.connect_stage.active() && shown.connect_stage.text == kStageResume; }))
          << shown.connect_stage.message;
      EXPECT_EQ(node_lines("relay 0 ", before_cut), 0u);
      testing::SkewClock::instance().advance_ms(6'000);  // the retry is due, inside the window
    }
    ASSERT_TRUE(pump([&] { return picture_flows(); })) << shown.connect_stage.message << host->command("status")
                                                       << peer_log(host_root.path());
    EXPECT_TRUE(stages.count(std::string(kStageResume)));
    const std::vector<std::string> resumes = nodes->events(starts_with("relay 0 "), before_cut);
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_NE(resumes[0].find(" 34 " + request_id + " "), std::string::npos) << resumes[0];
    EXPECT_EQ(host->status()["request_id"], request_id);
    EXPECT_EQ(node_lines("connect 0 ", start), 1u);
    connection.disconnect_session();
    ASSERT_TRUE(testing::eventually([&] { return host->status()["session"] == "none"; }));
  }
}

// One network blip takes the host's node link and the relay pair together. The viewer's first
// resume request finds the host unregistered (its new registration is 6 s away): the viewer
// meets nobody at the relay. The host keeps its window meanwhile, registers again, and the
// viewer's second request within the window brings the picture back.
TEST_F(RelaySessions, AHostNodeLinkAndRelayDroppingTogetherStillResume) {
  start_host();
  connect_through_relay();
  const std::string request_id = host->status()["request_id"];
  const std::optional<uint64_t> pairing = relay->wait_paired(0);
  ASSERT_TRUE(pairing);
  const size_t before_cut = nodes->event_count();
  const size_t relay_before_cut = relay->event_count();
  ASSERT_TRUE(nodes->command_and_wait("close 0 " + host_id, starts_with("closed 0 ")));
  ASSERT_TRUE(relay->cut(*pairing));
  ASSERT_TRUE(testing::eventually([&] {
    std::map<std::string, std::string> status = host->status();
    return status["online"] == "0" && status["wait_status"] == kHostWaitResume;
  })) << host->command("status");

  // The viewer's first request: granted to it alone, and it waits at the relay.
  ASSERT_TRUE(pump([&] { return node_lines("relay 0 ", before_cut) == 1; })) << shown.connect_stage.message;
  EXPECT_EQ(node_lines("host-grant 0 ", before_cut), 0u);
  const auto viewer_at_relay = [](std::string_view line) { return line.starts_with("auth ") && line.ends_with(" viewer"); };
  ASSERT_TRUE(pump([&] { return !relay->events(viewer_at_relay, relay_before_cut).empty(); })) << shown.connect_stage.message;
  // The host's retry is due: registered again, still in its window.
  ASSERT_EQ(host->command("advance 6000"), "done");
  ASSERT_TRUE(testing::eventually([&] { return host->status()["online"] == "1"; })) << peer_log(host_root.path());
  EXPECT_EQ(host->status()["wait_status"], kHostWaitResume);
  // Nobody came to the viewer at the relay; it asks again within its window.
  testing::SkewClock::instance().advance_ms(kViewerRelayPairingSeconds * 1000);
  ASSERT_TRUE(pump([&] { return picture_flows(); })) << shown.connect_stage.message << host->command("status")
                                                     << peer_log(host_root.path());
  const std::vector<std::string> resumes = nodes->events(starts_with("relay 0 "), before_cut);
  ASSERT_EQ(resumes.size(), 2u);
  for (const std::string& resume : resumes) EXPECT_NE(resume.find(" 34 " + request_id + " "), std::string::npos) << resume;
  EXPECT_EQ(node_lines("host-grant 0 ", before_cut), 1u);
  EXPECT_EQ(host->status()["request_id"], request_id);
  EXPECT_EQ(host->status()["pending"], "-");
  EXPECT_EQ(node_lines("connect 0 "), 1u);
}

TEST_F(RelaySessions, ANodeIgnoringTheResumeLetsTheWindowClose) {
  start_host();
  ASSERT_TRUE(nodes->command_and_wait("grant 0 ignore-resume", starts_with("ok")));
  connect_through_relay();
  const std::optional<uint64_t> pairing = relay->wait_paired(0);
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(relay->cut(*pairing));
  ASSERT_TRUE(pump([&] { return shown.connect_stage.active() && shown.connect_stage.text == kStageResume; }));
  ASSERT_TRUE(pump([&] { return host->status()["wait_status"] == kHostWaitResume; }));
  // Past the 15-s window on both clocks.
  testing::SkewClock::instance().advance_ms(16'000);
  ASSERT_EQ(host->command("advance 16000"), "done");
  ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); }));
  EXPECT_EQ(shown.connect_stage.message, kResumeWindowClosed);
  EXPECT_TRUE(testing::eventually([&] { return host->status()["wait_status"] == "-"; }));
}

TEST_F(RelaySessions, AGoodbyeFromEitherSideEndsTheSessionWithoutAResume) {
  start_host();
  // The viewer leaves: the host shows the end at once and waits for nothing.
  connect_through_relay();
  size_t from = nodes->event_count();
  connection.disconnect_session();
  ASSERT_TRUE(testing::eventually([&] { return host->status()["toast"] == "远程会话已结束：对方已断开"; }))
      << host->command("status");
  EXPECT_EQ(host->status()["wait_status"], "-");
  EXPECT_EQ(node_lines("relay 0 ", from), 0u);

  // The host leaves: the viewer says so and asks for no resume.
  connect_through_relay();
  from = nodes->event_count();
  ASSERT_EQ(host->command("disconnect"), "done");
  ASSERT_TRUE(pump([&] { return !shown.session_info && ui.toast; }));
  EXPECT_EQ(ui.toast->text, "对方已断开");
  EXPECT_FALSE(shown.connect_stage.active());
  EXPECT_EQ(node_lines("relay 0 ", from), 0u);
}

// Refusals through the node say what happened on both sides: a wrong password (the host's user
// is told, and its audit log keeps it) and the host's user declining.
TEST_F(RelaySessions, AWrongPasswordAndADeclineThroughTheNodeSayWhatHappened) {
  start_host();
  request_connect(ui, host_id, "HostBox", "不是这个密码");
  connection.dispatch_connect_request(*std::exchange(ui.connect_request, std::nullopt));
  ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); })) << shown.connect_stage.text;
  EXPECT_EQ(shown.connect_stage.message, "密码不正确");
  EXPECT_TRUE(testing::eventually([&] { return host->status()["toast"] == "已拒绝对方的连接请求：密码不正确"; }))
      << host->command("status");
  const std::string audit = read_text(data_folder(host_root.path()) / "audit.log");
  EXPECT_NE(audit.find("拒绝连接请求  ViewerBox (" + std::string(kViewerId) + ")：密码不正确"), std::string::npos) << audit;

  request_host();
  ASSERT_TRUE(pump([&] { return host->status()["pending"] == ui.own_id; })) << shown.connect_stage.message;
  ASSERT_EQ(host->command("reject"), "done");
  ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); })) << shown.connect_stage.text;
  EXPECT_EQ(shown.connect_stage.message, "对方拒绝了连接");
}

TEST_F(RelaySessions, RelayFailuresEndTheAttemptWithTheirTexts) {
  start_host();
  struct Case {
    std::string node_command;
    std::string expected;  // the failure text
    std::string_view stage;  // the route stage it failed in ("" : not checked)
    bool forced_relay = false;  // the viewer's profile forces the test relay
    bool host_ignores = false;  // the host's copy is refused: it never joins the pairing
  };
  const Case cases[] = {
      {"grant 0 refuse", "中继不可用：无可用中继", ""},
      {"relaykey 0 另一把密钥", "中继连接失败：配对阶段：中继拒绝：未登记的中继授权", kRouteRelayDial},
      // The relay holds the viewer and says it waits; the host never comes.
      {"grant 0 host-refuse", "中继连接失败：配对阶段：对方未在时限内到达中继", kRouteRelayDial, false, true},
      {"grant 0 other 127.0.0.1:2", std::string(kRelayDiffersFromPolicy), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_command);
    ASSERT_TRUE(nodes->command_and_wait(c.node_command, starts_with("ok")));
    if (c.forced_relay) {
      NodeProfile profile;
      profile.name = "锁定中继";
      profile.signals = {nodes->address(0)};
      profile.relays = {relay->address()};
      profile.policy = WirePolicy{WirePolicyKind::kForcedRelay, relay->address()};
      ASSERT_TRUE(save_node_profile(profile).ok());
    }
    const auto host_joins = [&] {
      const std::string log = peer_log(host_root.path());
      size_t count = 0;
      for (size_t at = log.find("被控端加入中继配对"); at != std::string::npos; at = log.find("被控端加入中继配对", at + 1)) {
        ++count;
      }
      return count;
    };
    const size_t joins_before = host_joins();
    request_host();
    ASSERT_TRUE(pump([&] { return host->status()["pending"] == ui.own_id; })) << shown.connect_stage.message;
    ASSERT_EQ(host->command("accept"), "done");
    ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); })) << shown.connect_stage.text;
    EXPECT_EQ(shown.connect_stage.message, c.expected);
    if (!c.stage.empty()) {
      EXPECT_EQ(net.route.stage, c.stage);
    }
    EXPECT_FALSE(shown.session_info);
    if (c.host_ignores) {
      EXPECT_EQ(host_joins(), joins_before);
    }
    ASSERT_TRUE(nodes->command_and_wait("grant 0 normal", starts_with("ok")));
    ASSERT_TRUE(nodes->command_and_wait("relaykey 0 " + std::string(kRelayKey), starts_with("ok")));
    // The host's user closes its wait before the next row.
    ASSERT_EQ(host->command("disconnect"), "done");
    ASSERT_TRUE(testing::eventually([&] {
      std::map<std::string, std::string> status = host->status();
      return status["wait"] == "0" && status["session"] == "none";
    })) << host->command("status");
    connection.close_connect_card();
  }
}

// The viewer's relay attempt ends before it reaches the relay (its profile pins another relay than
// the one granted), so the host waits at the relay alone. Once the relay has held it longer than
// a viewer waits there, the host stops waiting for that viewer instead of running to its 40-s
// limit.
TEST_F(RelaySessions, AHostAloneAtTheRelayStopsWaitingForAViewerThatGaveUp) {
  start_host();
  NodeProfile profile;
  profile.name = "锁定中继";
  profile.signals = {nodes->address(0)};
  profile.relays = {"127.0.0.1:2"};
  profile.policy = WirePolicy{WirePolicyKind::kForcedRelay, "127.0.0.1:2"};
  ASSERT_TRUE(save_node_profile(profile).ok());
  ASSERT_TRUE(nodes->command_and_wait("grant 0 other " + relay->address(), starts_with("ok")));
  const size_t relay_from = relay->event_count();
  request_host();
  ASSERT_TRUE(pump([&] { return host->status()["pending"] == ui.own_id; })) << shown.connect_stage.message;
  ASSERT_EQ(host->command("accept"), "done");
  ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); })) << shown.connect_stage.text;
  EXPECT_EQ(shown.connect_stage.message, kRelayDiffersFromPolicy);
  ASSERT_TRUE(relay->wait_event([](std::string_view line) { return line.starts_with("auth ") && line.ends_with(" host"); },
                                relay_from));
  EXPECT_EQ(host->status()["wait"], "1");
  // The host's time there is moved on only once it has read the relay's answer that it waits:
  // a host that never heard it would rightly blame the relay.
  const std::string held = std::string(kRelayHoldsThisSideLog.substr(0, kRelayHoldsThisSideLog.find("{}")));
  ASSERT_TRUE(testing::eventually([&] { return peer_log(host_root.path()).find(held) != std::string::npos; }))
      << peer_log(host_root.path());

  ASSERT_EQ(host->command("advance 12000"), "done");  // the host's time at the relay runs out
  ASSERT_TRUE(testing::eventually([&] { return host->status()["wait"] == "0"; })) << host->command("status");
  std::map<std::string, std::string> status = host->status();
  EXPECT_EQ(status["status_text"], kHostViewerNeverCame);
  EXPECT_EQ(status["toast"], kHostViewerNeverCame);
  EXPECT_EQ(status["accepted"], "0");
  EXPECT_EQ(status["active_request"], "0");
  EXPECT_NE(peer_log(host_root.path()).find(format_text(kHostRelayFailedLog, {kRelayPeerAbsent})), std::string::npos)
      << peer_log(host_root.path());
  EXPECT_NE(peer_log(host_root.path()).find(std::string(kHostViewerNeverCame)), std::string::npos)
      << peer_log(host_root.path());
}

// The node refuses the viewer a relay and hands the host its copy of the refusal: both sides
// end with the node's reason, the host a few seconds later (it gives the viewer a moment to
// come another way) instead of at its 40-s limit.
TEST_F(RelaySessions, ARelayRefusedToTheViewerEndsTheHostsWaitWithTheReason) {
  start_host();
  ASSERT_TRUE(nodes->command_and_wait("grant 0 refuse", starts_with("ok")));
  request_host();
  ASSERT_TRUE(pump([&] { return host->status()["pending"] == ui.own_id; })) << shown.connect_stage.message;
  ASSERT_EQ(host->command("accept"), "done");
  ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); })) << shown.connect_stage.text;
  EXPECT_EQ(shown.connect_stage.message, "中继不可用：无可用中继");
  ASSERT_TRUE(testing::eventually([&] {
    return peer_log(host_root.path()).find(format_text(kHostRelayRefusedLog, {"中继不可用：无可用中继"})) != std::string::npos;
  })) << peer_log(host_root.path());
  EXPECT_EQ(host->status()["wait"], "1");

  ASSERT_EQ(host->command("advance " + std::to_string(kRelayRefusalGraceMs)), "done");
  ASSERT_TRUE(testing::eventually([&] { return host->status()["wait"] == "0"; })) << host->command("status");
  std::map<std::string, std::string> status = host->status();
  EXPECT_EQ(status["toast"], "中继不可用：无可用中继");
  EXPECT_EQ(status["accepted"], "0");
  EXPECT_EQ(status["active_request"], "0");
}

// The relay pairs the viewer with a host that refuses its password proof: the attempt fails in
// the relay's authentication stage with the host's reason.
TEST_F(RelaySessions, AHandshakeRefusedThroughTheRelayFailsInItsStage) {
  start_host();
  ASSERT_TRUE(nodes->command_and_wait("grant 0 host-drop", starts_with("ok")));
  const size_t from = nodes->event_count();
  request_host();
  ASSERT_TRUE(pump([&] { return host->status()["pending"] == ui.own_id; })) << shown.connect_stage.message;
  ASSERT_EQ(host->command("accept"), "done");
  std::optional<std::string> relay_request;
  ASSERT_TRUE(pump([&] { return (relay_request = nodes->wait_event(starts_with("relay 0 "), from, 0)).has_value(); }))
      << shown.connect_stage.text << shown.connect_stage.message;
  // "relay 0 #C KIND SESSION TARGET ..."
  std::istringstream words(*relay_request);
  std::string word;
  uint64_t session = 0;
  words >> word >> word >> word >> word >> session;
  testing::ToolProcess impostor;
  ASSERT_TRUE(impostor
                  .spawn({JX_TEST_PEER_PATH, "host", "--password", "另一个密码", "--relay", relay->address(), "--session",
                          std::to_string(session), "--token", grant_token(std::string(kRelayKey), session)})
                  .ok());
  ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); })) << shown.connect_stage.text;
  EXPECT_EQ(shown.connect_stage.message, "中继连接失败：认证阶段：密码不正确");
  EXPECT_EQ(net.route.stage, kRouteRelayAuth);
  EXPECT_TRUE(impostor.wait_event(starts_with("refused")).has_value());
}

// Writes the viewer's device key into the host's trusted list (with `public_key`, or the
// viewer's own key when none is given) and returns the viewer's own public key.
Key32 trust_viewer_on_host(const std::filesystem::path& host_root, const std::optional<Key32>& public_key) {
  const Key32 seed = testing::require(load_or_create_device_key(data_dir()), "device key");
  const Key32 own = sign_device_proof(seed, Key32{}).public_key;
  EXPECT_TRUE(create_private_dirs(data_folder(host_root)).ok());
  TrustRecord record;
  record.permissions.input = true;
  record.device_key = public_key.value_or(own);
  std::ofstream(data_folder(host_root) / "whitelist.txt", std::ios::binary)
      << format_trust_line(kViewerId, record) << "\n";
  return own;
}

TEST_F(RelaySessions, TrustGivenOnceBindsTheKeyAndAdmitsTheNextRequestUnasked) {
  start_host();
  request_host();
  ASSERT_TRUE(pump([&] { return host->status()["pending"] == ui.own_id; })) << shown.connect_stage.message;
  ASSERT_EQ(host->command("trust-accept"), "done");
  ASSERT_TRUE(pump([&] { return picture_flows(); })) << shown.connect_stage.message << peer_log(host_root.path());
  // The first session under trust binds the key the viewer proved.
  const Key32 seed = testing::require(load_or_create_device_key(data_dir()), "device key");
  const Key32 own = sign_device_proof(seed, Key32{}).public_key;
  ASSERT_TRUE(testing::eventually([&] {
    const std::string audit = read_text(data_folder(host_root.path()) / "audit.log");
    return audit.find(std::string(kKeyBoundAudit)) != std::string::npos;
  })) << read_text(data_folder(host_root.path()) / "audit.log");
  const std::string whitelist = read_text(data_folder(host_root.path()) / "whitelist.txt");
  std::optional<std::pair<std::string, TrustRecord>> entry = parse_trust_line(whitelist.substr(0, whitelist.find('\n')));
  ASSERT_TRUE(entry) << whitelist;
  EXPECT_EQ(entry->first, kViewerId);
  ASSERT_TRUE(entry->second.device_key);
  EXPECT_EQ(*entry->second.device_key, own);
  connection.disconnect_session();
  ASSERT_TRUE(testing::eventually([&] { return host->status()["session"] == "none"; }));

  // The next request is admitted without asking the host's user.
  request_host();
  ASSERT_TRUE(pump([&] { return picture_flows(); })) << shown.connect_stage.message << host->command("status");
  const std::string audit = read_text(data_folder(host_root.path()) / "audit.log");
  EXPECT_EQ(audit.find(kAcceptAudit), audit.rfind(kAcceptAudit)) << audit;
}

TEST_F(RelaySessions, ATrustedDeviceGetsInByItsKeyAndAnotherKeyIsRefused) {
  // The bound key is the viewer's: no dialog on the host, the session starts.
  trust_viewer_on_host(host_root.path(), std::nullopt);
  start_host();
  request_host();
  ASSERT_TRUE(pump([&] { return picture_flows(); })) << shown.connect_stage.message << host->command("status")
                                                     << peer_log(host_root.path());
  EXPECT_EQ(read_text(data_folder(host_root.path()) / "audit.log").find(kAcceptAudit), std::string::npos);
  connection.disconnect_session();
  ASSERT_TRUE(testing::eventually([&] { return host->status()["session"] == "none"; }));

  // Another key is bound: refused with the toast and the audit line, no session.
  Key32 other{};
  other[0] = 0x42;
  const Key32 foreign = sign_device_proof(other, Key32{}).public_key;
  trust_viewer_on_host(host_root.path(), foreign);
  request_host();
  ASSERT_TRUE(testing::eventually([&] {
    connection.poll(repaint, true);
    testing::apply_notices(connection, ui);
    std::this_thread::sleep_for(kPass);
    return host->status()["toast"] == kKeyRejectedToast;
  })) << host->command("status") << peer_log(host_root.path());
  EXPECT_NE(read_text(data_folder(host_root.path()) / "audit.log")
                .find(std::string(kKeyRejectedAudit) + "  " + std::string(kViewerId)),
            std::string::npos)
      << read_text(data_folder(host_root.path()) / "audit.log");
  EXPECT_FALSE(picture_flows());
  EXPECT_EQ(host->status()["session"], "none");
}

}  // namespace
}  // namespace jx::relay_session_test
