#include "base/log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/test_env.h"

namespace jx::log_file_test {
namespace {

using jx::testing::ScopedLocalAppData;

std::string read_or_empty(const fs::path& path) {
  Result<std::string> text = read_file(path);
  return text.ok() ? std::move(text).value() : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line was cut";
  return out;
}

TEST(BoundedLog, PreviousCopySitsBesideTheFile) {
  EXPECT_EQ(previous_log_path("/d/audit.log"), fs::path("/d/audit.1.log"));
  EXPECT_EQ(previous_log_path("/d/启动日志.txt"), fs::path("/d/启动日志.1.txt"));
}

// Lines of 9 bytes under a bound of 35: three fit, the fourth starts a new file; what was
// written since the older copy began is all there, in order, across the two files.
TEST(BoundedLog, RotatesBeforeTheBoundWithoutLosingALine) {
  ScopedLocalAppData env;
  const fs::path log = env.root() / "audit.log";
  std::vector<std::string> written;
  for (int i = 0; i < 10; ++i) {
    written.push_back("line-" + std::to_string(1000 + i).substr(1));  // "line-000"..."line-009"
    ASSERT_TRUE(append_bounded_log(log, written.back() + "\n", 35).ok());
    const std::string current = read_or_empty(log);
    const std::string previous = read_or_empty(previous_log_path(log));
    EXPECT_LE(current.size(), 35u);
    EXPECT_LE(previous.size(), 35u);
    // Both files together end with every line since the previous copy started, in order.
    std::vector<std::string> kept = lines_of(previous);
    for (std::string& line : lines_of(current)) kept.push_back(std::move(line));
    ASSERT_LE(kept.size(), written.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - static_cast<long>(kept.size())));
    EXPECT_GE(kept.size(), std::min<size_t>(written.size(), 4u)) << "after line " << i;
  }
  EXPECT_EQ(read_or_empty(log), "line-009\n");
}

TEST(BoundedLog, ALineLongerThanTheBoundIsWrittenWhole) {
  ScopedLocalAppData env;
  const fs::path log = env.root() / "启动日志.txt";
  ASSERT_TRUE(append_bounded_log(log, "short\n", 16).ok());
  const std::string long_line = std::string(40, 'x') + "\n";
  ASSERT_TRUE(append_bounded_log(log, long_line, 16).ok());
  EXPECT_EQ(read_or_empty(previous_log_path(log)), "short\n");
  EXPECT_EQ(read_or_empty(log), long_line);
  ASSERT_TRUE(append_bounded_log(log, "next\n", 16).ok());
  EXPECT_EQ(read_or_empty(previous_log_path(log)), long_line);
  EXPECT_EQ(read_or_empty(log), "next\n");
}

// Writers on several threads, each opening the file on its own, cross one rotation: every line
// is whole and present exactly once in the two files.
TEST(BoundedLog, ConcurrentWritersLoseNothingAcrossARotation) {
  ScopedLocalAppData env;
  const fs::path log = env.root() / "audit.log";
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 150;
  constexpr uint64_t kLimit = 4000;  // the 600 lines of 8 bytes need one rotation, not two
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        const std::string line = "t" + std::to_string(t) + "-" + std::to_string(10000 + i).substr(1) + "\n";
        EXPECT_TRUE(append_bounded_log(log, line, kLimit).ok());
      }
    });
  }
  for (std::thread& w : writers) w.join();
  const std::string previous = read_or_empty(previous_log_path(log));
  const std::string current = read_or_empty(log);
  EXPECT_LE(previous.size(), kLimit);
  EXPECT_LE(current.size(), kLimit);
  std::vector<std::string> kept = lines_of(previous);
  for (std::string& line : lines_of(current)) kept.push_back(std::move(line));
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) expected.push_back("t" + std::to_string(t) + "-" + std::to_string(10000 + i).substr(1));
  }
  std::sort(kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace jx::log_file_test
