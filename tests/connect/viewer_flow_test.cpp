// The viewer's connect flow without a host: route choice on the host's answer, the race list,
// the dispatch rules, the stage time-out and the fall-back to a relay.

#include "connect/viewer_flow.h"
#include "connect/viewer_dial.h"
#include "session/direct_dial.h"

#include <gtest/gtest.h>

#include <thread>

#include "connect/route_history.h"
#include "connect/shell_actions.h"
#include "connect_test_util.h"
#include "store/node_profiles.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::viewer_flow_test {
namespace {


// A viewer that asked 书房电脑 (123456789) by its device ID through node-a, with the password
// "pw", and waits for the answer; the stage began now. The program starts with the route
// history `route`; `forced_relay` is the node profile's relay for every session (none: the
// automatic policy).
struct AwaitingAnswer : testing::ConnectFixture {
  explicit AwaitingAnswer(Clock& time = machine_clock(), RouteDiagnostics route = {}, std::string forced_relay = {})
      : ConnectFixture(time) {
    ConnectionSetup setup;
    setup.route = std::move(route);
    connection.configure(std::move(setup));
    connection.set_identity("111222333", "本机");
    if (!testing::save_profile_naming_node_a(std::move(forced_relay))) return;
    node.serve(connection);
    request = testing::ask_by_id(connection, repaint, node, ConnectRequest{"123456789", "书房电脑", "pw"}).value_or(0);
  }
  // The node delivers `answer`, and one pass takes it.
  void answer(AnswerBack answer) {
    ASSERT_TRUE(node.delivers(SignalEvent(std::move(answer))));
    pass();
  }
  AnswerBack accepted() const {
    AnswerBack answer;
    answer.session_id = request;
    answer.accepted = true;
    answer.candidates = {{"192.168.1.5:21118", CandidateKind::kKind0}};
    return answer;
  }
  const ConnectStage& stage() const { return connection.status().connect_stage; }

  testing::FakeNode node;
  uint64_t request = 0;  // the session number of the connect request; 0: none reached the node
  std::vector<WireMessage> submitted;

  // What reached the node since the connect request, in order.
  const std::vector<WireMessage>& sent() {
    for (WireMessage& message : node.sent()) submitted.push_back(std::move(message));
    return submitted;
  }
};

// The route history of a device reached last through node-a and relay-a, and before that
// through another node.
RouteDiagnostics history_through_relay_a() {
  RouteDiagnostics route;
  route.salt = 9;
  add_route_record(route, "中继", "other-node:21116", "relay-x:9000", "123456789");  // older, other node
  add_route_record(route, "中继", "node-a:21116", "relay-a:9000", "123456789");
  return route;
}

template <typename T>
const T* submitted_as(AwaitingAnswer& s, size_t index) {
  const std::vector<WireMessage>& submitted = s.sent();
  if (index >= submitted.size()) return nullptr;
  return std::get_if<T>(&submitted[index].value);
}

std::vector<AnswerCandidate> answer_list(std::initializer_list<const char*> texts) {
  std::vector<AnswerCandidate> list;
  for (const char* text : texts) list.push_back(AnswerCandidate{text, CandidateKind::kKind0});
  return list;
}

TEST(RaceCandidates, ReplyFirstThenAnswerSortedByScope) {
  const std::string label(kDirectRaceLabel);
  const std::vector<std::string> list =
      race_candidates(std::string(" 192.168.1.5:21118, 8.8.8.8:21118,,100.64.1.2:21118 "),
                      answer_list({"203.0.113.5:1", " 192.168.1.5:21118", "10.0.0.2:5", "", "not-an-address",
                                   "10.0.0.3:0", label.c_str(), label.c_str()}));
  EXPECT_EQ(list, (std::vector<std::string>{"192.168.1.5:21118", "10.0.0.2:5", "8.8.8.8:21118", "203.0.113.5:1",
                                            label, "100.64.1.2:21118"}));
  EXPECT_EQ(race_candidates(std::nullopt, answer_list({"[fd7a:115c:a1e0::1]:1", "[::1]:2"})),
            (std::vector<std::string>{"[::1]:2", "[fd7a:115c:a1e0::1]:1"}));
}

TEST(RaceCandidates, AHugeListIsCutToWhatTheRaceUsesWithoutLosingALateLocalAddress) {
  std::vector<AnswerCandidate> huge;
  for (uint32_t i = 0; i < 300'000; ++i) {
    huge.push_back({"203.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":" +
                        std::to_string(1 + i / 65536),
                    CandidateKind::kKind0});
  }
  huge.push_back({"192.168.1.9:21118", CandidateKind::kKind0});
  const std::vector<std::string> list = race_candidates(std::nullopt, huge);
  ASSERT_EQ(list.size(), 1 + kMaxDirectCandidates);
  EXPECT_EQ(list.front(), "192.168.1.9:21118");
  EXPECT_EQ(list[1], "203.0.0.0:1");
  EXPECT_EQ(list.back(), "203.0.0.7:1");
}

TEST(HandleConnectAnswer, RefusalsRecordTheirStage) {
  struct Case {
    std::string reason, message, stage;
  };
  const Case cases[] = {
      {"对方不在线", "对方不在线", "设备查询"},
      {"", "对方拒绝了连接", "设备授权"},
  };
  for (const Case& c : cases) {
    testing::ScopedLocalAppData data;
    AwaitingAnswer s;
    ASSERT_NE(s.request, 0u);
    AnswerBack answer;
    answer.session_id = s.request;
    answer.reason = c.reason;
    s.answer(answer);
    EXPECT_TRUE(s.stage().failed());
    EXPECT_EQ(s.stage().message, c.message);
    EXPECT_EQ(s.connection.route().stage, c.stage);
    ASSERT_TRUE(s.connection.route().last_failure);
    EXPECT_EQ(s.connection.route().last_failure->stage, c.stage);
    EXPECT_EQ(s.connection.route().signal, "node-a:21116");
  }
}

// An answer counts once, and only for the request that awaits it: one for another request, or
// the same answer again once the race it opened runs, changes nothing.
TEST(HandleConnectAnswer, ForeignAnswersAreDropped) {
  testing::LastingFakeClock clock;
  AwaitingAnswer s(*clock);
  ASSERT_NE(s.request, 0u);
  AnswerBack other = s.accepted();
  other.session_id = s.request + 1;
  s.answer(other);
  EXPECT_TRUE(s.stage().active());
  EXPECT_EQ(s.stage().text, kStageContacting);
  EXPECT_FALSE(s.net.attempt.racing());
  EXPECT_TRUE(s.sent().empty());

  s.answer(s.accepted());
  ASSERT_TRUE(s.net.attempt.racing());
  const int64_t deadline = s.net.attempt.racing()->race.deadline_ms;
  ASSERT_EQ(s.sent().size(), 1u);  // the host's data port is asked for
  clock->advance_ms(100);
  s.answer(s.accepted());
  EXPECT_TRUE(s.stage().active());
  EXPECT_EQ(s.stage().text, kStageP2p);
  ASSERT_TRUE(s.net.attempt.racing());
  EXPECT_EQ(s.net.attempt.racing()->race.deadline_ms, deadline);
  EXPECT_EQ(s.sent().size(), 1u);
}

TEST(HandleConnectAnswer, RememberedRelayFirstThenReplayGoesDirect) {
  testing::LastingFakeClock clock;
  AwaitingAnswer s(*clock, history_through_relay_a());
  ASSERT_NE(s.request, 0u);

  s.answer(s.accepted());
  EXPECT_TRUE(std::holds_alternative<attempt_stage::AwaitingRelay>(s.net.attempt.stage));
  EXPECT_EQ(s.connection.route().stage, "上次成功中继配对");
  EXPECT_EQ(s.net.attempt.remembered_relay, "relay-a:9000");
  ASSERT_TRUE(s.net.attempt.saved_answer);
  const auto* pinned = submitted_as<WireMessage::RelayRequestPinned>(s, 0);
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(pinned->request.relay_addr, "relay-a:9000");

  // The relay never pairs: at the stage's time-out the saved answer is replayed and the direct
  // race follows; the replay uses the answer up.
  clock->advance_ms(18'001);
  s.pass();
  EXPECT_FALSE(s.net.attempt.saved_answer);
  EXPECT_TRUE(s.connection.route().relay.empty());
  ASSERT_TRUE(s.net.attempt.racing());
  EXPECT_EQ(s.net.attempt.racing()->race.deadline_ms, clock->monotonic_ms() + 400);
  EXPECT_EQ(s.stage().text, "P2P 直连中");
  EXPECT_NE(submitted_as<DataPortQuery>(s, 1), nullptr);
}

// The newest route of the device went through another node: it is ignored, and the answer
// opens the direct race. A profile that sends every session through its relay asks for that
// relay instead, with a new stage.
TEST(HandleConnectAnswer, RouteOfAnotherNodeIsIgnoredAndDesignatedRelayWins) {
  for (const std::string forced_relay : {"", "relay-d:9000"}) {
    SCOPED_TRACE(forced_relay);
    testing::LastingFakeClock clock;
    RouteDiagnostics route;
    add_route_record(route, "中继", "other-node:21116", "relay-x:9000", "123456789");
    AwaitingAnswer s(*clock, route, forced_relay);
    ASSERT_NE(s.request, 0u);
    clock->advance_ms(1'000);
    s.answer(s.accepted());
    EXPECT_FALSE(s.net.attempt.remembered_relay);
    EXPECT_EQ(s.stage().started_at_ms, clock->monotonic_ms());
    if (forced_relay.empty()) {
      EXPECT_EQ(s.stage().text, kStageP2p);
      EXPECT_NE(submitted_as<DataPortQuery>(s, 0), nullptr);
      continue;
    }
    EXPECT_EQ(s.stage().text, "指定中继分配");
    const auto* pinned = submitted_as<PinnedRelayRequest>(s, 0);
    ASSERT_NE(pinned, nullptr);
    EXPECT_EQ(pinned->relay_addr, "relay-d:9000");
  }
}

TEST(DirectRace, WaitsForTheReplyOrTheDeadline) {
  for (bool card_closed : {true, false}) {
    SCOPED_TRACE(card_closed ? "the card is closed" : "a newer attempt");
    testing::LastingFakeClock clock;
    AwaitingAnswer s(*clock);
    s.answer(s.accepted());
    EXPECT_TRUE(s.net.attempt.racing());
    clock->advance_ms(399);
    s.pass();
    EXPECT_TRUE(s.net.attempt.racing());
    // The race is dropped without a dial when the user closes the card. Every newer attempt
    // drops the race itself; should one leave it, the race still does not dial for the old
    // request.
    if (card_closed) {
      s.connection.close_connect_card();
    } else {
      s.net.attempt.request_id = 1;
    }
    s.pass();
    EXPECT_FALSE(s.net.attempt.racing());
    EXPECT_FALSE(s.net.attempt.dialling());
  }
}

TEST(DirectRace, FailedRaceSwitchesToRelayKeepingTheStageTime) {
  testing::LastingFakeClock clock;
  AwaitingAnswer s(*clock);
  AnswerBack answer = s.accepted();
  answer.candidates = {{"127.0.0.1:1", CandidateKind::kKind0}};
  s.answer(answer);
  ASSERT_TRUE(s.net.attempt.racing());
  const auto* query = submitted_as<DataPortQuery>(s, 0);
  ASSERT_NE(query, nullptr);
  const std::string query_text = query->query_text;
  clock->advance_ms(100);
  const int64_t stage_began = s.stage().started_at_ms;
  ASSERT_LT(stage_began, clock->monotonic_ms());
  // The host's reply makes the race due; its dial may end within the pass that starts it
  // (nothing listens at either address).
  ASSERT_TRUE(s.node.delivers(DataPortAck{query_text, "127.0.0.1:2"}));
  ASSERT_TRUE(testing::eventually([&] {
    s.pass();
    return !s.net.attempt.racing() && !s.net.attempt.dialling();
  }));
  EXPECT_TRUE(s.stage().active());
  EXPECT_EQ(s.stage().text, "直连不通，切换到中继");
  EXPECT_EQ(s.stage().started_at_ms, stage_began);
  EXPECT_EQ(s.connection.route().stage, "中继分配");
  EXPECT_TRUE(std::holds_alternative<attempt_stage::AwaitingRelay>(s.net.attempt.stage));
  EXPECT_NE(submitted_as<RelayRequest>(s, 1), nullptr);
}

// A registration that waits for this connect holds the time-out off.
TEST(StageTimeout, ARegistrationForTheConnectHoldsItOff) {
  testing::ConnectFixture f;
  testing::FakeNode node;
  ASSERT_TRUE(testing::save_profile_naming_node_a());
  node.hold(f.connection);
  f.connection.dispatch_connect_request(ConnectRequest{"123456789", "书房电脑", "pw"});
  ASSERT_TRUE(testing::eventually([&] { return node.held_registrations() == 1; }));
  f.clock->advance_ms(18'001);
  f.pass();
  EXPECT_TRUE(f.connection.status().connect_stage.active());
  EXPECT_EQ(f.connection.status().connect_stage.text, kStageContacting);
}

// Eighteen seconds of a stage are allowed; after them a saved answer is replayed (here the
// one kept while the remembered relay was asked for), and without one the attempt fails.
TEST(StageTimeout, EighteenSecondsThenReplayOrFailure) {
  testing::LastingFakeClock clock;
  AwaitingAnswer s(*clock, history_through_relay_a());
  AnswerBack saved = s.accepted();
  saved.candidates = {{"127.0.0.1:1", CandidateKind::kKind0}};  // the replay's race stays on this machine
  s.answer(saved);
  ASSERT_TRUE(s.net.attempt.saved_answer);
  clock->advance_ms(18'000);
  s.pass();
  EXPECT_TRUE(s.stage().active());
  EXPECT_TRUE(s.net.attempt.saved_answer);

  clock->advance_ms(1);
  s.pass();
  EXPECT_TRUE(s.stage().active());
  EXPECT_FALSE(s.net.attempt.saved_answer);
  EXPECT_EQ(s.stage().started_at_ms, clock->monotonic_ms());  // the replay's new stage

  clock->advance_ms(18'001);
  s.pass();
  EXPECT_TRUE(s.stage().failed());
  EXPECT_EQ(s.stage().message, "连接超时，请确认对方在线");
  EXPECT_EQ(s.net.attempt.request_id, 0u);
}

struct DispatchFixture : ::testing::Test, testing::ConnectFixture {
  void dispatch(std::string target, std::string password = "pw") {
    request_connect(ui, target, "名称", password);
    connection.dispatch_connect_request(*std::exchange(ui.connect_request, std::nullopt));
  }
};

TEST_F(DispatchFixture, BusyHostDropsTheTarget) {
  ConnectionManagerAccess::accept(net.host_request, 1, "123456789");
  dispatch("127.0.0.1:21118");
  EXPECT_FALSE(ui.connect_request);
  EXPECT_TRUE(shown.connect_stage.none());
}

TEST_F(DispatchFixture, LockedPoliciesRefuseAddresses) {
  for (WirePolicyKind kind : {WirePolicyKind::kLockedSignal, WirePolicyKind::kForcedRelay}) {
    NodeProfile profile;
    profile.name = "锁定";
    profile.signals = {"10.0.0.1:21116"};
    profile.relays = {"10.0.0.2:21117"};
    profile.policy = WirePolicy{kind, kind == WirePolicyKind::kLockedSignal ? "10.0.0.1:21116" : "10.0.0.2:21117"};
    ASSERT_TRUE(save_node_profile(profile).ok());
    dispatch("127.0.0.1:21118");
    EXPECT_EQ(shown.connect_stage.message, "锁定路线需要设备 ID");
    EXPECT_EQ(net.route.stage, "锁定策略");
    EXPECT_FALSE(net.attempt.dialling());
  }
}

TEST_F(DispatchFixture, AddressesAndLanDevicesWithoutProfile) {
  // A host without a port is not an address here; without a profile it needs the LAN list.
  dispatch("192.168.1.20");
  EXPECT_EQ(shown.connect_stage.message, "请先选择节点配置");
  EXPECT_EQ(net.route.stage, "节点配置");

  // A listed device whose advert gave no usable port cannot be dialled.
  LanDevice portless;
  portless.device_id = "555555555";
  portless.device_name = "无端口";
  portless.data_port = 0;
  portless.sender = *SocketAddress::from_ip("127.0.0.1", 40000);
  portless.last_seen_ms = clock->monotonic_ms();
  net.lan.devices = {portless};
  dispatch("555555555");
  EXPECT_EQ(shown.connect_stage.message, "直连地址须填写主机名或 IP 及端口，例如 desktop:21118");

  LanDevice device;
  device.device_id = "987654321";
  device.device_name = "客厅";
  device.data_port = 1;
  device.sender = *SocketAddress::from_ip("127.0.0.1", 40000);
  device.last_seen_ms = clock->monotonic_ms() - 8'000;
  net.lan.devices = {device};
  dispatch("987654321");
  EXPECT_TRUE(shown.connect_stage.failed());

  net.lan.devices[0].last_seen_ms = clock->monotonic_ms() - 7'999;
  dispatch("987654321", "secret");
  ASSERT_TRUE(shown.connect_stage.active());
  EXPECT_EQ(shown.connect_stage.text, "正在通过局域网直连");
  EXPECT_EQ(shown.connect_stage.target_name, "客厅");
  EXPECT_EQ(net.attempt.target_id, "987654321");
  EXPECT_EQ(net.attempt.password, "secret");
  EXPECT_EQ(net.attempt.request_password, "secret");
  EXPECT_TRUE(net.attempt.dial_is_address);
  EXPECT_TRUE(net.attempt.dialling());
  EXPECT_EQ(net.route.stage, "局域网握手");
}

}  // namespace
}  // namespace jx::viewer_flow_test
