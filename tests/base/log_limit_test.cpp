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

// Each step: a line for `key` at `at_ms`, whether it is written, and the count of lines held
// back so far.
struct KeyedStep {
  const char* key;
  int64_t at_ms;
  bool written;
  uint64_t held_back;
};

TEST(KeyedLogLimiter, EachKeyWithinItsRateAndAllKeysWithinTheOverallRate) {
  KeyedLogLimits limits;
  limits.per_key_burst = 2;
  limits.per_key_refill_ms = 10'000;
  limits.overall_burst = 3;
  limits.overall_refill_ms = 1'000;
  KeyedLogLimiter limiter(limits);
  const KeyedStep steps[] = {
      {"a", 0, true, 0},      {"a", 0, true, 0},
      {"a", 0, false, 1},     // a's burst is spent
      {"b", 0, true, 1},      // a held back took nothing of the overall burst: b has its last line
      {"c", 0, false, 2},     // the overall burst is spent: a new key waits too
      {"c", 999, false, 3},
      {"c", 1'000, true, 3},  // one more line in all each second, c's own burst untouched so far
      {"c", 1'000, false, 4},
      {"a", 5'000, false, 5}, // the overall rate is back, a's own is not
      {"a", 10'000, true, 5}, // a's one more line after 10 s
  };
  for (const KeyedStep& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " at " + std::to_string(step.at_ms));
    EXPECT_EQ(limiter.admit(step.key, step.at_ms), step.written);
    EXPECT_EQ(limiter.held_back(), step.held_back);
  }
}

TEST(KeyedLogLimiter, ManyNewKeysShareOneRateAndTheCountIsSummedUpOncePerInterval) {
  KeyedLogLimits limits;  // the defaults: 3 per key, 30 in all, a summary a minute
  KeyedLogLimiter limiter(limits);
  uint64_t written = 0;
  for (int key = 0; key < 5'000; ++key) written += limiter.admit(std::to_string(key), 1'000) ? 1 : 0;
  EXPECT_EQ(written, limits.overall_burst);
  EXPECT_EQ(limiter.take_summary(1'000 + limits.summary_interval_ms - 1), std::nullopt);
  EXPECT_EQ(limiter.take_summary(1'000 + limits.summary_interval_ms), 5'000 - limits.overall_burst);
  EXPECT_EQ(limiter.take_summary(1'000 + 10 * limits.summary_interval_ms), std::nullopt) << "nothing held since";
}

TEST(KeyedLogLimiter, AuditAndStartUpLinesWithTheirSummaries) {
  testing::ScopedLocalAppData app_data;
  FakeClock clock;
  KeyedLogLimits limits;
  limits.per_key_burst = 1;
  KeyedLogLimiter audit(limits);
  KeyedLogLimiter startup(limits);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(append_audit_log_limited(audit, clock, "203.0.113.7", "拒绝请求", "第 " + std::to_string(i) + " 次"), i == 0);
    EXPECT_EQ(log_line_keyed(startup, clock, "通道 7", "打开通道", "打开通道 7 第 " + std::to_string(i) + " 次"), i == 0);
  }
  clock.advance_ms(limits.summary_interval_ms);
  append_audit_summary_if_due(audit, clock, "拒绝请求");
  log_summary_if_due(startup, clock, "打开通道");
  append_audit_summary_if_due(audit, clock, "拒绝请求");  // nothing more to sum up
  const std::string audit_text = testing::read_text(data_dir() / "audit.log");
  const std::string startup_text = testing::read_text(startup_log_dir() / "启动日志.txt");
  EXPECT_NE(audit_text.find("  拒绝请求  第 0 次\n"), std::string::npos) << audit_text;
  EXPECT_EQ(audit_text.find("第 1 次"), std::string::npos) << audit_text;
  EXPECT_NE(audit_text.find("  拒绝请求  （另有 3 条同类记录未写入）\n"), std::string::npos) << audit_text;
  EXPECT_EQ(audit_text.find("同类记录未写入", audit_text.find("同类记录未写入") + 1), std::string::npos) << audit_text;
  EXPECT_NE(startup_text.find("打开通道 7 第 0 次\n"), std::string::npos) << startup_text;
  EXPECT_EQ(startup_text.find("第 3 次"), std::string::npos) << startup_text;
  EXPECT_NE(startup_text.find("打开通道（另有 3 条同类记录未写入）\n"), std::string::npos) << startup_text;
}

}  // namespace
}  // namespace jx::log_limit_test
