#include "base/log.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::log_test {
namespace {

using jx::testing::ScopedLocalAppData;

constexpr int64_t kSecond = 1'000'000'000;

TEST(AuditLog, TimeOfDayAtUtcPlus8AndDetailOnOneLine) {
  struct Case {
    int64_t wall_ns;
    std::string detail;
    std::string expected;
  };
  const Case cases[] = {
      {(23 * 3600 + 30 * 60) * kSecond, "x", "07:30:00  接受连接请求  x\n"},
      {0, "", "08:00:00  接受连接请求  \n"},
      {-5 * kSecond, "before 1970", "08:00:00  接受连接请求  before 1970\n"},
      {(86'400 * 365 + 15 * 3600 + 59 * 60 + 59) * kSecond, "a\nb\rc", "23:59:59  接受连接请求  a b\rc\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_audit_line(c.wall_ns, "接受连接请求", c.detail), c.expected);
}

TEST(AuditLog, AppendsToDataDirectory) {
  ScopedLocalAppData env;
  FakeClock clock(0, (23 * 3600 + 30 * 60) * kSecond);
  set_default_clock(&clock);
  append_audit_log("退出程序", "用户操作");
  append_audit_log("安全锁定", "启动自动锁定");
  set_default_clock(nullptr);
  EXPECT_EQ(read_file(data_dir() / "audit.log").value(),
            "07:30:00  退出程序  用户操作\n07:30:00  安全锁定  启动自动锁定\n");
}

TEST(StartupLog, WritesStderrAndFileLines) {
  ScopedLocalAppData env;
  FakeClock clock(0, 2 * kSecond);
  set_default_clock(&clock);
  ::testing::internal::CaptureStderr();
  log_line("普通一行");
  log_line_timestamped("=== 程序启动 ===");
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_default_clock(nullptr);
  EXPECT_EQ(err, "[澄岚] 普通一行\n[澄岚] === 程序启动 ===\n");
  EXPECT_EQ(read_file(env.root() / "澄岚远程" / "启动日志.txt").value(),
            "普通一行\n[116444736020000000] === 程序启动 ===\n");
}

TEST(StartupLog, UnwritableFolderLeavesOnlyStderr) {
  ScopedLocalAppData env;
  ASSERT_TRUE(write_file_plain(env.root() / "澄岚远程", std::string_view("a file in the folder's place")).ok());
  ::testing::internal::CaptureStderr();
  log_line("still logged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[澄岚] still logged\n");
}

}  // namespace
}  // namespace jx::log_test
