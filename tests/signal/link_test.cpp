// The signal node link against the test signal node on 127.0.0.1.

#include "signal/link.h"

#include <algorithm>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "net/socket.h"
#include "proto/frame.h"
#include "signal/relay_probe.h"
#include "signal_test_util.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/relay_process.h"
#include "support/require.h"
#include "support/test_env.h"

namespace jx::link_test {
namespace {

using testing::SignalNodeProcess;
using testing::starts_with;

// The rule under test is (old * 3 + sample) >> 2 in 32-bit arithmetic, with a sample of 0 raised
// to 1. For 100 and 20 that is (300 + 20) >> 2 = 80; for 1 and 40 it is 43 >> 2 = 10. In the last
// row the cut sample is 0, and 30 >> 2 and 31 >> 2 are both 7, so that row does not settle whether
// the cut or the raise to 1 comes first.
TEST(NodeRoundTripTime, FoldsOneSampleIntoThreeQuartersOfTheOld) {
  struct Case {
    uint32_t old_ms;
    uint64_t sample_ms;
    uint32_t expected;
  };
  const Case cases[] = {
      {100, 20, 80},
      {0, 0, 0},                  // the sample counts as 1: (0 + 1) >> 2
      {1, 40, 10},
      {4, 0, 3},                  // (12 + 1) >> 2
      {0x60000000u, 0, 0x08000000u},  // old * 3 wraps in 32 bits
      {10, 1ull << 33, 7},        // the sample is cut to 32 bits: (30 + 0) >> 2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_round_trip_ms(c.old_ms, c.sample_ms), c.expected) << c.old_ms << " " << c.sample_ms;
  }
}

// An offer is accepted when the link can probe, the offered session equals the link's own, that
// session is not 0, and no probe is running. Apart from the first row, each row breaks exactly one
// of these conditions.
TEST(RelayProbeOffer, ActsOnlyOnItsOwnSessionOncePerLink) {
  struct Case {
    bool probe_capable;
    uint64_t offer;
    uint64_t link;
    bool running;
    bool accepted;
  };
  const Case cases[] = {
      {true, 5, 5, false, true},   {false, 5, 5, false, false}, {true, 0, 0, false, false},
      {true, 6, 5, false, false},  {true, 5, 5, true, false},
  };
  for (const Case& c : cases) {
    // The call may set this flag, so each row gets a fresh one instead of inheriting the state the
    // row before left behind.
    std::atomic<bool> running{c.running};
    EXPECT_EQ(accept_relay_probe_offer(c.probe_capable, c.offer, c.link, running), c.accepted)
        << c.probe_capable << " " << c.offer << " " << c.link << " " << c.running;
    // Acceptance also claims the flag, and a refusal leaves it as it was: the accepted 5/5 row
    // turns false into true, the 6/5 row stays false, and the row that starts as running stays
    // true.
    EXPECT_EQ(running.load(), c.running || c.accepted);
  }
}

// When error is set, the registration has to fail with exactly that text and observed is not
// looked at. When it is empty, the registration has to succeed, and an empty observed means that
// the Registered event carries no address.
struct RegistrationCase {
  const char* name;
  std::vector<std::string> commands;  // "{}" stands for the node index 0
  bool probe_capable;
  std::optional<std::string> error;
  std::optional<std::string> observed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class NodeRegistrationCases : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(NodeRegistrationCases, AnswersTheNodeAsItSaysAndRegistersFirst) {
  const RegistrationCase& c = GetParam();
  auto nodes = test::start_nodes(1);
  // Each command has to be acknowledged before the next step, so the node is already in the wanted
  // mode when the device's hello arrives.
  for (const std::string& line : c.commands) ASSERT_TRUE(nodes->command_and_wait(line, starts_with("ok")));
  auto result = test::register_device(*nodes, 0, "123456789", std::nullopt, c.probe_capable);
  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, *c.error);
    // A refusal must hold on both sides: the caller gets the error, and the node keeps no entry
    // for the device.
    EXPECT_TRUE(nodes->registrations(0).empty());
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error().text;
  auto first = test::next_event(*result);
  ASSERT_TRUE(first.has_value());
  // The pointer refers into first, so first has to stay alive and unchanged for as long as
  // registered is used.
  const auto* registered = std::get_if<Registered>(&*first);
  ASSERT_NE(registered, nullptr) << first->index();
  EXPECT_EQ(registered->observed_address, c.observed);
  // This runs on real time, where a loopback round trip can take less than a millisecond. Only the
  // lower bound of 1 can be checked; exact values are left to the fake-clock tests.
  EXPECT_GE(registered->rtt_ms, 1u);
  EXPECT_EQ(result->node_address, nodes->address(0));
  EXPECT_EQ(result->node_socket_address.to_string(), nodes->address(0));
  // The node lists a device that announced itself as able to probe with the suffix ":probe", so
  // this comparison shows that the capability really travelled in the hello.
  EXPECT_EQ(nodes->registrations(0),
            std::vector<std::string>{c.probe_capable ? "123456789:probe" : "123456789"});
  stop_node_link(*result);
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and wants each name once. The heartbeat_then_ack row checks that a heartbeat
// arriving ahead of the acknowledgement is not taken for the answer to the hello.
INSTANTIATE_TEST_SUITE_P(
    NodeAnswers, NodeRegistrationCases,
    ::testing::Values(RegistrationCase{"accepted", {}, false, std::nullopt, "127.0.0.1"},
                      RegistrationCase{"probe_marker", {}, true, std::nullopt, "127.0.0.1"},
                      RegistrationCase{"heartbeat_then_ack", {"hello 0 heartbeat-first"}, false, std::nullopt,
                                       "127.0.0.1"},
                      RegistrationCase{"no_observed_address", {"observed 0 -"}, false, std::nullopt, std::nullopt},
                      RegistrationCase{"refused_without_reason", {"hello 0 refuse"}, false, "服务器拒绝注册",
                                       std::nullopt},
                      RegistrationCase{"refused_with_reason", {"hello 0 refuse 节点维护中，请稍后"}, false,
                                       "节点维护中，请稍后", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The body of the HelloAck is written by the test itself, so that text and lengths the node would
// not produce in its normal modes reach the parser. A refusal's reason has to come back escaped,
// and a body that ends too early has to become a parse error instead of a registration.
TEST(NodeRegistration, HelloAckBodiesAsTheNodeWroteThem) {
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  };
  const Case cases[] = {
      // The node's own words reach the log and the screen: escaped, so no forged log line.
      {"reason_with_line_break", hello_ack_to_bytes(HelloAck{false, "坏\n[澄岚] 伪造的日志行", 0, std::nullopt}),
       "坏\\u000a[澄岚] 伪造的日志行"},
      {"cut_short", Bytes{1, 0, 0}, "注册回应解析失败：io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nodes = test::start_nodes(1);
    // Holding the hello keeps the node from answering on its own, so the body sent below is the
    // first acknowledgement the link sees.
    ASSERT_TRUE(nodes->command_and_wait("hello 0 hold", starts_with("ok")));
    // The registration runs in the background, because the test has to drive the node while the
    // registration is still waiting for its answer.
    auto pending = test::start_registration(*nodes, 0, "123456789");
    auto held = nodes->wait_event(starts_with("held 0 "));
    ASSERT_TRUE(held.has_value());
    // The device is not registered yet, so the frame is addressed by the connection named in the
    // held event. Tests that send after a registration use the device ID in that place.
    nodes->command("send 0 " + test::connection_of(*held) + " 2 " + to_hex(c.body));
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, c.error);
  }
}

// A fake clock handed to the link alone. The link's threads may
// read it after a case has ended, so it lives for the whole process.
FakeClock& handed_clock() {
  // The object is created on first use and never deleted, so no destructor runs at process exit
  // while a thread might still read it. All callers share it, which is why they set the time
  // before they start a link.
  static FakeClock* clock = new FakeClock();
  return *clock;
}

// Waits under a fake clock handed to the registration: the test moves time past or short of the
// deadline.
TEST(NodeRegistration, DeadlinesFollowTheInjectedClock) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    const char* wait_for;  // node event after which time moves
    int64_t advance_ms;
    std::vector<std::string> then;  // commands after the move
    std::optional<std::string> peer_query;
    std::optional<std::string> error;
  };
  // The rows pin both deadlines. An acknowledgement after 3900 ms still counts, one released after
  // 4100 ms is too late, and with no answer at all the wait ends when exactly 4000 ms have passed.
  // The peer query has its own limit, reached at 3000 ms.
  const Case cases[] = {
      {"ack_in_time", {"hello 0 hold"}, "held 0 ", 3900, {"release 0 accept"}, std::nullopt, std::nullopt},
      {"ack_late", {"hello 0 hold"}, "held 0 ", 4100, {"release 0 accept"}, std::nullopt, "服务器没有回应注册请求"},
      {"ack_missing", {"hello 0 ignore"}, "hello 0 ", 4000, {}, std::nullopt, "服务器没有回应注册请求"},
      {"query_unanswered", {"query 0 silent"}, "query 0 ", 3000, {}, "987654321", "查询对方在线状态超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock& clock = handed_clock();
    // The clock is shared, and the row before has moved it on; each row starts again from the same
    // base.
    clock.set_monotonic_ms(1'000'000);
    auto nodes = test::start_nodes(1);
    for (const std::string& line : c.commands) ASSERT_TRUE(nodes->command_and_wait(line, starts_with("ok")));
    // The position is taken before the registration starts, so the wait below also finds an event
    // that arrives before the wait itself begins, and skips those of the setup.
    const size_t from = nodes->event_count();
    auto pending = test::start_registration(*nodes, 0, "123456789", c.peer_query, false, make_stop_flag(), clock);
    // Time may move only after the node has seen the request. If it moved earlier, the link could
    // read its starting time after the jump, and a deadline counted from there would never be
    // reached, since nothing else advances this clock.
    ASSERT_TRUE(nodes->wait_event(starts_with(c.wait_for), from));
    clock.advance_ms(c.advance_ms);
    for (const std::string& line : c.then) nodes->command(line);
    auto result = pending.get();
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text, *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().text;
      // Only ack_in_time gets here, so the literal repeats that row's advance_ms. A further row
      // that succeeds would need a value of its own.
      EXPECT_EQ(result->rtt_ms->load(), 3900u);  // the registration time, from the same clock
      stop_node_link(*result);
    }
  }
}

// Three ways to end a wait are told apart by their text. A flag set before the start reports a
// cancellation, a flag set while the hello is held reports the same text as a missing answer, and
// a connection closed by the node reports the lost connection.
TEST(NodeRegistration, CancelAndLostNodeEndTheWait) {
  auto nodes = test::start_nodes(1);
  ASSERT_TRUE(nodes->command_and_wait("hello 0 hold", starts_with("ok")));
  {
    auto cancel = make_stop_flag();
    cancel->store(true);
    auto result = test::register_device(*nodes, 0, "123456789", std::nullopt, false, cancel);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "已取消");
  }
  {
    auto cancel = make_stop_flag();
    const size_t from = nodes->event_count();
    auto pending = test::start_registration(*nodes, 0, "123456789", std::nullopt, false, cancel);
    // The flag is raised only after the node holds the hello, so the cancellation meets a
    // registration that is really waiting and not one that is still starting.
    ASSERT_TRUE(nodes->wait_event(starts_with("held 0 "), from));
    cancel->store(true);
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "服务器没有回应注册请求");
  }
  {
    // The block above has left a held event in the node's log. Starting from the current count
    // keeps that old line, with its old connection, from being closed in place of the new one.
    const size_t from = nodes->event_count();
    auto pending = test::start_registration(*nodes, 0, "123456789");
    auto held = nodes->wait_event(starts_with("held 0 "), from);
    ASSERT_TRUE(held.has_value());
    nodes->command("close 0 " + test::connection_of(*held));
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "服务器断开了连接");
  }
}

// The query is answered by two facts: whether the target is registered on the node, and whether
// the node first sends an answer about another ID. The result must depend on the first alone, so
// both query modes are run with the target online and offline.
TEST(NodeRegistration, PeerQueryWaitsForTheAnswerAboutThatDevice) {
  struct Case {
    const char* name;
    const char* query_mode;
    bool target_online;
    std::optional<std::string> error;
  };
  // The node's decoy QueryAck (for "000000000") says online: only the ID asked about counts.
  const Case cases[] = {
      {"online", "normal", true, std::nullopt},
      {"online_after_other_id", "other-first", true, std::nullopt},
      {"offline", "normal", false, "对方未在此节点上线"},
      {"offline_after_other_id", "other-first", false, "对方未在此节点上线"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nodes = test::start_nodes(1);
    ASSERT_TRUE(nodes->command_and_wait(std::string("query 0 ") + c.query_mode, starts_with("ok")));
    // Declared outside the if so that the target's link outlives it. The device has to stay
    // registered while the second one asks about it.
    std::optional<SignalConnection> target;
    if (c.target_online) {
      auto registered = test::register_device(*nodes, 0, "111111111");
      ASSERT_TRUE(registered.ok()) << registered.error().text;
      target = std::move(registered).value();
    }
    auto result = test::register_device(*nodes, 0, "222222222", "111111111");
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text, *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().text;
      stop_node_link(*result);
    }
    if (target) stop_node_link(*target);
  }
}

// Events have to come out in the order in which the node sent its frames. Frames that cannot be
// parsed give a log line but no event, and they leave the link working, which the next readable
// frame proves.
TEST(NodeLink, DeliversNodeFramesInOrderAndSurvivesWhatItCannotRead) {
  testing::ScopedLocalAppData env;
  auto nodes = test::start_nodes(1);
  // A QueryAck right behind the HelloAck: the registration's own event still comes first.
  const Bytes early = query_ack_to_bytes(QueryAck{"555555555", true, "", Platform::kLinux});
  // The extra frame is set up before the registration, so the node sends it directly after the
  // acknowledgement, when the link may not yet have handed over its own Registered event.
  ASSERT_TRUE(nodes->command_and_wait("after-ack 0 5 " + to_hex(early), starts_with("ok")));
  auto link = test::register_device(*nodes, 0, "123456789");
  ASSERT_TRUE(link.ok()) << link.error().text;
  auto first = test::next_event(*link);
  ASSERT_TRUE(first && std::holds_alternative<Registered>(*first));
  auto second = test::next_event(*link);
  ASSERT_TRUE(second && std::holds_alternative<QueryAck>(*second));
  EXPECT_EQ(std::get<QueryAck>(*second).device_id, "555555555");

  nodes->command("send 0 123456789 10 -");      // reserved kind, empty body
  nodes->command("send 0 123456789 7 010203");  // an Incoming cut short
  nodes->command("send 0 123456789 15 " + to_hex(data_port_query_to_bytes(DataPortQuery{"问"})));
  // The two unreadable frames were sent first, so receiving the query as the very next event shows
  // both that they were skipped and that the connection outlived them.
  auto third = test::next_event(*link);
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(std::holds_alternative<DataPortQueryEvent>(*third)) << third->index();
  // The frame body holds only the query. The address beside it in the event is added on the
  // receiving side.
  EXPECT_EQ(std::get<DataPortQueryEvent>(*third), (DataPortQueryEvent{DataPortQuery{"问"}, "127.0.0.1"}));
  // Frames are read in order, so once the query has been delivered, the log lines about the two
  // frames before it have been written. The byte counts in them are the body lengths: 0 for "-"
  // and 3 for 010203.
  const auto lines = testing::startup_log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Candidates 消息解析失败，已忽略（0 字节）"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Incoming 消息解析失败，已忽略（3 字节）"), lines.end());

  nodes->command("send 0 123456789 26 -");
  auto last = test::next_event(*link);
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(std::holds_alternative<Disconnected>(*last));
  // A disconnect announced by a frame has a text of its own, different from the one reported when
  // the node just closes the connection.
  EXPECT_EQ(std::get<Disconnected>(*last).text, "服务器主动断开");
  stop_node_link(*link);
}

TEST(NodeLink, ReportsTheNodeClosingItButNotItsOwnStop) {
  auto nodes = test::start_nodes(1);
  auto closed = test::register_device(*nodes, 0, "111111111");
  auto stopped = test::register_device(*nodes, 0, "222222222");
  ASSERT_TRUE(closed.ok() && stopped.ok());
  // The Registered events are taken off both queues first, so whatever comes next belongs to the
  // closing or the stop.
  ASSERT_TRUE(test::next_event(*closed));
  ASSERT_TRUE(test::next_event(*stopped));

  nodes->command("close 0 111111111");
  auto lost = test::next_event(*closed);
  ASSERT_TRUE(lost && std::holds_alternative<Disconnected>(*lost));
  EXPECT_EQ(std::get<Disconnected>(*lost).text, "与服务器的连接已断开");

  const size_t from = nodes->event_count();
  stop_node_link(*stopped);
  // The threads end and drop the connection; no event is reported for it.
  ASSERT_TRUE(nodes->wait_event(starts_with("closed 0 "), from));
  // The status tells three outcomes apart: a queued event would be returned as a value, a link
  // still holding its end would run into the timeout, and an ended link with nothing queued gives
  // kDisconnected.
  auto after = stopped->events.recv_for(std::chrono::seconds(5));
  EXPECT_EQ(after.status, RecvStatus::kDisconnected);
}

// A link whose serving threads cannot start would stay registered on the node but never hear
// it: the registration fails instead and the node sees the connection closed.
TEST(NodeLink, ThreadsThatCannotStartFailTheRegistration) {
  auto nodes = test::start_nodes(1);
  // Each of the two threads is made to fail in a round of its own, so the cleanup is checked for
  // both. The position is taken anew in each round, otherwise the closed event of the first would
  // satisfy the second.
  for (const char* thread : {"jx-sig-send", "jx-sig-recv"}) {
    SCOPED_TRACE(thread);
    const size_t from = nodes->event_count();
    fail_thread_starts_for_testing(thread, 1);
    auto link = test::register_device(*nodes, 0, "333333333");
    // The switch is reset before anything is checked, so a failed expectation cannot leave later
    // registrations without their threads.
    fail_thread_starts_for_testing(thread, 0);
    EXPECT_FALSE(link.ok());
    EXPECT_TRUE(nodes->wait_event(starts_with("closed 0 "), from));
  }
}

TEST(NodeLink, NodeStoppedAndRestartedOnItsPort) {
  auto nodes = test::start_nodes(2);
  // The port is noted while the node runs, because the checks below need it after the node has
  // stopped and again to compare it after the restart.
  const uint16_t port = nodes->port(1);
  auto link = test::register_device(*nodes, 1, "123456789");
  ASSERT_TRUE(link.ok()) << link.error().text;
  ASSERT_TRUE(test::next_event(*link));
  ASSERT_TRUE(nodes->stop_node(1));
  auto lost = test::next_event(*link);
  ASSERT_TRUE(lost && std::holds_alternative<Disconnected>(*lost));
  // A refused connection proves that the node is really down, and that nothing else has taken the
  // port the restart needs.
  EXPECT_FALSE(connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), 2000).ok());

  ASSERT_TRUE(nodes->restart_node(1));
  EXPECT_EQ(nodes->port(1), port);
  // The restarted node begins without registrations, so the single entry found further down can
  // only come from the new registration.
  EXPECT_TRUE(nodes->registrations(1).empty());
  auto again = test::register_device(*nodes, 1, "123456789");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(nodes->registrations(1), std::vector<std::string>{"123456789"});
  stop_node_link(*link);
  stop_node_link(*again);
}

TEST(NodeLink, HeartbeatSamplesTheRoundTripOnTheInjectedClock) {
  testing::ScopedLocalAppData env;
  FakeClock& clock = handed_clock();
  clock.set_monotonic_ms(1'000'000);
  auto nodes = test::start_nodes(1);
  auto link = test::register_device(*nodes, 0, "123456789", std::nullopt, false, make_stop_flag(), clock);
  ASSERT_TRUE(link.ok()) << link.error().text;
  EXPECT_EQ(link->rtt_ms->load(), 1u);  // no time passed: at least 1
  // Taken before the clock moves: the move is what triggers the heartbeat, and the frame may reach
  // the node before the wait begins.
  const size_t from = nodes->event_count();
  clock.advance_ms(1000);
  auto heartbeat = [](std::string_view line) { return line.starts_with("frame 0 ") && line.ends_with(" 3 0"); };
  ASSERT_TRUE(nodes->wait_event(heartbeat, from));
  // The 40 ms pass only after the node has received the heartbeat. Its sending time is fixed by
  // then, so the sample is exactly 40.
  clock.advance_ms(40);
  nodes->command("send 0 123456789 10 -");
  // The link's own thread updates the value after reading the frame, so the test has to poll for
  // it. The frame is of the reserved kind, and the round trip is expected to count although the
  // body is unreadable.
  EXPECT_TRUE(testing::eventually([&] { return link->rtt_ms->load() == 10u; }));  // (1 * 3 + 40) >> 2
  stop_node_link(*link);
}

// A node that sends every heartbeat back: the echo is the round trip's answer, not a frame the
// link failed to read, so nothing about it reaches the start-up log.
TEST(NodeLink, HeartbeatEchoesAreNotLoggedAsUnreadable) {
  testing::ScopedLocalAppData env;
  testing::LastingFakeClock clock;
  auto nodes = test::start_nodes(1);
  ASSERT_TRUE(nodes->command_and_wait("heartbeat 0 echo", starts_with("ok")));
  auto link = test::register_device(*nodes, 0, "123456789", std::nullopt, false, make_stop_flag(), *clock);
  ASSERT_TRUE(link.ok()) << link.error().text;
  auto heartbeat = [](std::string_view line) { return line.starts_with("frame 0 ") && line.ends_with(" 3 0"); };
  // Every round waits for its own heartbeat before the clock moves again, so three separate echoes
  // are provoked instead of one heartbeat after a jump of 3000 ms.
  for (int beat = 0; beat < 3; ++beat) {
    const size_t from = nodes->event_count();
    clock->advance_ms(1000);
    ASSERT_TRUE(nodes->wait_event(heartbeat, from));
  }
  // The link reads the node's frames in order: once this one is logged, the echoes were read.
  nodes->command("send 0 123456789 10 -");
  auto contains = [](const std::vector<std::string>& lines, std::string_view piece) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(piece) != std::string::npos; });
  };
  ASSERT_TRUE(testing::eventually([&] { return contains(testing::startup_log_lines(), "Candidates 消息解析失败"); }));
  // A missing line proves something only after the marker has been found in the log. Checked
  // earlier, it could simply mean that the echoes had not been read yet.
  EXPECT_FALSE(contains(testing::startup_log_lines(), "Heartbeat"));
  stop_node_link(*link);
}

// A whole exchange passes through the node in both directions: request, refusal, acceptance, data
// port query and its answer, and at last a request to a device that is not registered. Each send
// is matched by the event that the other side receives.
TEST(NodeLink, CarriesARequestBetweenViewerAndHost) {
  auto nodes = test::start_nodes(1);
  // The node supplies these addresses. The host's Answer contains none, yet the viewer finds them
  // in the accepted AnswerBack below.
  ASSERT_TRUE(nodes->command_and_wait("candidates 0 127.0.0.1:21118,[::1]:21118", starts_with("ok")));
  auto host = test::register_device(*nodes, 0, "222222222");
  auto viewer = test::register_device(*nodes, 0, "333333333");
  ASSERT_TRUE(host.ok() && viewer.ok());
  ASSERT_TRUE(test::next_event(*host));
  ASSERT_TRUE(test::next_event(*viewer));

  send_to_node_link(*viewer, ConnectReq{77, "222222222", "客厅电脑", Platform::kWindows, true, "pw 1"});
  // There is no waiting here: the session has to be stored by the time the send returns, so that a
  // relay probe offer arriving straight afterwards already finds it.
  EXPECT_EQ(viewer->probe_session->load(), 77u);
  auto incoming = test::next_event(*host);
  ASSERT_TRUE(incoming && std::holds_alternative<Incoming>(*incoming));
  const Incoming& request = std::get<Incoming>(*incoming);
  EXPECT_EQ(request.session_id, 77u);
  EXPECT_EQ(request.requester_id, "333333333");
  EXPECT_EQ(request.requester_name, "客厅电脑");
  EXPECT_EQ(request.password, "pw 1");

  send_to_node_link(*host, Answer{77, false, "", false});
  EXPECT_EQ(host->probe_session->load(), 0u);  // a refusal is not a probe session
  send_to_node_link(*host, Answer{77, true, "", true});
  EXPECT_EQ(host->probe_session->load(), 77u);
  // Both answers are for session 77 and are told apart only by their order, so the refusal has to
  // arrive before the acceptance.
  auto refused = test::next_event(*viewer);
  auto accepted = test::next_event(*viewer);
  ASSERT_TRUE(refused && accepted && std::holds_alternative<AnswerBack>(*accepted));
  EXPECT_FALSE(std::get<AnswerBack>(*refused).accepted);
  EXPECT_EQ(std::get<AnswerBack>(*accepted).candidates,
            (std::vector<AnswerCandidate>{{"127.0.0.1:21118", CandidateKind::kKind0},
                                          {"[::1]:21118", CandidateKind::kKind0}}));

  send_to_node_link(*viewer, DataPortQuery{"222222222"});
  auto query = test::next_event(*host);
  ASSERT_TRUE(query && std::holds_alternative<DataPortQueryEvent>(*query));
  // The ack carries the host's ID and not the viewer's; the node still has to bring it to the
  // viewer that asked.
  send_to_node_link(*host, DataPortAck{"222222222", "127.0.0.1:21118"});
  auto ack = test::next_event(*viewer);
  ASSERT_TRUE(ack && std::holds_alternative<DataPortAck>(*ack));
  EXPECT_EQ(std::get<DataPortAck>(*ack).candidates, "127.0.0.1:21118");

  // No device with this ID is registered, so the node answers the request itself, and the viewer
  // gets an ordinary AnswerBack with a reason instead of silence.
  send_to_node_link(*viewer, ConnectReq{78, "999999999", "客厅电脑", Platform::kWindows, true, ""});
  auto offline = test::next_event(*viewer);
  ASSERT_TRUE(offline && std::holds_alternative<AnswerBack>(*offline));
  EXPECT_EQ(std::get<AnswerBack>(*offline).reason, "对方不在线");
  stop_node_link(*host);
  stop_node_link(*viewer);
}

TEST(NodeLink, RelayProbeOfferRunsTheInstalledRunnerForItsSessionOnly) {
  std::mutex mutex;
  std::vector<RelayProbeJob> jobs;
  set_relay_probe_runner([&](RelayProbeJob job) {
    std::lock_guard lock(mutex);
    // Clearing the flag marks the probe as finished, so the link could take another offer. The
    // single job counted at the end is then owed to the session check and not to a probe still
    // running.
    job.probe_running->store(false);
    jobs.push_back(std::move(job));
  });
  // The runner refers to mutex and jobs by reference. This guard is declared after them and is
  // therefore destroyed before them, so the runner is removed while both still exist, also when an
  // ASSERT leaves the test early.
  struct RestoreRunner {
    ~RestoreRunner() { set_relay_probe_runner(nullptr); }
  } restore;
  auto nodes = test::start_nodes(1);
  auto link = test::register_device(*nodes, 0, "123456789", std::nullopt, true);
  ASSERT_TRUE(link.ok()) << link.error().text;
  // Sending the request makes 5 the link's session. Without it the session would not match, and
  // the offer for 5 would be refused as well.
  send_to_node_link(*link, ConnectReq{5, "222222222", "pc", Platform::kWindows, true, ""});
  auto offer = [&](uint64_t session) {
    const RelayProbeOffer body{session, {{"r1", "127.0.0.1:21117"}}};
    nodes->command("send 0 123456789 17 " + to_hex(relay_probe_offer_to_bytes(body)));
  };
  // The foreign session comes first, so a link that accepted it would show it as the first job, or
  // as a second one.
  offer(6);
  offer(5);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return !jobs.empty();
  }));
  // A marker frame after the offers: once it is delivered, both offers have been judged.
  nodes->command("send 0 123456789 16 " + to_hex(data_port_ack_to_bytes(DataPortAck{"end", ""})));
  // Other events, such as Registered, are still queued ahead of the marker and are skipped. The
  // assertion ends the loop if no further event comes.
  for (;;) {
    auto event = test::next_event(*link);
    ASSERT_TRUE(event.has_value());
    if (std::holds_alternative<DataPortAck>(*event)) break;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].probe_session, 5u);
  EXPECT_EQ(jobs[0].relays, (std::vector<RelayProbeTarget>{{"r1", "127.0.0.1:21117"}}));
  EXPECT_EQ(jobs[0].node_socket_address.to_string(), nodes->address(0));
  stop_node_link(*link);
}

// The real probe against test relays: the node's offer reaches the registered device, which
// reports the relay that echoes at once and leaves out those that answer wrongly or too late.
TEST(NodeLink, RelayProbeOfferIsAnsweredWithTheRelaysThatEcho) {
  install_relay_probe_runner();
  struct RestoreRunner {
    ~RestoreRunner() { set_relay_probe_runner(nullptr); }
  } restore;
  auto echo = testing::require(testing::RelayProcess::start({"--permissive"}), "echo relay");
  auto late = testing::require(testing::RelayProcess::start({"--permissive"}), "late relay");
  auto other = testing::require(testing::RelayProcess::start({"--permissive"}), "other relay");
  // One relay answers 1500 ms late and another gives a different reply, so only the unchanged one
  // can end up in the report.
  ASSERT_TRUE(late->command_and_wait("probe delay 1500", testing::starts_with("ok")));
  ASSERT_TRUE(other->command_and_wait("probe other", testing::starts_with("ok")));
  auto nodes = test::start_nodes(1);
  auto link = test::register_device(*nodes, 0, "123456789", std::nullopt, true);
  ASSERT_TRUE(link.ok()) << link.error().text;
  send_to_node_link(*link, ConnectReq{5, "222222222", "pc", Platform::kWindows, true, ""});
  const RelayProbeOffer body{5, {{"echo", echo->address()}, {"late", late->address()}, {"other", other->address()}}};
  nodes->command("send 0 123456789 17 " + to_hex(relay_probe_offer_to_bytes(body)));
  auto report = nodes->wait_event(testing::starts_with("probe-report 0 "));
  ASSERT_TRUE(report.has_value());
  // The text after the first space that follows the '#' holds the session and then one word for
  // each relay. From "#x 5 echo:1" the stream gets "5 echo:1".
  std::istringstream words(report->substr(report->find(' ', report->find('#')) + 1));
  uint64_t session = 0;
  std::vector<std::string> results;
  words >> session;
  for (std::string result; words >> result;) results.push_back(result);
  EXPECT_EQ(session, 5u);
  ASSERT_EQ(results.size(), 1u) << *report;
  // A search with rfind from position 0 matches only at the start, so this tests the prefix. The
  // number begins after the five characters of "echo:", which is where substr(5) cuts.
  EXPECT_EQ(results[0].rfind("echo:", 0), 0u);
  EXPECT_GE(std::stoul(results[0].substr(5)), 1u);
  // The late relay must have been asked. Otherwise its absence from the report would say nothing
  // about the time limit.
  EXPECT_TRUE(late->wait_event(testing::starts_with("probe")).has_value());
  stop_node_link(*link);
}

}  // namespace
}  // namespace jx::link_test
