/*
 * Checks the audit line's format with fixed wall times, then has the audit and start-up writers
 * write into a temporary application data folder and reads the files back. Those writers stamp
 * with the machine's clock, so a test takes the time before and after a write and accepts a stamp
 * that fits between them.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "support/test_env.h"

namespace jx::log_test {
namespace {

using jx::testing::ScopedLocalAppData;

constexpr int64_t kSecond = 1'000'000'000;

// The time wraps past midnight: 23:30 UTC plus 8 hours is 07:30. A time before 1970 is shown as
// the epoch itself, 08:00:00, and not as 07:59:55. In the detail a line feed becomes a space,
// while a carriage return stays.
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

TEST(AuditLog, AppendsToDataDirectoryStampedWithTheMachinesTime) {
  ScopedLocalAppData env;
  const int64_t before = machine_clock().wall_ns();
  append_audit_log("退出程序", "用户操作");
  const int64_t after = machine_clock().wall_ns();
  const std::string text = read_file(data_dir() / "audit.log").value();
  // The second may turn between the two clock readings, so a line stamped with either one passes.
  EXPECT_TRUE(text == format_audit_line(before, "退出程序", "用户操作") ||
              text == format_audit_line(after, "退出程序", "用户操作"))
      << text;
  append_audit_log("安全锁定", "启动自动锁定");
  // Cutting off the length of the first text leaves just what the second call appended; substr(8)
  // then skips its HH:MM:SS.
  const std::string second = read_file(data_dir() / "audit.log").value().substr(text.size());
  EXPECT_EQ(second.substr(8), "  安全锁定  启动自动锁定\n");
}

TEST(StartupLog, WritesStderrAndFileLinesStampedWithTheMachinesTime) {
  ScopedLocalAppData env;
  const int64_t before = windows_file_time(machine_clock().wall_ns());
  ::testing::internal::CaptureStderr();
  log_line("普通一行");
  log_line_timestamped("=== 程序启动 ===");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const int64_t after = windows_file_time(machine_clock().wall_ns());
  EXPECT_EQ(err, "[澄岚] 普通一行\n[澄岚] === 程序启动 ===\n");
  const std::string text = read_file(env.root() / "澄岚远程" / "启动日志.txt").value();
  // log_line writes no stamp to the file, so the bracket right after the first line feed opens the
  // stamp of the second line.
  const std::string_view first_line = "普通一行\n[";
  ASSERT_EQ(text.substr(0, first_line.size()), first_line) << text;
  const size_t close = text.find("] === 程序启动 ===\n", first_line.size());
  ASSERT_NE(close, std::string::npos) << text;
  EXPECT_EQ(close + std::string_view("] === 程序启动 ===\n").size(), text.size()) << text;
  const int64_t stamp = std::stoll(text.substr(first_line.size(), close - first_line.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(StartupLog, UnwritableFolderLeavesOnlyStderr) {
  ScopedLocalAppData env;
  // A plain file under the folder's name keeps the folder from being created, so the log file
  // cannot be opened.
  ASSERT_TRUE(write_file_plain(env.root() / "澄岚远程", std::string_view("a file in the folder's place")).ok());
  ::testing::internal::CaptureStderr();
  log_line("still logged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[澄岚] still logged\n");
}

}  // namespace
}  // namespace jx::log_test
