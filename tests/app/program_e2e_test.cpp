// The real program under a private Xvfb display: its first page, a second start, and the close
// request. Screenshots are kept in the build folder's artifacts/ for inspection.

#include <X11/Xatom.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "program_under_x.h"

namespace jx::program_e2e_test {
namespace {

using testing::ProgramInstance;
using testing::XDisplayServer;

class ProgramUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.not_installed()) GTEST_SKIP() << x.error();
    ASSERT_TRUE(x.ok()) << x.error();
    first.emplace(x.name(), home.path());
    ASSERT_TRUE(testing::wait_for_log(home.path(), "界面构建完成")) << testing::startup_log(home.path());
    window = testing::find_program_window(x.display());
    ASSERT_NE(window, 0u);
    // The first frames are drawn some time after the window is mapped; a loaded machine takes
    // longer. Screenshots and clicks wait for the settled picture.
    ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window)) << testing::startup_log(home.path());
  }

  // The program ended with code 0 and wrote the exit audit and log lines in order.
  void expect_quit_with_audit();

  testing::TempDir home;
  XDisplayServer x;
  std::optional<ProgramInstance> first;
  Window window = 0;
};

TEST_F(ProgramUnderX, ShowsDeviceCodesInChinese) {
  const std::string log = testing::startup_log(home.path());
  EXPECT_NE(log.find("中文字体："), std::string::npos) << log;
  const auto page = testing::screenshot(x.name(), "remote_control.png");
  EXPECT_GT(std::filesystem::file_size(page), 1000u);
  // The "临时协助" tab of the code card.
  ASSERT_TRUE(testing::click_item(x.display(), window, home.path(), "临时协助"));
  ASSERT_TRUE(testing::wait_for_item(home.path(), "复制"));  // the assist code's copy button
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  const auto assist = testing::screenshot(x.name(), "assist_code.png");
  EXPECT_GT(std::filesystem::file_size(assist), 1000u);
  EXPECT_FALSE(first->wait_exit(0).has_value());
}

TEST_F(ProgramUnderX, SecondStartWakesTheFirstAndExits) {
  ProgramInstance second(x.name(), home.path());
  EXPECT_EQ(second.wait_exit(testing::kGenerousWaitMs), std::optional<int>(0));
  EXPECT_TRUE(testing::wait_for_log(home.path(), "显示主界面（来源：重复启动）"))
      << testing::startup_log(home.path());
  EXPECT_NE(testing::startup_log(home.path()).find("已向运行中的实例发出显示请求"), std::string::npos);
  EXPECT_FALSE(first->wait_exit(0).has_value());
}

TEST_F(ProgramUnderX, CloseRequestEndsWithCodeZeroAndAuditLines) {
  testing::send_window_close(x.display(), window);
  expect_quit_with_audit();
}

TEST_F(ProgramUnderX, TitleBarCloseButtonEndsWithCodeZeroAndAuditLines) {
  ASSERT_TRUE(testing::click_item(x.display(), window, home.path(), "close"));  // "×" at the title bar's right end
  expect_quit_with_audit();
}

// What a desktop's logout (SIGTERM) or Ctrl+C in a terminal (SIGINT) sends: the program ends as
// its own "退出" does, with code 0, its exit lines in the start-up log and the exit audit line.
TEST_F(ProgramUnderX, TerminationSignalsEndTheProgramAsItsOwnExitDoes) {
  const struct {
    int signal_number;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's program takes the first signal; each later one gets a program of its own.
    testing::TempDir own_home;
    std::optional<ProgramInstance> own;
    const std::filesystem::path& where = first.has_value() ? home.path() : own_home.path();
    ProgramInstance* program = nullptr;
    if (first.has_value()) {
      program = &*first;
    } else {
      own.emplace(x.name(), own_home.path());
      ASSERT_TRUE(testing::wait_for_log(where, "首帧完成")) << testing::startup_log(where);
      program = &*own;
    }
    ASSERT_EQ(kill(program->pid(), c.signal_number), 0);
    EXPECT_EQ(program->wait_exit(testing::kGenerousWaitMs), std::optional<int>(0));
    const std::string log = testing::startup_log(where);
    const size_t quit = log.find(std::string("开始退出（来源：系统信号 ") + c.name + "）");
    ASSERT_NE(quit, std::string::npos) << log;
    EXPECT_NE(log.find("=== 进程退出 ===", quit), std::string::npos) << log;
    EXPECT_TRUE(testing::exit_ran_to_its_end(log, quit)) << log;
    const std::string audit = testing::audit_log(where);
    EXPECT_NE(audit.find("退出程序  quit_now"), std::string::npos) << audit;
    first.reset();
  }
}

void ProgramUnderX::expect_quit_with_audit() {
  EXPECT_EQ(first->wait_exit(testing::kGenerousWaitMs), std::optional<int>(0));
  const std::string audit = testing::audit_log(home.path());
  EXPECT_NE(audit.find("退出程序  用户操作"), std::string::npos) << audit;
  EXPECT_NE(audit.find("退出程序  quit_now"), std::string::npos) << audit;
  const std::string log = testing::startup_log(home.path());
  const size_t quit = log.find("开始退出（来源：关闭窗口）");
  ASSERT_NE(quit, std::string::npos) << log;
  EXPECT_NE(log.find("=== 进程退出 ===", quit), std::string::npos) << log;
}

}  // namespace
}  // namespace jx::program_e2e_test

namespace jx::program_e2e_test {
namespace {

// Courses that end without a window: each prints its verdict and exits with its code, and none
// waits for a display (DISPLAY is empty here).
TEST(ProgramCourses, SelfTestsAndProviderStartEndWithTheirVerdicts) {
  const struct {
    std::vector<std::string> args;
    std::string ok_line;    // printed when the exit code is 0
    std::string fail_line;  // printed when the exit code is 1
  } cases[] = {
      {{"--term-selftest"}, "TERM_SELFTEST_OK\n", "TERM_SELFTEST_FAIL "},
      {{"--tunnel-selftest"}, "TUNNEL_SELFTEST_OK\n", "TUNNEL_SELFTEST_FAIL "},
      {{"--provider-window", "nobody"}, "", "-"},
      // No display: the error names the missing desktop, not the graphics driver.
      {{}, "", "无法连接到图形桌面（没有可用的 X 显示，请检查 DISPLAY）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(the program itself)") : c.args[0]);
    testing::TempDir home;
    ProgramInstance run("", home.path(), c.args);
    const std::optional<int> code = run.wait_exit(testing::kGenerousWaitMs);
    ASSERT_TRUE(code.has_value());
    std::ifstream in(home.path() / "stderr.txt");
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (*code == 0) {
      EXPECT_NE(output.find(c.ok_line), std::string::npos) << output;
    } else {
      EXPECT_EQ(*code, 1);
      EXPECT_NE(output.find(c.fail_line), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace jx::program_e2e_test
