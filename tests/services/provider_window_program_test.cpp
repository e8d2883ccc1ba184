// The provider-window course of the real program: its refusals, and its end when the main
// program that started it dies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "provider_window_test_env.h"
#include "services/provider_window.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "support/xvfb.h"
// Xlib last: it defines None and Status as macros.
#include "provider_window_processes.h"

namespace jx::provider_window_program_test {
namespace {

using testing::kGenerousWaitMs;
constexpr const char* kStandInVariable = "JX_PROVIDER_PARENT_STAND_IN";

struct ChildRun {
  pid_t pid = -1;
  std::filesystem::path output;  // standard output and error together
};

// Starts `argv` with exactly `env`, output to a file in `dir`, standard input /dev/null.
ChildRun start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& dir) {
  ChildRun run;
  run.output = dir / "output.txt";
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  EXPECT_EQ(posix_spawn(&run.pid, args[0], &actions, nullptr, args.data(), vars.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

std::optional<int> wait_exit(pid_t pid, int timeout_ms) {
  std::optional<int> code;
  testing::eventually(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout_ms);
  return code;
}

using testing::read_text;

TEST(ProviderWindowProgram, UnknownIdAndMissingUserFolderAreReportedAndExitZero) {
  std::optional<std::unique_ptr<testing::Xvfb>> x;
  if (testing::xvfb_installed()) {
    Result<std::unique_ptr<testing::Xvfb>> started = testing::Xvfb::start(800, 600);
    ASSERT_TRUE(started.ok()) << started.error().text;
    x = std::move(started).value();
  }
  testing::TempDir empty_path;  // no message-box program: the box is only written to standard error
  const struct {
    std::vector<std::string> args;
    bool needs_display;
    std::vector<std::string> texts;
  } cases[] = {
      {{"--provider-window", "foo"}, false, {"澄岚远程 · 启动失败: 未知的第三方服务"}},
      {{"--provider-window", "Osmium"}, false, {"未知的第三方服务"}},
      {{"--provider-window"}, false, {"未知的第三方服务"}},
      {{"--provider-window", "osmium"}, true, {"无法打开控制窗口。", "缺少本机用户目录"}},
      {{"--provider-window", "crossdesk"}, true, {"无法打开控制窗口。", "缺少本机用户目录"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    if (c.needs_display && !x) continue;
    testing::TempDir dir;
    std::vector<std::string> argv = {JX_PROGRAM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // No LOCALAPPDATA, XDG_DATA_HOME or HOME: there is no folder for the provider's profile.
    std::vector<std::string> env = {"PATH=" + empty_path.path().string(), "NO_AT_BRIDGE=1"};
    if (c.needs_display) env.push_back("DISPLAY=" + (*x)->display());
    const ChildRun run = start(argv, env, dir.path());
    EXPECT_EQ(wait_exit(run.pid, kGenerousWaitMs), std::optional<int>(0));
    const std::string output = read_text(run.output);
    for (const std::string& text : c.texts) EXPECT_NE(output.find(text), std::string::npos) << output;
  }
}

// Run as its own process by the test below: a stand-in for the main program that opens two
// Osmium windows the way the service rows do and then waits to be killed.
TEST(ProviderWindowProgram, ParentStandIn) {
  if (std::getenv(kStandInVariable) == nullptr) GTEST_SKIP() << "only run as the stand-in parent";
  for (int i = 0; i < 2; ++i) {
    const auto started = start_provider_window_process(JX_PROGRAM_PATH, "osmium");
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  std::printf("STARTED\n");
  std::fflush(stdout);
  while (true) pause();
}

TEST(ProviderWindowProgram, KillingTheMainProgramEndsEveryWindowItOpened) {
  if (std::getenv(kStandInVariable) != nullptr) GTEST_SKIP();
  if (!testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
  if (!testing::use_private_x_socket_folder()) GTEST_SKIP() << "cannot give the X server a socket folder of its own";
  Result<std::unique_ptr<testing::Xvfb>> x = testing::Xvfb::start(1280, 900);
  ASSERT_TRUE(x.ok()) << x.error().text;
  testing::TempDir dir;
  testing::TempDir data;
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The stand-in is killed, so it must make no private folder of its own: its home, data and
  // caches, and its windows', lie in `data`.
  std::vector<std::string> env = {std::string(kStandInVariable) + "=1", "DISPLAY=" + x.value()->display(),
                                  "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin"};
  for (std::string& entry : testing::private_root_environment(data.path())) env.push_back(std::move(entry));
  const ChildRun parent = start({self, "--gtest_filter=ProviderWindowProgram.ParentStandIn"}, env, dir.path());
  ASSERT_TRUE(testing::eventually([&] { return read_text(parent.output).find("STARTED") != std::string::npos; }))
      << read_text(parent.output);
  // Both windows come up with their title.
  const std::string title = "澄岚远程 · Osmium";
  ASSERT_TRUE(testing::eventually([&] { return testing::count_windows(x.value()->display(), title) == 2; }, 60'000))
      << testing::count_windows(x.value()->display(), title) << " windows; " << read_text(parent.output);
  const std::vector<pid_t> windows = testing::provider_children(parent.pid);
  ASSERT_EQ(windows.size(), 2u);

  kill(parent.pid, SIGKILL);
  EXPECT_EQ(wait_exit(parent.pid, kGenerousWaitMs), std::optional<int>(128 + SIGKILL));
  for (pid_t pid : windows) EXPECT_TRUE(testing::eventually([&] { return testing::gone(pid); })) << pid;
  EXPECT_TRUE(testing::eventually([&] { return testing::count_windows(x.value()->display(), title) == 0; }));
  // Their WebKit helpers end on their own a moment later; until then they may still write into
  // `data`, which goes with the test.
  EXPECT_TRUE(testing::eventually([&] { return testing::processes_mentioning(data.path().string()).empty(); }));
  // The windows kept their profile in the folder this test gave and removes: the killed
  // stand-in made no home of its own that would stay behind.
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "ChenglanRemote" / "ProviderProfiles" / "osmium"));
}

}  // namespace
}  // namespace jx::provider_window_program_test
