#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/password_throttle.h"

namespace jx::source_throttle_test {
namespace {

TEST(SourcePrefix, GroupsIpv4By24AndIpv6By64) {
  struct Case {
    const char* source;
    const char* prefix;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.0/24"},
      {"192.0.2.250", "192.0.2.0/24"},
      {"127.1.2.3", "127.1.2.0/24"},
      {"::ffff:192.0.2.7", "192.0.2.0/24"},  // an IPv4 peer on an IPv6 socket
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "0:0:0:0::/64"},
      {"不是地址", "不是地址"},
  };
  for (const Case& c : cases) EXPECT_EQ(source_prefix(c.source), c.prefix) << c.source;
}

// Five failures slow the address down: its next handshake waits a second after its last failure,
// while another address of the same network is not held back. A correct password is never
// refused: once the delay passed the address may start again.
TEST(SourceThrottle, AFailingAddressIsSlowedNotLockedOut) {
  struct Case {
    const char* failing;
    const char* neighbour;  // same network
  };
  const Case cases[] = {{"192.0.2.7", "192.0.2.8"}, {"2001:db8::7", "2001:db8::8"}};
  for (const Case& c : cases) {
    SourceThrottle throttle;
    int64_t now = 10'000;
    for (size_t i = 1; i < kSourceFailuresBeforeSlowdown; ++i) {
      EXPECT_FALSE(throttle.record_failure(c.failing, now)) << c.failing << i;
      EXPECT_EQ(throttle.ready_at(c.failing, now), now) << c.failing << i;
      now += 100;
    }
    EXPECT_TRUE(throttle.record_failure(c.failing, now)) << c.failing;  // the one log line
    const int64_t last = now;
    EXPECT_EQ(throttle.ready_at(c.failing, now), last + kSourceSlowdownMs) << c.failing;
    EXPECT_EQ(throttle.ready_at(c.failing, now + kSourceSlowdownMs - 1), last + kSourceSlowdownMs) << c.failing;
    EXPECT_EQ(throttle.ready_at(c.failing, now + kSourceSlowdownMs), now + kSourceSlowdownMs) << c.failing;
    EXPECT_EQ(throttle.ready_at(c.neighbour, now), now) << c.failing;
    // Still failing: each failure pushes the next start a delay further, without a new log line.
    EXPECT_FALSE(throttle.record_failure(c.failing, now + kSourceSlowdownMs)) << c.failing;
    EXPECT_EQ(throttle.ready_at(c.failing, now + kSourceSlowdownMs), now + 2 * kSourceSlowdownMs) << c.failing;
    // Failures older than the window count no more.
    EXPECT_EQ(throttle.ready_at(c.failing, now + kSourceSlowdownMs + kSourceFailureWindowMs),
              now + kSourceSlowdownMs + kSourceFailureWindowMs)
        << c.failing;
    // A correct password forgets the address's failures.
    throttle.record_success(c.failing);
    EXPECT_EQ(throttle.ready_at(c.failing, now + kSourceSlowdownMs), now + kSourceSlowdownMs) << c.failing;
  }
}

// A fresh address for every guess does not escape: the network's failures slow every address in
// it, also a fresh one, while other networks are not held back.
TEST(SourceThrottle, FreshAddressesOfOneNetworkShareItsBudget) {
  struct Case {
    std::string (*address)(int);  // the i-th address of the guessing network
    const char* fresh;             // one more of it, never used
    const char* elsewhere;         // another network, of another site
  };
  const Case cases[] = {
      {[](int i) { return "198.51.100." + std::to_string(i + 1); }, "198.51.100.200", "198.52.101.1"},
      {[](int i) { return "2001:db8:0:7:" + std::to_string(i + 1) + "::1"; }, "2001:db8:0:7:ffff::9",
       "2001:db8:1:8::1"},
  };
  for (const Case& c : cases) {
    SourceThrottle throttle;
    const int64_t now = 5'000;
    for (size_t i = 0; i < kPrefixFailuresBeforeSlowdown; ++i) {
      EXPECT_EQ(throttle.ready_at(c.fresh, now), now) << c.fresh << i;
      EXPECT_FALSE(throttle.record_failure(c.address(static_cast<int>(i)), now)) << c.fresh << i;
    }
    EXPECT_EQ(throttle.ready_at(c.fresh, now), now + kPrefixSlowdownMs) << c.fresh;
    EXPECT_EQ(throttle.ready_at(c.elsewhere, now), now) << c.fresh;
    // The guessing network stands behind a clean one.
    EXPECT_GE(throttle.standing(c.fresh, now), kPrefixFailuresBeforeSlowdown) << c.fresh;
    EXPECT_EQ(throttle.standing(c.elsewhere, now), 0u) << c.fresh;
    // A success from one of its addresses does not clear the network.
    throttle.record_success(c.address(0));
    EXPECT_EQ(throttle.ready_at(c.fresh, now), now + kPrefixSlowdownMs) << c.fresh;
  }
}

// A guesser that takes a fresh network for every try (an IPv6 site hands out 65,536 /64s) is
// never slowed per network, but its site's failures rank its connections behind a clean viewer's.
TEST(SourceThrottle, FreshNetworksOfOneSiteRankBehindACleanViewer) {
  struct Case {
    std::string (*address)(int);  // an address of the i-th network of the guessing site
    const char* fresh;             // a network of it never used
    const char* elsewhere;         // another site
  };
  const Case cases[] = {
      {[](int i) { return "198.51." + std::to_string(i) + ".1"; }, "198.51.200.1", "198.52.0.1"},
      {[](int i) { return "2001:db8:5:" + std::to_string(i) + "::1"; }, "2001:db8:5:ffff::1", "2001:db8:6::1"},
  };
  for (const Case& c : cases) {
    SourceThrottle throttle;
    const int64_t now = 5'000;
    for (int i = 0; i < 10; ++i) throttle.record_failure(c.address(i), now);
    EXPECT_EQ(throttle.ready_at(c.fresh, now), now) << c.fresh;
    EXPECT_GT(throttle.standing(c.fresh, now), throttle.standing(c.elsewhere, now)) << c.fresh;
    EXPECT_EQ(throttle.standing(c.elsewhere, now), 0u) << c.fresh;
  }
  EXPECT_EQ(source_network("2001:db8:5:7::1", true), "2001:db8:5::/48");
  EXPECT_EQ(source_network("198.51.7.1", true), "198.51.0.0/16");
}

// However many networks a guesser holds (an IPv6 site has 65,536 /64s), handshakes start at most
// kGlobalStartsPerSecond a second in all.
TEST(SourceThrottle, HandshakeStartsAreBudgetedInAll) {
  SourceThrottle throttle;
  int64_t now = 1'000;
  for (int64_t i = 0; i < kGlobalStartsPerSecond; ++i) {
    ASSERT_TRUE(throttle.can_start(now)) << i;
    throttle.take_start(now);
  }
  EXPECT_FALSE(throttle.can_start(now));
  // One start comes back every 1000 / kGlobalStartsPerSecond ms.
  const int64_t step = 1000 / kGlobalStartsPerSecond;
  EXPECT_FALSE(throttle.can_start(now + step - 1));
  EXPECT_TRUE(throttle.can_start(now + step));
  // A guesser starting whenever it may gets no more than the budget over ten seconds.
  int64_t started = 0;
  for (int64_t t = now; t < now + 10'000; ++t) {
    while (throttle.can_start(t)) {
      throttle.take_start(t);
      ++started;
    }
  }
  EXPECT_LE(started, 10 * kGlobalStartsPerSecond);
  EXPECT_GE(started, 10 * kGlobalStartsPerSecond - 1);
  // An idle second fills the budget again, and no more than that.
  now += 20'000;
  int64_t burst = 0;
  while (throttle.can_start(now)) {
    throttle.take_start(now);
    ++burst;
  }
  EXPECT_EQ(burst, kGlobalStartsPerSecond);
}

// The table of sources is bounded: beyond it stale ones are forgotten first, and a full table of
// fresh ones records nothing new (the global budget still holds).
TEST(SourceThrottle, KeepsABoundedTable) {
  SourceThrottle throttle;
  // Each failure records an address, a network and a site: fill the table with distinct networks.
  const size_t networks = kMaxThrottledSources / 2;
  for (size_t i = 0; i < networks; ++i) {
    const std::string source = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
    throttle.record_failure(source, 0);
  }
  for (size_t i = 0; i < kSourceFailuresBeforeSlowdown; ++i) throttle.record_failure("192.0.2.1", 1);
  EXPECT_EQ(throttle.ready_at("192.0.2.1", 1), 1);  // not recorded: the table was full
  const int64_t later = kSourceFailureWindowMs;  // the first ones are stale now
  for (size_t i = 0; i < kSourceFailuresBeforeSlowdown; ++i) throttle.record_failure("192.0.2.1", later);
  EXPECT_EQ(throttle.ready_at("192.0.2.1", later), later + kSourceSlowdownMs);
}

}  // namespace
}  // namespace jx::source_throttle_test
