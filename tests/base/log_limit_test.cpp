#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::log_limit_test {
namespace {

TEST(LogLimiter, OneLineOfAKindPerSecondAndTheNextCarriesTheCount) {
  LogLimiter limiter;
  EXPECT_EQ(limiter.admit("frame", "a", 1000), "a");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit("frame", "b", 1000 + i * 100).has_value()) << i;
  // Another kind is limited on its own.
  EXPECT_EQ(limiter.admit("busy", "c", 1500), "c");
  EXPECT_FALSE(limiter.admit("frame", "d", 1999).has_value());
  EXPECT_EQ(limiter.admit("frame", "e", 2000), "e（另有 6 条同类记录未写入）");
  // Nothing held back since: no count.
  EXPECT_EQ(limiter.admit("frame", "f", 3000), "f");
}

TEST(LogLimiter, AFullTableForgetsQuietKindsAndNeverSilencesANewOne) {
  LogLimiter limiter;
  for (size_t i = 0; i < kMaxLimitedLogKinds; ++i) ASSERT_TRUE(limiter.admit(std::to_string(i), "x", 0).has_value());
  // Full within the second: the new kind is written, untracked.
  EXPECT_TRUE(limiter.admit("new", "x", 10).has_value());
  EXPECT_TRUE(limiter.admit("new", "x", 20).has_value());
  // A second later the quiet kinds make room and the new kind is limited again.
  EXPECT_TRUE(limiter.admit("new", "x", 2000).has_value());
  EXPECT_FALSE(limiter.admit("new", "x", 2010).has_value());
}

TEST(LogLimiter, AFloodThroughTheProcessLimiterWritesOneLinePerSecond) {
  testing::ScopedLocalAppData app_data;
  FakeClock clock;
  int written = 0;
  for (int second = 0; second < 3; ++second) {
    for (int i = 0; i < 10'000; ++i) written += log_line_limited(clock, "flood-test", "节点消息无法解析") ? 1 : 0;
    clock.advance_ms(1000);
  }
  EXPECT_EQ(written, 3);
  const std::string log = testing::read_text(startup_log_dir() / "启动日志.txt");
  EXPECT_NE(log.find("节点消息无法解析（另有 9999 条同类记录未写入）"), std::string::npos) << log;
}

}  // namespace
}  // namespace jx::log_limit_test
