// The self-test courses of the real program: their verdict lines and exit codes.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "program_under_x.h"

namespace jx::selftest_courses_test {
namespace {

using testing::ProgramInstance;

// Outcome of one program run. An empty `code` equals no expected code, so a run that yields none
// fails the tests' comparison.
struct CourseRun {
  std::optional<int> code;
  std::string output;  // standard output and standard error together
};

// Each run gets a fresh home folder, so no course sees data left by an earlier one. The output is
// read only after the wait for the exit, and before `home` goes out of scope at the return.
CourseRun run_course(const std::string& display, const std::vector<std::string>& args) {
  testing::TempDir home;
  ProgramInstance run(display, home.path(), args);
  CourseRun result;
  result.code = run.wait_exit(testing::kGenerousWaitMs);
  std::ifstream in(home.path() / "stderr.txt");
  result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

// An empty display is passed, so these courses have to work without an X server. The second case
// pads the address with spaces and expects the same output as the run without an address.
TEST(TunnelSelftest, RoundTripPrintsTwoLinesAndNamesAreRefused) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string output;  // regular expression for the whole output
  } cases[] = {
      {{"--tunnel-selftest"}, 0, "TUNNEL_SELFTEST_OK\n127\\.0\\.0\\.1:[0-9]+ 往返正常：UPSTREAM-ping\n"},
      {{"--tunnel-selftest", " 127.0.0.1 "}, 0, "TUNNEL_SELFTEST_OK\n127\\.0\\.0\\.1:[0-9]+ 往返正常：UPSTREAM-ping\n"},
      {{"--tunnel-selftest", "localhost"}, 1,
       "TUNNEL_SELFTEST_FAIL 主机必须是 IP 地址（不支持域名，避免被用来做 DNS 探测）：localhost\n"},
      {{"--tunnel-selftest", "127.0.0.2"}, 1, "TUNNEL_SELFTEST_FAIL 连接 127\\.0\\.0\\.2:[0-9]+ 失败：Connection refused\n"},
  };
  for (const auto& c : cases) {
    const std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    CourseRun run = run_course("", c.args);
    EXPECT_EQ(run.code, std::optional<int>(c.code)) << label << ": " << run.output;
    // `regex_match` has to cover the whole output, so one extra line fails the case; the port
    // varies and is matched as `[0-9]+`.
    EXPECT_TRUE(std::regex_match(run.output, std::regex(c.output))) << label << ": " << run.output;
  }
}

TEST(GraphicsSelftestProgram, BothOptionsPassUnderXAndFailWithoutADisplay) {
  testing::XDisplayServer x;
  // A missing X server skips the test, while one that is installed but does not come up fails it.
  if (x.not_installed()) GTEST_SKIP() << x.error();
  ASSERT_TRUE(x.ok()) << x.error();
  const struct {
    std::string display;
    std::string option;
    int code;
    std::string verdict;
  } cases[] = {
      {x.name(), "--graphics-selftest", 0, "[澄岚] GRAPHICS_SELFTEST_OK\n"},
      {x.name(), "--graphics-compat-selftest", 0, "[澄岚] GRAPHICS_SELFTEST_OK\n"},
      {"", "--graphics-selftest", 1, "[澄岚] GRAPHICS_SELFTEST_FAIL "},
  };
  for (const auto& c : cases) {
    CourseRun run = run_course(c.display, {c.option});
    EXPECT_EQ(run.code, std::optional<int>(c.code)) << c.option << ": " << run.output;
    // A substring search, unlike the tunnel test's full match: other output may surround the
    // verdict, and the failure text after "FAIL " is left open.
    EXPECT_NE(run.output.find(c.verdict), std::string::npos) << c.option << ": " << run.output;
  }
}

}  // namespace
}  // namespace jx::selftest_courses_test
