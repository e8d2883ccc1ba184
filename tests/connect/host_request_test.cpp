// The stages of the host's request: sequences of the flow's events, the stage each ends in and
// what the window is shown of it.

#include "connect/host_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/host_start.h"
#include "connect/shell_actions.h"
#include "connect_test_util.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx::host_request_test {
namespace {

// Keeps the host end of the pair; the rest of it is destroyed on return. The tests check that a
// connection is held and send nothing through it.
HeldConnection held_loopback() {
  testing::LoopbackTransports pair = testing::require(testing::sealed_loopback_transports(RouteTag::kLocal), "loopback");
  return HeldConnection{std::move(pair.host), kCodecH264};
}

// The shown name is the same for all requests, so the tests tell them apart by session number and
// kind label.
PendingRequest shown_request(uint64_t session_id, std::string requester, std::string kind) {
  return PendingRequest{requester, "乙", std::move(kind), 100, session_id, false, HostPermissions{}, false};
}

// Short names for ready-made events, the digit being the session number. They keep the case table
// readable as plain sequences, while make() builds a new event, with its own connection where it
// needs one, at each step.
enum class E { kSignal7, kSignal9, kLan8, kAccept7, kAccept9, kStart, kEndWithWindow, kEnd, kUnproven, kClear };

HostRequestEvent make(E event) {
  using namespace host_event;
  HostPermissions files;
  // Sets one right explicitly so that the table can check that the permissions given with the
  // acceptance come back from accepted().
  files.files = true;
  switch (event) {
    case E::kSignal7:
      return SignalRequest{7, "222222222", "乙", "typed", std::nullopt, shown_request(7, "222222222", "Windows")};
    case E::kSignal9:
      return SignalRequest{9, "333333333", "丙", "typed", std::nullopt, shown_request(9, "333333333", "Windows")};
    case E::kLan8:
      return LanRequest{8, "lan:127.0.0.1", "丁", held_loopback(), shown_request(8, "lan:127.0.0.1", "局域网")};
    case E::kAccept7:
      return Accepted{7, files, false, 1000};
    case E::kAccept9:
      return Accepted{9, files, false, 1000};
    case E::kStart:
      return SessionStarted{};
    case E::kEndWithWindow:
      // The first value is the resume deadline and the second the time at which the wait begins;
      // the stop-flag test below reads both back. kEnd carries no deadline, so no resume window
      // opens.
      return SessionEnded{5000, 2000};
    case E::kEnd:
      return SessionEnded{std::nullopt, 2000};
    case E::kUnproven:
      // Uses session 7 again because it belongs to the request already being served; its label
      // differs from the original "Windows", which shows that the dialog got the new request.
      return ResumeUnproven{held_loopback(), shown_request(7, "222222222", "恢复")};
    case E::kClear:
      return Cleared{};
  }
  // Reached by none of the enumerators above; it gives the function a return value on the path
  // after the switch.
  return Cleared{};
}

// The order must match the alternatives of HostRequest's state variant, because the test casts
// state.index() to this type. Reordering either one alone would make the checks compare the wrong
// stages.
enum class Stage { kIdle, kShown, kStarting, kServing, kResumeWindow };

TEST(AdvanceHostRequest, EventSequencesEndInTheirStageAndShowWhatItHolds) {
  struct Case {
    const char* name;
    std::vector<E> events;
    Stage stage;
    // 0 can mean "none" because the events use sessions 7, 8 and 9.
    uint64_t session;                       // of the served request; 0: none
    std::optional<uint64_t> pending;        // the shown request's session
    bool accepted;
    std::optional<HostWait::Kind> wait;
  };
  using K = HostWait::Kind;
  // Each row replays its events on a new HostRequest. In "the one window is used", signal, accept
  // and start lead to kServing, the first kEndWithWindow to kResumeWindow, and kStart back to
  // kServing; the second kEndWithWindow then ends in kIdle although it carries a deadline too,
  // since a request gets one window.
  const std::vector<Case> cases = {
      {"nothing", {}, Stage::kIdle, 0, std::nullopt, false, std::nullopt},
      {"a signal request is shown", {E::kSignal7}, Stage::kShown, 7, 7, false, std::nullopt},
      {"a LAN request is shown", {E::kLan8}, Stage::kShown, 8, 8, false, std::nullopt},
      {"a later signal request replaces the shown one", {E::kSignal7, E::kSignal9}, Stage::kShown, 9, 9, false, std::nullopt},
      {"accepted: waits for its viewer", {E::kSignal7, E::kAccept7}, Stage::kStarting, 7, std::nullopt, true, K::kDirect},
      {"an acceptance of another request", {E::kSignal7, E::kAccept9}, Stage::kShown, 7, 7, false, std::nullopt},
      {"an acceptance with nothing shown", {E::kAccept7}, Stage::kIdle, 0, std::nullopt, false, std::nullopt},
      {"the session runs", {E::kSignal7, E::kAccept7, E::kStart}, Stage::kServing, 7, std::nullopt, true, std::nullopt},
      {"a session before acceptance", {E::kSignal7, E::kStart}, Stage::kShown, 7, 7, false, std::nullopt},
      {"an interrupted session opens the window",
       {E::kSignal7, E::kAccept7, E::kStart, E::kEndWithWindow}, Stage::kResumeWindow, 7, std::nullopt, true, K::kResume},
      {"a session over ends the request", {E::kSignal7, E::kAccept7, E::kStart, E::kEnd}, Stage::kIdle, 0, std::nullopt,
       false, std::nullopt},
      {"a resumed session runs",
       {E::kSignal7, E::kAccept7, E::kStart, E::kEndWithWindow, E::kStart}, Stage::kServing, 7, std::nullopt, true,
       std::nullopt},
      {"the one window is used",
       {E::kSignal7, E::kAccept7, E::kStart, E::kEndWithWindow, E::kStart, E::kEndWithWindow}, Stage::kIdle, 0,
       std::nullopt, false, std::nullopt},
      {"an unproven resumed connection is asked about",
       {E::kSignal7, E::kAccept7, E::kStart, E::kEndWithWindow, E::kUnproven}, Stage::kShown, 7, 7, false, std::nullopt},
      {"its acceptance keeps the used window",
       {E::kSignal7, E::kAccept7, E::kStart, E::kEndWithWindow, E::kUnproven, E::kAccept7, E::kStart, E::kEndWithWindow},
       Stage::kIdle, 0, std::nullopt, false, std::nullopt},
      {"unproven outside a window", {E::kSignal7, E::kAccept7, E::kUnproven}, Stage::kStarting, 7, std::nullopt, true,
       K::kDirect},
      {"a LAN request leaves a shown request", {E::kSignal7, E::kLan8}, Stage::kShown, 7, 7, false, std::nullopt},
      {"a LAN request leaves an accepted, waiting one", {E::kSignal7, E::kAccept7, E::kLan8}, Stage::kStarting, 7,
       std::nullopt, true, K::kDirect},
      {"a LAN request leaves a running session", {E::kSignal7, E::kAccept7, E::kStart, E::kLan8}, Stage::kServing, 7,
       std::nullopt, true, std::nullopt},
      {"cleared while shown", {E::kSignal7, E::kClear}, Stage::kIdle, 0, std::nullopt, false, std::nullopt},
      {"cleared while waiting: nothing of it is shown", {E::kSignal7, E::kAccept7, E::kClear}, Stage::kIdle, 0,
       std::nullopt, false, std::nullopt},
      {"cleared in the window", {E::kSignal7, E::kAccept7, E::kStart, E::kEndWithWindow, E::kClear}, Stage::kIdle, 0,
       std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRequest host;
    for (E event : c.events) host.advance(make(event));
    EXPECT_EQ(static_cast<Stage>(host.state.index()), c.stage);
    EXPECT_EQ(host.active().value_or(0), c.session);
    // ASSERT rather than EXPECT, here and for accepted() and wait(): going on after a mismatch
    // would dereference a null pointer below.
    ASSERT_EQ(host.pending() != nullptr, c.pending.has_value());
    if (c.pending) {
      EXPECT_EQ(host.pending()->session_id, *c.pending);
    }
    ASSERT_EQ(host.accepted() != nullptr, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(host.accepted()->session_id, c.session);
      EXPECT_TRUE(host.accepted()->permissions.files);
    }
    ASSERT_EQ(host.wait() != nullptr, c.wait.has_value());
    if (c.wait) {
      EXPECT_EQ(host.wait()->kind, *c.wait);
    }
    // A stop flag exists exactly in the stages that follow an acceptance: starting, serving and
    // the resume window.
    EXPECT_EQ(host.stop() != nullptr, c.accepted);
    // A deadline outside the window would be left over from an earlier stage.
    EXPECT_EQ(host.resume_deadline().has_value(), c.stage == Stage::kResumeWindow);
  }
}

TEST(AdvanceHostRequest, AcceptanceAndResumeGiveTheSessionItsOwnStopFlag) {
  HostRequest host;
  host.advance(make(E::kSignal7));
  host.advance(make(E::kAccept7));
  // Keeps a copy of the handle, so the flag can still be compared after the request has moved on
  // to other stages.
  const StopFlag waiting = *host.stop();
  EXPECT_FALSE(waiting->load());
  ASSERT_NE(host.wait(), nullptr);
  EXPECT_EQ(host.wait()->status, kHostWaitDirect);
  EXPECT_EQ(host.wait()->device_id, "222222222");
  EXPECT_EQ(host.accepted()->accepted_at_ms, 1000);
  host.advance(make(E::kStart));
  EXPECT_EQ(*host.stop(), waiting) << "the session runs on the acceptance's flag";
  // Raised by hand as an ended session would leave it. If the resumed session shared this flag, it
  // would be told to stop at once.
  waiting->store(true);  // the session ended
  host.advance(make(E::kEndWithWindow));
  ASSERT_NE(host.wait(), nullptr);
  EXPECT_EQ(host.wait()->status, kHostWaitResume);
  EXPECT_EQ(host.wait()->started_at_ms, 2000);
  EXPECT_EQ(host.resume_deadline(), 5000);
  host.advance(make(E::kStart));
  ASSERT_NE(host.stop(), nullptr);
  // Compares the handles and not their values: a flag merely reset to false would still be shared
  // with whatever remains of the ended session.
  EXPECT_NE(*host.stop(), waiting);
  EXPECT_FALSE((*host.stop())->load()) << "a resumed session is not stopped by the ended one's flag";
}

TEST(AdvanceHostRequest, WhatTheRequestProvedOutlivesItsStagesUntilItEnds) {
  HostRequest host;
  // Built by hand because make() gives its signal requests no key, and this test needs one along
  // with a recognisable password hint.
  host.advance(host_event::SignalRequest{7, "222222222", "乙", "pw", Key32{1}, shown_request(7, "222222222", "Windows")});
  ASSERT_NE(host.serving(), nullptr);
  EXPECT_TRUE(host.serving()->via_signal);
  host.advance(make(E::kAccept7));
  // Written through the pointer into the live request; the checks after the window opens show that
  // the value was carried through both stage changes.
  host.serving()->approved_key = Key32{2};
  host.advance(make(E::kStart));
  host.advance(make(E::kEndWithWindow));
  ASSERT_NE(host.serving(), nullptr);
  EXPECT_EQ(host.serving()->password_hint, "pw");
  EXPECT_EQ(host.serving()->approved_key, Key32{2});
  EXPECT_TRUE(host.serving()->resume_used);
  // The unproven connection takes the request back to the dialog and clears bound_key, yet
  // resume_used stays true. A renewed acceptance therefore earns no second window, as the row "its
  // acceptance keeps the used window" traces.
  host.advance(make(E::kUnproven));
  ASSERT_NE(host.serving(), nullptr);
  EXPECT_FALSE(host.serving()->bound_key) << "only the dialog's answer admits the unproven connection";
  EXPECT_TRUE(host.serving()->resume_used);
  // The connection waits inside the Shown stage while the user decides, so it is tied to the
  // request being asked about.
  ASSERT_NE(host.at<host_stage::Shown>(), nullptr);
  EXPECT_TRUE(host.at<host_stage::Shown>()->held_connection.has_value());
  EXPECT_EQ(host.pending()->kind_label, "恢复");
}

}  // namespace
}  // namespace jx::host_request_test
