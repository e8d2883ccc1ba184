// The stages of the viewer's attempt: every event in every stage, and the events from the node
// that arrive late or for another attempt being refused by the running flow.

#include "connect/viewer_attempt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/net_task.h"
#include "connect/viewer_flow.h"
#include "connect_test_util.h"
#include "net/socket.h"
#include "support/connection_manager_access.h"

namespace jx::viewer_attempt_test {
namespace {

constexpr uint64_t kAttempt = 4242;

enum class Stage { kIdle, kAwaitingAnswer, kAwaitingRelay, kRacing, kDialling };

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::kIdle: return "Idle";
    case Stage::kAwaitingAnswer: return "AwaitingAnswer";
    case Stage::kAwaitingRelay: return "AwaitingRelay";
    case Stage::kRacing: return "Racing";
    case Stage::kDialling: return "Dialling";
  }
  return "?";
}

Stage stage_of(const AttemptStage& stage) { return static_cast<Stage>(stage.index()); }

// A stage of each kind; the race waits until 400 ms and the dial already holds its result.
AttemptStage make_stage(Stage stage) {
  switch (stage) {
    case Stage::kIdle: return attempt_stage::Idle{};
    case Stage::kAwaitingAnswer: return attempt_stage::AwaitingAnswer{};
    case Stage::kAwaitingRelay: return attempt_stage::AwaitingRelay{};
    case Stage::kRacing: return attempt_stage::Racing{PendingDirectRace{400, kAttempt, {}}, std::nullopt};
    case Stage::kDialling:
      return attempt_stage::Dialling{testing::finished_job<DialResult>(DialResult(Error("dial"))), true};
  }
  return attempt_stage::Idle{};
}

enum class Event { kAnswerAwaited, kAnswered, kForeignAnswer, kRelayRequested, kGranted, kForeignGrant, kRaceOpened,
                   kDataPortReplied, kDialStarted, kDialEnded, kDropped };

AttemptEvent make_event(Event event) {
  switch (event) {
    case Event::kAnswerAwaited: return attempt_event::AnswerAwaited{};
    case Event::kAnswered: return attempt_event::Answered{kAttempt};
    case Event::kForeignAnswer: return attempt_event::Answered{kAttempt + 1};
    case Event::kRelayRequested: return attempt_event::RelayRequested{};
    case Event::kGranted: return attempt_event::RelayGranted{kAttempt};
    case Event::kForeignGrant: return attempt_event::RelayGranted{kAttempt + 1};
    case Event::kRaceOpened: return attempt_event::RaceOpened{PendingDirectRace{900, kAttempt, {}}};
    case Event::kDataPortReplied: return attempt_event::DataPortReplied{"127.0.0.1:2"};
    case Event::kDialStarted:
      return attempt_event::DialStarted{testing::finished_job<DialResult>(DialResult(Error("relay"))), false};
    case Event::kDialEnded: return attempt_event::DialEnded{};
    case Event::kDropped: return attempt_event::Dropped{};
  }
  return attempt_event::Dropped{};
}

constexpr Stage kEveryStage[] = {Stage::kIdle, Stage::kAwaitingAnswer, Stage::kAwaitingRelay, Stage::kRacing,
                                 Stage::kDialling};

TEST(AdvanceAttempt, EveryEventInEveryStage) {
  struct Case {
    Event event;
    // Where each stage goes, in the order of kEveryStage; none: refused, the stage stays as it was.
    std::optional<Stage> next[5];
  };
  using S = Stage;
  const std::optional<Stage> refused;
  const std::vector<Case> cases = {
      {Event::kAnswerAwaited, {S::kAwaitingAnswer, S::kAwaitingAnswer, S::kAwaitingAnswer, S::kAwaitingAnswer, S::kAwaitingAnswer}},
      // An answer counts only while it is awaited and only for this attempt: a late answer or one
      // for another attempt leaves a relay wait, a race or a dial alone.
      {Event::kAnswered, {refused, S::kIdle, refused, refused, refused}},
      {Event::kForeignAnswer, {refused, refused, refused, refused, refused}},
      {Event::kRelayRequested, {S::kAwaitingRelay, S::kAwaitingRelay, S::kAwaitingRelay, S::kAwaitingRelay, S::kAwaitingRelay}},
      {Event::kGranted, {refused, refused, S::kIdle, refused, refused}},
      {Event::kForeignGrant, {refused, refused, refused, refused, refused}},
      {Event::kRaceOpened, {S::kRacing, S::kRacing, S::kRacing, S::kRacing, S::kRacing}},
      // A data-port reply before the race or after its dial started is dropped.
      {Event::kDataPortReplied, {refused, refused, refused, S::kRacing, refused}},
      {Event::kDialStarted, {S::kDialling, S::kDialling, S::kDialling, S::kDialling, S::kDialling}},
      {Event::kDialEnded, {refused, refused, refused, refused, S::kIdle}},
      {Event::kDropped, {S::kIdle, S::kIdle, S::kIdle, S::kIdle, S::kIdle}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(kEveryStage); ++i) {
      const Stage from = kEveryStage[i];
      SCOPED_TRACE(::testing::Message() << "event " << static_cast<int>(c.event) << " in " << stage_name(from));
      AttemptStep step = advance_attempt(make_stage(from), kAttempt, make_event(c.event));
      EXPECT_EQ(step.taken, c.next[i].has_value());
      EXPECT_STREQ(stage_name(stage_of(step.next)), stage_name(c.next[i].value_or(from)));
      // A refused event leaves what the stage holds untouched.
      if (!step.taken && from == Stage::kRacing) {
        const auto& racing = std::get<attempt_stage::Racing>(step.next);
        EXPECT_EQ(racing.race.deadline_ms, 400);
        EXPECT_FALSE(racing.data_port_reply);
      }
      if (!step.taken && from == Stage::kDialling) {
        auto& dialling = std::get<attempt_stage::Dialling>(step.next);
        EXPECT_TRUE(dialling.direct);
        std::optional<DialResult> result = dialling.job.take();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error().text, "dial");
      }
    }
  }
}

TEST(AdvanceAttempt, TheRaceKeepsTheLatestReplyAndIsDueWithItOrAtItsDeadline) {
  AttemptStage stage = make_stage(Stage::kRacing);
  EXPECT_FALSE(race_due(std::get<attempt_stage::Racing>(stage), 399));
  EXPECT_TRUE(race_due(std::get<attempt_stage::Racing>(stage), 400));
  for (const char* reply : {"10.0.0.1:1", "10.0.0.2:2"}) {
    AttemptStep step = advance_attempt(std::move(stage), kAttempt, attempt_event::DataPortReplied{reply});
    ASSERT_TRUE(step.taken);
    stage = std::move(step.next);
  }
  const auto& racing = std::get<attempt_stage::Racing>(stage);
  EXPECT_EQ(racing.data_port_reply, "10.0.0.2:2");
  EXPECT_TRUE(race_due(racing, 0));

  // A new race starts without the old one's reply.
  AttemptStep reopened = advance_attempt(std::move(stage), kAttempt, make_event(Event::kRaceOpened));
  EXPECT_FALSE(std::get<attempt_stage::Racing>(reopened.next).data_port_reply);
}

// Events from the node that the flow must refuse: an answer that arrives while the attempt
// already dials, a grant or data-port reply for a stage that does not wait for it.
TEST(AttemptFlow, LateAndStrayNodeEventsLeaveTheRunningDialAlone) {
  testing::ConnectFixture f;
  testing::FakeNode node;
  f.connection.set_identity("111222333", "本机");
  ASSERT_TRUE(testing::save_profile_naming_node_a());
  node.serve(f.connection);
  const std::optional<uint64_t> request =
      testing::ask_by_id(f.connection, f.repaint, node, ConnectRequest{"123456789", "书房电脑", "pw"});
  ASSERT_TRUE(request);

  // The host accepts, and its data port's reply names an address that takes the connection and
  // stays silent: the direct dial waits there for the host's handshake, on the test's clock,
  // which stands still.
  Result<TcpListener> silent_host = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0), 4);
  ASSERT_TRUE(silent_host.ok());
  AnswerBack answer;
  answer.session_id = *request;
  answer.accepted = true;
  ASSERT_TRUE(node.delivers(SignalEvent(answer)));
  f.pass();
  ASSERT_TRUE(f.net.attempt.racing());
  (void)node.sent();
  ASSERT_TRUE(node.delivers(DataPortAck{"123456789", silent_host->local_address().to_string()}));
  f.pass();
  ASSERT_TRUE(f.net.attempt.dialling());

  AnswerBack late = answer;
  late.candidates = {{"127.0.0.1:1", CandidateKind::kKind0}};
  const std::vector<SignalEvent> events = {
      SignalEvent(late),
      SignalEvent(RelayGrant{*request, true, "", "127.0.0.1:9", "token", false}),
      SignalEvent(DataPortAck{"123456789", "127.0.0.1:2"}),
  };
  for (const SignalEvent& event : events) {
    SCOPED_TRACE(event.index());
    ASSERT_TRUE(node.delivers(event));
    f.pass();
    ASSERT_TRUE(f.net.attempt.dialling());
    EXPECT_TRUE(f.net.attempt.dialling()->direct);
    const ConnectStage& stage = f.connection.status().connect_stage;
    EXPECT_TRUE(stage.active());
    EXPECT_EQ(stage.text, "P2P 直连中");
    EXPECT_TRUE(node.sent().empty());
  }
}

}  // namespace
}  // namespace jx::viewer_attempt_test
