/*
 * Checks how a Sunshine installation is found, judged and started, from reading its port and HTTP
 * answer to refusing or ending a bundle. The first tests pass plain values in. The later ones
 * build a tree in a temporary directory and hand parts of it over as the bundle folder or in place
 * of /proc, and the refusal test also supplies its own launcher. The last test runs a real shell
 * script and watches its child process.
 */
#include "services/game_stream/sunshine_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/test_env.h"

namespace jx::sunshine_host_test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SunshineHost, ConfiguredPort) {
  struct Case {
    const char* name;
    std::string content;
    bool over_limit;
    std::string note;
    std::optional<uint16_t> port;
  };
  // Ports 0 and 65535 are refused while 65534 passes. The too-large case has empty content, so the
  // flag alone decides. In the last case "port=1" and its newline fill bytes 0 to 6, so the bad
  // byte is at index 7, and the valid port line before it does not save the file.
  const Case cases[] = {
      {"no port line", "# comment\nsunshine_name = box\n", false, "已读取配置文件", 47989},
      {"port with a comment", "port = 48100 # mine\n", false, "已读取配置文件", 48100},
      {"byte-order mark", "\xEF\xBB\xBFport=50000\r\n", false, "已读取配置文件", 50000},
      {"first port line wins", "port=100\nport=200\n", false, "已读取配置文件", 100},
      {"commented out", "#port=100\n", false, "已读取配置文件", 47989},
      {"port 0", "port=0\n", false, "配置中的 port 无效", std::nullopt},
      {"port 65535", "port=65535\n", false, "配置中的 port 无效", std::nullopt},
      {"port 65534", "port=65534\n", false, "已读取配置文件", 65534},
      {"not a number", "port=abc\n", false, "配置中的 port 无效", std::nullopt},
      {"empty value", "port=\n", false, "配置中的 port 无效", std::nullopt},
      {"too large", "", true, "配置文件过大，未读取", std::nullopt},
      {"not UTF-8", "port=1\n\xff", false, "读取配置失败：invalid utf-8 sequence of 1 bytes from index 7", std::nullopt},
  };
  for (const Case& c : cases) {
    const SunshineConfigPort read = sunshine_config_port(c.content, c.over_limit);
    EXPECT_EQ(read.note, c.note) << c.name;
    EXPECT_EQ(read.port, c.port) << c.name;
  }
}

TEST(SunshineHost, EngineAnswers) {
  const std::string body = "<root status_code=\"200\"><appversion>7</appversion><PairStatus>0</PairStatus></root>";
  struct Case {
    std::string answer;
    bool ok;
  };
  // An answer needs status 200, a blank line after the headers and more than appversion in the
  // body; the reason phrase after 200 may be absent.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body, true},
      {"HTTP/1.1 200\r\n\r\n" + body, true},
      {"HTTP/1.0 404 Not Found\r\n\r\n" + body, false},
      {"HTTP/1.0 200 OK\r\n\r\n<root status_code=\"200\"><appversion>7</appversion></root>", false},
      {"HTTP/1.0 200 OK\r\n" + body, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sunshine_answer_ok(c.answer), c.ok) << c.answer;
}

TEST(SunshineHost, LocalPaths) {
  EXPECT_TRUE(is_local_drive_path("/opt/sunshine"));
  EXPECT_FALSE(is_local_drive_path("//server/share"));
  EXPECT_FALSE(is_local_drive_path("opt/sunshine"));
  EXPECT_FALSE(is_local_drive_path(""));
}

TEST(SunshineHost, ProbeOfAFolder) {
  testing::TempDir dir;
  // No configuration: the default port, where nothing answers in the test's own network.
  SunshineProbe probe = probe_local_sunshine(sunshine_bundle_layout(dir.path()), machine_clock());
  EXPECT_EQ(probe.note, "未找到配置文件，检查默认端口");
  EXPECT_EQ(probe.port, 47989);
  EXPECT_FALSE(probe.executable_found);
  EXPECT_FALSE(probe.engine_answered);
  EXPECT_FALSE(probe.console_reachable);

  // Read as text, this run of # would be one comment and give the default port 47989; the empty
  // port below shows that the content was not used.
  write(dir.path() / "config" / "sunshine.conf", std::string(300000, '#'));
  // The file gets no execute permission here, so executable_found rests on its presence.
  write(dir.path() / "sunshine", "#!/bin/sh\n");
  probe = probe_local_sunshine(sunshine_bundle_layout(dir.path()), machine_clock());
  EXPECT_EQ(probe.note, "配置文件过大，未读取");
  EXPECT_FALSE(probe.port.has_value());
  EXPECT_TRUE(probe.executable_found);
}

TEST(SunshineHost, RunningProcessesByName) {
  testing::TempDir dir;
  write(dir.path() / "12" / "comm", "bash\n");
  write(dir.path() / "self" / "comm", "sunshine\n");
  // Only folders named by a number count as processes: self says sunshine and still gives false.
  // The name in folder 40 then matches without regard to case.
  EXPECT_FALSE(sunshine_process_running(dir.path()).value());
  write(dir.path() / "40" / "comm", "SunShine\n");
  EXPECT_TRUE(sunshine_process_running(dir.path()).value());
}

TEST(SunshineHost, BundleStartRefusals) {
  testing::TempDir dir;
  GameStreamPrograms programs;
  programs.program_dir = dir.path() / "program";
  programs.data_dir = dir.path() / "data";
  int launches = 0;
  // Counts its calls and always fails, so the final count of 1 proves that the two earlier
  // refusals came before any launch.
  programs.launch = [&](const LaunchSpec&) -> Result<std::unique_ptr<LaunchedProcess>> {
    ++launches;
    return Error("refused");
  };
  setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  fs::create_directories(dir.path() / "run");

  // Another holder of the start lock.
  const int held = ::open(sunshine_start_lock_path(programs).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so another open of the same file conflicts with
  // it even within this process.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto started = start_sunshine_bundle(programs, dir.path() / "proc");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text, kSunshineStartLocked);
  ::close(held);

  // A running "sunshine".
  write(dir.path() / "proc" / "77" / "comm", "sunshine\n");
  started = start_sunshine_bundle(programs, dir.path() / "proc");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text, kSunshineAlreadyRunning);

  // A failing start.
  fs::remove_all(dir.path() / "proc" / "77");
  // Reaching the launcher also shows that the refused attempt before this one let go of the start
  // lock.
  started = start_sunshine_bundle(programs, dir.path() / "proc");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text, "启动组合包 Sunshine 失败：refused");
  EXPECT_EQ(launches, 1);
}

TEST(SunshineHost, DroppingTheBundleEndsItsProcessGroup) {
  // Not named "sunshine": the card's test elsewhere checks /proc for running copies.
  testing::TempDir dir;
  // A script's shell runs without job control, so sleep stays in the shell's process group. wait
  // keeps the shell alive, and child.pid is a relative name, so the working directory has to be
  // set.
  write(dir.path() / "engine", "#!/bin/sh\nsleep 600 &\necho $! > child.pid\nwait\n");
  fs::permissions(dir.path() / "engine", fs::perms::owner_all);
  LaunchSpec spec;
  spec.program = (dir.path() / "engine").string();
  spec.working_directory = dir.path().string();
  auto launched = launch_process(spec);
  ASSERT_TRUE(launched.ok()) << launched.error().text;
  auto bundle = std::make_shared<SunshineBundleProcess>(std::move(launched).value());
  // The redirection creates child.pid before echo fills it, so existence alone could let the test
  // read an empty file.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path() / "child.pid") && fs::file_size(dir.path() / "child.pid") > 0; }));
  EXPECT_FALSE(bundle->exit_status().has_value());
  pid_t child = 0;
  std::ifstream(dir.path() / "child.pid") >> child;
  ASSERT_GT(child, 0);
  bundle.reset();
  // The child was in the group: it is gone too (reaped by init, or a zombie at most).
  ASSERT_TRUE(testing::eventually([&] {
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, so its
    // state is read from stat, where the letter follows the name in brackets, as in "77 (sleep)
    // Z".
    if (::kill(child, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.find(") Z") != std::string::npos;
  }));
}

}  // namespace
}  // namespace jx::sunshine_host_test
