/*
 * Tests the search that asks several candidate hosts for their identity at once and picks the one
 * that matches. ScriptedSunshine stands in for the network: a test scripts the answers, starts the
 * search on another thread, and holds or releases hosts to fix the order in which answers arrive.
 * The search's threads and the test share that script under one mutex. Held hosts must be released
 * before a search is joined, or the test would wait on threads that cannot finish.
 */
#include "services/game_stream/route_search.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_clock.h"

namespace jx::route_search_test {
namespace {

using namespace std::chrono_literals;

// A scripted "/serverinfo": each host answers with its identity and scope once the test releases
// it (hosts not scripted fail at once). Records the hosts asked.
class ScriptedSunshine {
 public:
  struct Answer {
    std::string identity;  // empty: the query fails
    IpScope scope = IpScope::kPublic;
    bool held = false;     // waits for release()
  };
  void script(const std::string& host, Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->answers[host] = std::move(answer);
  }
  // Wakes all waiters, since queries for different hosts share one condition variable and each has
  // to recheck its own host.
  void release(const std::string& host) {
    std::lock_guard lock(state_->mu);
    state_->answers[host].held = false;
    state_->changed.notify_all();
  }
  void release_all() {
    std::lock_guard lock(state_->mu);
    for (auto& [host, answer] : state_->answers) answer.held = false;
    state_->changed.notify_all();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }
  // The returned function holds the state by shared pointer, so a query still running after this
  // object is gone has valid data.
  SunshineQuery query() const {
    return [state = state_](const std::string& host) -> Result<SunshineHostInfo> {
      std::unique_lock lock(state->mu);
      // Recorded before the wait, so asked() also lists hosts whose answer is still held.
      state->asked.push_back(host);
      auto it = state->answers.find(host);
      if (it == state->answers.end()) return Error(kSunshineUnreachable);
      // Waiting gives up the mutex, so other hosts can be asked and released meanwhile. The answer
      // is read after the wait and so reflects the script at that moment.
      state->changed.wait(lock, [&] { return !state->answers[host].held; });
      const Answer& answer = state->answers[host];
      if (answer.identity.empty()) return Error(kSunshineUnreachable);
      return SunshineHostInfo{answer.identity, answer.scope};
    };
  }
  // Frees queries that are still blocked, so their threads can end.
  ~ScriptedSunshine() { release_all(); }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, Answer> answers;
    std::vector<std::string> asked;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(RouteSearch, ProbeOrder) {
  // "nope:" has no port after its colon and is dropped in each mode. The automatic and
  // locked_signal orders move the local hosts ahead of the public address and keep their relative
  // order; ordered keeps the list as given.
  const std::vector<std::string> hosts = {"203.0.113.5", "desktop", "192.168.1.9", "nope:"};
  EXPECT_EQ(sunshine_probe_order(hosts, "automatic"), (std::vector<std::string>{"desktop", "192.168.1.9", "203.0.113.5"}));
  EXPECT_EQ(sunshine_probe_order(hosts, "locked_signal"),
            (std::vector<std::string>{"desktop", "192.168.1.9", "203.0.113.5"}));
  EXPECT_EQ(sunshine_probe_order(hosts, "ordered"), (std::vector<std::string>{"203.0.113.5", "desktop", "192.168.1.9"}));
}

TEST(RouteSearch, NothingWithoutIdentityForcedRelayOrCandidates) {
  ScriptedSunshine sunshine;
  sunshine.script("192.168.1.9", {"abc"});
  EXPECT_FALSE(find_sunshine_route({"192.168.1.9"}, "automatic", "", machine_clock(), sunshine.query()));
  EXPECT_FALSE(find_sunshine_route({"192.168.1.9"}, "forced_relay", "abc", machine_clock(), sunshine.query()));
  EXPECT_FALSE(find_sunshine_route({"bad:", ""}, "automatic", "abc", machine_clock(), sunshine.query()));
  // None of the three refusals above sent a query: no identity to look for, a mode that forces the
  // relay, and no usable candidate.
  EXPECT_TRUE(sunshine.asked().empty());
  // Identities compare without regard to letter case.
  EXPECT_EQ(find_sunshine_route({"192.168.1.9"}, "automatic", "ABC", machine_clock(), sunshine.query()), "192.168.1.9");
}

TEST(RouteSearch, WhichMatchWinsAndWhen) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> hosts;
    std::map<std::string, ScriptedSunshine::Answer> answers;
    std::vector<std::string> release_first;  // released before checking that the search waits
    std::optional<std::string> expected;
  };
  using A = ScriptedSunshine::Answer;
  const Case cases[] = {
      {"automatic: a public match waits for the local candidates",
       "automatic",
       {"203.0.113.5", "desktop", "192.168.1.9"},
       {{"203.0.113.5", A{"id", IpScope::kPublic}}, {"desktop", A{"", {}, true}}, {"192.168.1.9", A{"", {}, true}}},
       {"203.0.113.5"},
       "203.0.113.5"},
      {"automatic: a local-scope match wins at once",
       "automatic",
       {"203.0.113.5", "desktop", "192.168.1.9"},
       {{"203.0.113.5", A{"", {}, true}}, {"desktop", A{"", {}, true}}, {"192.168.1.9", A{"id", IpScope::kLocal}}},
       {},
       "192.168.1.9"},
      {"ordered: B waits for A to fail",
       "ordered",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {{"10.0.0.1", A{"", {}, true}}, {"10.0.0.2", A{"id", IpScope::kLocal}}, {"10.0.0.3", A{"id", IpScope::kLocal}}},
       {"10.0.0.2"},
       "10.0.0.2"},
      {"ordered: A wins when it matches too",
       "ordered",
       {"10.0.0.1", "10.0.0.2"},
       {{"10.0.0.1", A{"id", IpScope::kLocal, true}}, {"10.0.0.2", A{"id", IpScope::kLocal}}},
       {"10.0.0.2"},
       "10.0.0.1"},
      {"another identity is no match",
       "automatic",
       {"10.0.0.1"},
       {{"10.0.0.1", A{"other", IpScope::kLocal}}},
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSunshine sunshine;
    // The script must be complete before the search starts, because a host without an entry fails
    // at once.
    for (const auto& [host, answer] : c.answers) sunshine.script(host, answer);
    auto search = std::async(std::launch::async, [&] { return find_sunshine_route(c.hosts, c.mode, "id", machine_clock(), sunshine.query()); });
    for (const std::string& host : c.release_first) sunshine.release(host);
    const bool waits = std::any_of(c.answers.begin(), c.answers.end(), [&](const auto& entry) {
      return entry.second.held && std::find(c.release_first.begin(), c.release_first.end(), entry.first) == c.release_first.end();
    });
    // Outside ordered mode a local match that is not held ends the search despite silent hosts, as
    // in the second row, so no wait is expected there. The test of c.expected comes first because
    // the last row has no host to look up.
    const bool instant_local = c.expected && c.answers.at(*c.expected).scope == IpScope::kLocal && c.mode != "ordered" &&
                               !c.answers.at(*c.expected).held;
    if (waits && !instant_local) {
      // The search holds its answer while an earlier candidate is unanswered.
      EXPECT_EQ(search.wait_for(300ms), std::future_status::timeout);
    }
    sunshine.release_all();
    ASSERT_EQ(search.wait_for(std::chrono::milliseconds(testing::kGenerousWaitMs)), std::future_status::ready);
    EXPECT_EQ(search.get(), c.expected);
  }
}

TEST(RouteSearch, GivesUpAfterItsTimeLimitWithTheHeldMatch) {
  FakeClock clock;
  ScriptedSunshine sunshine;
  sunshine.script("203.0.113.5", {"id", IpScope::kPublic});
  sunshine.script("desktop", {"", {}, true});
  auto search = std::async(std::launch::async, [&] {
    return find_sunshine_route({"203.0.113.5", "desktop"}, "automatic", "id", clock, sunshine.query());
  });
  // A failed check leaves the search to end before the future's wait: its answers come and its
  // time runs out.
  struct Release {
    ScriptedSunshine& sunshine;
    FakeClock& clock;
    ~Release() {
      sunshine.release_all();
      clock.advance_ms(kRouteSearchLimitMs);
    }
  } release{sunshine, clock};
  // Both queries are out before the clock moves, so the limit is tested on a search that is
  // already running.
  ASSERT_TRUE(testing::eventually([&] { return sunshine.asked().size() == 2; }));
  clock.advance_ms(kRouteSearchLimitMs - 1);
  EXPECT_EQ(search.wait_for(200ms), std::future_status::timeout);
  clock.advance_ms(1);
  ASSERT_EQ(search.wait_for(std::chrono::milliseconds(testing::kGenerousWaitMs)), std::future_status::ready);
  EXPECT_EQ(search.get(), "203.0.113.5");
}

}  // namespace
}  // namespace jx::route_search_test
