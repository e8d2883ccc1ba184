/*
 * Starts real programs and checks what they receive, how their end is reported and what happens
 * when a start fails. launch_process gives a handle to wait on, terminate or drop; run_captured
 * starts a program, gathers its output and enforces a deadline in one call. The launched scripts
 * leave their findings in files of a temporary folder, which are read after the exit, so waiting
 * has to come before reading. find_program is tested against a PATH set for the purpose.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/thread.h"
#include "platform/process_launcher.h"
#include "support/process_state.h"
#include "support/test_env.h"

namespace jx::process_launcher_test {
namespace {

using testing::read_text;

TEST(ProcessLauncherTest, RunsTheProgramWithExactlyItsArgumentsAndNothingInherited) {
  testing::TempDir dir;
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // inheritable on purpose
  struct stat pipe_stat {};
  ASSERT_EQ(fstat(leaked[0], &pipe_stat), 0);
  // Linux shows an open pipe in /proc as "pipe:[inode]", so the inode number finds the leaked pipe
  // whatever descriptor number it would have in the child.
  const std::string leaked_target = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
  // The script lists its own descriptors and prints its arguments; "$(...)" and ";" in an
  // argument must reach it as plain text.
  auto p = launch_process({"/bin/sh",
                           {"-c", "for f in /proc/$$/fd/*; do readlink $f; done > fds; printf '%s|' \"$@\" > args; pwd > cwd; exit 7", "sh",
                            "a b", "$(touch pwned);x"},
                           dir.path().string()});
  // Both ends stay open until the launch has returned; closed earlier, there would be nothing for
  // the child to inherit.
  close(leaked[0]);
  close(leaked[1]);
  ASSERT_TRUE(p.ok()) << p.error().text;
  ASSERT_TRUE((*p)->wait_for_exit(5000));
  EXPECT_EQ((*p)->exit_code(), 7);
  // printf repeats its format for each argument, so the bars show where one ends and the next
  // begins. The "sh" before them becomes $0 and is not part of "$@".
  EXPECT_EQ(read_text(dir.path() / "args"), "a b|$(touch pwned);x|");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_EQ(read_text(dir.path() / "cwd"), dir.path().string() + "\n");
  const std::string fds = read_text(dir.path() / "fds");
  EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;  // standard input
  EXPECT_EQ(fds.find(leaked_target), std::string::npos) << fds;
}

TEST(ProcessLauncherTest, TerminateEndsARunningProgram) {
  // Sleeps far longer than the wait below, so an exit within five seconds comes from terminate.
  auto p = launch_process({"sleep", {"30"}, {}});
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_FALSE((*p)->has_exited());
  EXPECT_EQ((*p)->exit_code(), std::nullopt);
  (*p)->terminate();
  ASSERT_TRUE((*p)->wait_for_exit(5000));
  // An end by signal is reported as the shell does it, 128 plus the signal's number: 128 + 15 =
  // 143 for SIGTERM.
  EXPECT_EQ((*p)->exit_code(), 128 + SIGTERM);
}

// A program whose handle is dropped is left to run and reaped when it ends; the exit's join of
// the background threads neither waits for that nor names it, since the program may outlive this
// one.
TEST(ProcessLauncherTest, ADroppedProgramIsReapedWhenItEndsWithoutHoldingTheExit) {
  auto p = launch_process({"sleep", {"600"}, {}});
  ASSERT_TRUE(p.ok()) << p.error().text;
  // The id is copied first because the handle is gone after the reset.
  const pid_t pid = static_cast<pid_t>((*p)->process_id());
  p->reset();
  EXPECT_TRUE(testing::eventually([&] { return testing::thread_names().count("jx-reaper") > 0; }));

  const std::vector<std::string> still_running = join_background_threads(testing::kGenerousWaitMs);
  EXPECT_EQ(std::count(still_running.begin(), still_running.end(), "jx-reaper"), 0);
  EXPECT_FALSE(testing::process_ended(pid)) << "the program is left to run";

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A zombie keeps its /proc entry until its parent has waited for it, so the entry's
  // disappearance proves the reaping and not just the death.
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
      << "reaped, not left a zombie";
}

// A path and a bare name looked up through PATH fail with the same words.
TEST(ProcessLauncherTest, AMissingProgramIsReportedInWords) {
  auto p = launch_process({"/nonexistent/tool", {}, {}});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text, "启动 /nonexistent/tool 失败：找不到这个程序，请先安装它");
  auto bare = launch_process({"jx-no-such-tool", {}, {}});
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().text, "启动 jx-no-such-tool 失败：找不到这个程序，请先安装它");
}

TEST(ProcessLauncherTest, FindProgramTakesOnlyExecutableFiles) {
  testing::TempDir dir;
  const std::filesystem::path tool = dir.path() / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::ofstream(dir.path() / "data") << "text";
  std::filesystem::create_directory(dir.path() / "folder");
  // The folder that does not exist comes first, so the search has to go on past it to find the
  // tool.
  testing::ScopedEnv path("PATH", "/nonexistent:" + dir.path().string());
  EXPECT_EQ(find_program("tool"), tool);
  EXPECT_EQ(find_program(tool.string()), tool);
  EXPECT_FALSE(find_program("data").has_value());
  // A directory usually has execute permission too, so testing that permission alone would accept
  // it.
  EXPECT_FALSE(find_program("folder").has_value());
  EXPECT_FALSE(find_program("jx-no-such-tool").has_value());
  EXPECT_FALSE(find_program("").has_value());
}

TEST(ProcessLauncherTest, CapturedRunsKeepOutputUpToTheCapAndKillAHungProgram) {
  struct Case {
    std::string script;
    size_t cap;
    int timeout_ms;
    std::string output;
    bool truncated;
    bool timed_out;
    std::optional<int> code;
  };
  // Error output is not captured, so the first case keeps just "a b". The second writes 70000
  // bytes, more than a Linux pipe holds by default (65536): reading must go on past the 16 kept
  // bytes, or the program would block and never reach exit code 0. A run killed at its deadline
  // keeps its earlier output and has no exit code.
  const Case cases[] = {
      {"printf 'a b'; echo err >&2; exit 3", 100, 10000, "a b", false, false, 3},
      {"head -c 70000 /dev/zero | tr '\\0' x", 16, 10000, std::string(16, 'x'), true, false, 0},
      {"printf early; exec sleep 30", 100, 300, "early", false, true, std::nullopt},
      // Output closed but the program keeps running: still killed at the deadline.
      {"exec >/dev/null; sleep 30", 100, 300, "", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<CapturedRun> run = run_captured({"/bin/sh", {"-c", c.script}, {}}, c.cap, c.timeout_ms);
    ASSERT_TRUE(run.ok()) << run.error().text;
    EXPECT_EQ(run->output, c.output) << c.script;
    EXPECT_EQ(run->truncated, c.truncated) << c.script;
    EXPECT_EQ(run->timed_out, c.timed_out) << c.script;
    EXPECT_EQ(run->exit_code, c.code) << c.script;
  }
  // A program that cannot be started gives an error with launch_process's wording, not a run with
  // an exit code.
  Result<CapturedRun> missing = run_captured({"/nonexistent/tool", {}, {}}, 100, 1000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "启动 /nonexistent/tool 失败：找不到这个程序，请先安装它");
}

}  // namespace
}  // namespace jx::process_launcher_test
