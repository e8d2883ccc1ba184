// "/serverinfo" and the route search against stand-in Sunshine hosts (tools/test_sunshine) on
// loopback addresses of the test's own network namespace: 127.0.0.x, and 203.0.113.5 (public),
// 100.64.0.x (overlay) added to its loopback interface.

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "services/game_stream/route_search.h"
#include "services/game_stream/serverinfo.h"
#include "support/game_stream_stand_ins.h"
#include "support/require.h"
#include "support/test_env.h"

namespace jx::stand_in_sunshine_test {
namespace {

using testing::StandInSunshine;

// Adds `address`/32 to the loopback interface of the test's namespace.
void add_loopback_address(const std::string& address) {
  const std::string command = "ip addr replace " + address + "/32 dev lo 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class StandInSunshineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::loopback_only_network()) GTEST_SKIP() << "needs a loopback-only network namespace (run under scripts/in-netns)";
  }
  // A stand-in on `address` answering /serverinfo with `identity` in `mode`.
  std::unique_ptr<StandInSunshine> sunshine(const std::string& address, const std::string& identity,
                                            const std::string& mode = "ok") {
    return testing::require(StandInSunshine::start({"--bind", address, "--identity", identity, "--serverinfo", mode}),
                            "stand-in Sunshine on " + address);
  }
};

TEST_F(StandInSunshineTest, QueryTextsAndScopes) {
  add_loopback_address("203.0.113.5");
  add_loopback_address("100.64.0.9");
  struct Case {
    const char* address;
    const char* mode;
    std::string expected;  // the identity, or the error text
    IpScope scope = IpScope::kLocal;
  };
  const Case cases[] = {
      {"127.0.0.11", "ok", "HOST-127", IpScope::kLocal},
      {"203.0.113.5", "ok", "HOST-203", IpScope::kPublic},
      {"100.64.0.9", "ok", "HOST-100", IpScope::kOverlay},
      {"127.0.0.12", "http-500", std::string(kSunshineBadStatus)},
      {"127.0.0.13", "no-identity", std::string(kSunshineNoIdentity)},
      {"127.0.0.14", "status-400", std::string(kSunshineNoIdentity)},
      {"127.0.0.15", "bad-xml", std::string(kSunshineBadXml)},
      {"127.0.0.16", "too-large", std::string(kSunshineTooLarge)},
      {"127.0.0.17", "close", std::string(kSunshineUnreachable)},
      {"127.0.0.18", "silent", std::string(kSunshineUnreachable)},
  };
  std::vector<std::unique_ptr<StandInSunshine>> hosts;
  for (const Case& c : cases) {
    const std::string identity = "HOST-" + std::string(c.address).substr(0, std::string(c.address).find('.'));
    hosts.push_back(sunshine(c.address, identity, c.mode));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.mode);
    auto info = query_sunshine_serverinfo(c.address);
    if (std::string(c.mode) == "ok") {
      ASSERT_TRUE(info.ok()) << info.error().text;
      EXPECT_EQ(info.value().identity, c.expected);
      EXPECT_EQ(info.value().scope, c.scope);
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().text, c.expected);
    }
  }
  // Nobody at the address, and another port named in the text.
  EXPECT_EQ(query_sunshine_serverinfo("127.0.0.19").error().text, kSunshineUnreachable);
  EXPECT_EQ(query_sunshine_serverinfo("127.0.0.11:47990").error().text, kSunshineUnreachable);
}

TEST_F(StandInSunshineTest, RouteSearchOrderAndHolds) {
  add_loopback_address("203.0.113.5");
  add_loopback_address("100.64.0.9");
  const std::vector<std::string> hosts = {"203.0.113.5", "100.64.0.9", "localhost"};
  {
    auto a = sunshine("203.0.113.5", "SUN-1");
    auto b = sunshine("100.64.0.9", "SUN-1");
    auto c = sunshine("127.0.0.1", "sun-1");
    // The local candidate is asked first and a local-scope answer wins at once; in mode
    // "ordered" the earliest candidate that matches wins.
    EXPECT_EQ(find_sunshine_route(hosts, "automatic", "SUN-1", machine_clock()), "localhost");
    EXPECT_EQ(find_sunshine_route(hosts, "locked_signal", "SUN-1", machine_clock()), "localhost");
    EXPECT_EQ(find_sunshine_route(hosts, "ordered", "SUN-1", machine_clock()), "203.0.113.5");
    // Another identity is no route at all.
    EXPECT_EQ(find_sunshine_route(hosts, "automatic", "SUN-2", machine_clock()), std::nullopt);
    // A relay-only policy searches nothing.
    const int64_t before = a->event_count() + b->event_count() + c->event_count();
    EXPECT_EQ(find_sunshine_route(hosts, "forced_relay", "SUN-1", machine_clock()), std::nullopt);
    EXPECT_EQ(a->event_count() + b->event_count() + c->event_count(), before);
  }
  {
    // The local host answers late (never): the overlay match is held until its query gives up.
    auto a = sunshine("203.0.113.5", "OTHER");
    auto b = sunshine("100.64.0.9", "SUN-1");
    auto c = sunshine("127.0.0.1", "SUN-1", "silent");
    const int64_t began = machine_clock().monotonic_ms();
    EXPECT_EQ(find_sunshine_route(hosts, "automatic", "SUN-1", machine_clock()), "100.64.0.9");
    EXPECT_GE(machine_clock().monotonic_ms() - began, kServerinfoTimeLimitMs - 100);
    EXPECT_TRUE(c->wait_event(testing::starts_with("peer tcp 47989 127.0.0.1")).has_value());
  }
}

TEST_F(StandInSunshineTest, RouteSearchGivesUpAtItsLimit) {
  // Sixteen silent overlay hosts take four rounds of four probes at 1.4 s each; the matching
  // host after them is never reached within the 4.2 s.
  std::vector<std::string> args = {"--serverinfo", "silent"};
  std::vector<std::string> hosts;
  for (int i = 10; i < 26; ++i) {
    const std::string address = "100.64.0." + std::to_string(i);
    add_loopback_address(address);
    args.insert(args.end(), {"--bind", address});
    hosts.push_back(address);
  }
  add_loopback_address("203.0.113.5");
  hosts.push_back("203.0.113.5");
  auto silent = testing::require(StandInSunshine::start(args), "silent hosts");
  auto matching = sunshine("203.0.113.5", "SUN-1");
  const int64_t began = machine_clock().monotonic_ms();
  EXPECT_EQ(find_sunshine_route(hosts, "ordered", "SUN-1", machine_clock()), std::nullopt);
  EXPECT_GE(machine_clock().monotonic_ms() - began, kRouteSearchLimitMs);
  EXPECT_TRUE(matching->events(testing::starts_with("serverinfo from")).empty());
}

}  // namespace
}  // namespace jx::stand_in_sunshine_test
