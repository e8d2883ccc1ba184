// The Moonlight settings section in headless frames, with the frame update's glue serving what
// it asks for: scripted "/serverinfo" answers and a launcher that records instead of starting.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "machine_lock.h"
#include "app/app_game_stream.h"
#include "services/game_stream/moonlight.h"
#include "services/game_stream/sunshine_host.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "views/frame_harness.h"
#include "views/widgets.h"

namespace jx::game_stream_section_test {
namespace {

namespace fs = std::filesystem;

struct SectionRig {
  SectionRig() {
    env.programs.data_dir = dir.path() / "data";
    env.programs.program_dir = dir.path() / "program";
    env.programs.install_dirs = {dir.path() / "bin"};
    env.programs.launch = [this](const LaunchSpec& spec) -> Result<std::unique_ptr<LaunchedProcess>> {
      std::lock_guard lock(mu);
      launched.push_back(spec);
      return Error("recorded");
    };
    env.query = [](const std::string& host) -> Result<SunshineHostInfo> {
      if (host == "192.168.1.20") return SunshineHostInfo{"SUNSHINE-ID-1", IpScope::kLocal};
      return Error(kSunshineUnreachable);
    };
    fs::create_directories(dir.path() / "bin");
    std::ofstream(dir.path() / "bin" / "moonlight") << "#!/bin/sh\n";
  }
  void draw() {
    prepare_moonlight_section(state, profiles, env);
    moonlight_settings_section(vs, state, profiles, video);
    serve_moonlight_section(state, profiles, video, env);
  }
  // Frames until the worker's outcome was taken.
  bool settle() {
    return testing::eventually([&] {
      harness.frame([&] { draw(); });
      return !state.task;
    });
  }
  bool click(std::string_view name) {
    return harness.click(name, [&] { draw(); });
  }

  testing::TempDir dir;
  GameStreamEnv env;
  std::mutex mu;
  std::vector<LaunchSpec> launched;
  ViewState vs;
  MoonlightSectionState state;
  std::vector<NodeProfile> profiles;
  VideoRequest video;
  testing::FrameHarness harness;
};

TEST(MoonlightSection, ReadConfirmAndBindTheHostIdentity) {
  SectionRig rig;
  rig.harness.frame([&] { rig.draw(); });
  ASSERT_TRUE(rig.state.loaded);
  rig.state.host = " 192.168.1.20 ";
  ASSERT_TRUE(rig.click("读取主机标识"));
  ASSERT_TRUE(rig.settle());
  ASSERT_TRUE(rig.state.read_result.has_value());
  EXPECT_EQ(moonlight_read_result_line(rig.state.read_result->first, rig.state.read_result->second),
            "192.168.1.20 返回 SUNSHINE-ID-1。请与受信 Sunshine 主机核对。");
  rig.harness.frame([&] { rig.draw(); });
  ASSERT_TRUE(item_rect("确认并绑定此主机").has_value());

  // Editing the host hides the confirmation until the identity is read again.
  rig.state.host = "192.168.1.21";
  rig.state.read_result.reset();
  forget_noted_items();
  rig.harness.frame([&] { rig.draw(); });
  EXPECT_FALSE(item_rect("确认并绑定此主机").has_value());

  rig.state.host = "192.168.1.20";
  ASSERT_TRUE(rig.click("读取主机标识"));
  ASSERT_TRUE(rig.settle());
  ASSERT_TRUE(rig.click("确认并绑定此主机"));
  EXPECT_EQ(rig.state.status, "主机标识已保存");
  EXPECT_EQ(load_moonlight_settings(rig.env.programs.data_dir).identity, "SUNSHINE-ID-1");

  // A failed read shows the query's text.
  rig.state.host = "10.9.9.9";
  ASSERT_TRUE(rig.click("读取主机标识"));
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.state.status, kSunshineUnreachable);
}

TEST(MoonlightSection, PairAndStream) {
  SectionRig rig;
  rig.harness.frame([&] { rig.draw(); });
  rig.state.host = "192.168.1.20:47989";
  // Streaming without a confirmed identity finds no route.
  ASSERT_TRUE(rig.click("开始串流"));
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.state.status, kMoonlightNoRoute);
  // Pairing without one goes straight to the typed host.
  ASSERT_TRUE(rig.click("配对主机"));
  ASSERT_TRUE(rig.settle());
  {
    std::lock_guard lock(rig.mu);
    ASSERT_EQ(rig.launched.size(), 1u);
    EXPECT_EQ(rig.launched[0].arguments, (std::vector<std::string>{"pair", "192.168.1.20:47989"}));
  }
  EXPECT_EQ(rig.state.status, "无法启动 Moonlight：recorded");
  // With the identity confirmed, a stream finds the host.
  rig.state.identity = "sunshine-id-1";
  rig.state.host = "192.168.1.20";
  ASSERT_TRUE(rig.click("开始串流"));
  ASSERT_TRUE(rig.settle());
  std::lock_guard lock(rig.mu);
  ASSERT_EQ(rig.launched.size(), 2u);
  EXPECT_EQ(rig.launched[1].arguments,
            (std::vector<std::string>{"stream", "192.168.1.20", "Desktop", "--resolution", "1920x1080", "--bitrate",
                                      "4000", "--fps", "30"}));
}

TEST(MoonlightSection, ForcedRelayDisablesTheWorkers) {
  SectionRig rig;
  NodeProfile profile;
  profile.policy.kind = WirePolicyKind::kForcedRelay;
  rig.profiles.push_back(profile);
  rig.harness.frame([&] { rig.draw(); });
  rig.state.host = "192.168.1.20";
  for (const char* button : {"读取主机标识", "配对主机", "开始串流"}) {
    ASSERT_TRUE(rig.click(button));
    EXPECT_FALSE(rig.state.task) << button;
  }
  ASSERT_TRUE(rig.click("保存"));
  EXPECT_EQ(rig.state.status, "设置已保存");
}

// A "sunshine" for the bundle folder: serves /serverinfo on 47989 from a child process of its
// own and waits, so that the process keeps the name "sunshine".
constexpr const char* kScriptedSunshine = R"(#!/bin/sh
python3 -c '
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        b = b"<root status_code=\"200\"><appversion>7.1.431.-1</appversion><uniqueid>TEST-ID</uniqueid><PairStatus>0</PairStatus></root>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", 47989), H).serve_forever()
' &
echo $! > server.pid
wait
)";

struct CardRig {
  CardRig() {
    env.programs.data_dir = dir.path() / "data";
    env.programs.program_dir = dir.path() / "program";
    env.programs.install_dirs = {dir.path() / "bin"};
    const fs::path engine = dir.path() / "program" / "engines" / "Sunshine";
    fs::create_directories(engine);
    std::ofstream(engine / "sunshine") << kScriptedSunshine;
    fs::permissions(engine / "sunshine", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    fs::create_directories(dir.path() / "run");
  }
  void draw() {
    prepare_sunshine_section(state, env);
    sunshine_host_settings(vs, state, now_ms);
    serve_sunshine_section(state, env);
  }
  // Draws frames until `condition` holds, then one more: a job can finish between a frame and
  // the check, and the next click must find what the finished job makes the card draw.
  bool frames_until(const std::function<bool()>& condition) {
    const bool met = testing::eventually([&] {
      harness.frame([&] { draw(); });
      return condition();
    });
    if (met) harness.frame([&] { draw(); });
    return met;
  }
  std::optional<SunshineProbeResult> probe() const {
    if (!state.probe) return std::nullopt;
    auto got = state.probe->get();
    if (!got || !std::holds_alternative<SunshineProbeResult>(*got)) return std::nullopt;
    return std::get<SunshineProbeResult>(*got);
  }
  bool running() const {
    if (!state.bundle) return false;
    auto got = state.bundle->get();
    if (!got || !std::holds_alternative<std::shared_ptr<SunshineRunningCopy>>(*got)) return false;
    auto copy = std::get<std::shared_ptr<SunshineRunningCopy>>(*got)->state();
    return std::holds_alternative<std::optional<int>>(copy) && !std::get<std::optional<int>>(copy).has_value();
  }
  std::string bundle_message() const {
    if (!state.bundle) return {};
    auto got = state.bundle->get();
    if (!got || !std::holds_alternative<std::string>(*got)) return {};
    return std::get<std::string>(*got);
  }

  testing::TempDir dir;
  GameStreamEnv env;
  ViewState vs;
  SunshineHostSectionState state;
  int64_t now_ms = 1'000;
  testing::FrameHarness harness;
};

TEST(SunshineCard, StartProbeAndStopTheBundledCopy) {
  const testing::MachineLock sunshine_processes("sunshine-process");
  CardRig rig;
  rig.harness.frame([&] { rig.draw(); });
  ASSERT_TRUE(rig.harness.click("本次启用 Sunshine 被控设置", [&] { rig.draw(); }));
  ASSERT_TRUE(rig.state.enabled);
  rig.state.engine = 1;
  rig.state.request = SunshineHostSectionState::Request::kProbe;
  rig.state.probe_folder = sunshine_section_folder(rig.state);
  ASSERT_TRUE(rig.frames_until([&] { return rig.probe().has_value(); }));
  EXPECT_TRUE(rig.probe()->executable_found);
  EXPECT_EQ(rig.probe()->note, "未找到配置文件，检查默认端口");
  EXPECT_FALSE(rig.probe()->engine_answered);

  ASSERT_TRUE(rig.harness.click("启动组合包 Sunshine", [&] { rig.draw(); }));
  ASSERT_TRUE(rig.frames_until([&] { return rig.running(); })) << rig.bundle_message();
  // The card probes again until the engine answers.
  ASSERT_TRUE(rig.frames_until([&] { return rig.probe() && rig.probe()->engine_answered; }));
  EXPECT_EQ(rig.probe()->port, 47989);
  EXPECT_FALSE(rig.state.reprobe_deadline_ms.has_value());

  // A second start meets the running "sunshine".
  auto second = start_sunshine_bundle(rig.env.programs);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, kSunshineAlreadyRunning);

  // Stopping ends the copy and its server child.
  pid_t server = 0;
  std::ifstream(rig.dir.path() / "program" / "engines" / "Sunshine" / "server.pid") >> server;
  ASSERT_GT(server, 0);
  ASSERT_TRUE(rig.harness.click("停止本次启动的 Sunshine", [&] { rig.draw(); }));
  EXPECT_FALSE(rig.state.bundle);
  ASSERT_TRUE(testing::eventually([&] {
    if (::kill(server, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.find(") Z") != std::string::npos;
  }));
}

TEST(SunshineCard, StartLockHeldElsewhere) {
  CardRig rig;
  const int held = ::open(sunshine_start_lock_path(rig.env.programs).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  rig.state.enabled = true;
  rig.state.engine = 1;
  rig.state.bundle = std::make_shared<SunshineBundleSlot>();
  rig.state.request = SunshineHostSectionState::Request::kStartBundle;
  ASSERT_TRUE(rig.frames_until([&] { return !rig.bundle_message().empty(); }));
  EXPECT_EQ(rig.bundle_message(), "另一个澄岚进程正在启动 Sunshine");
  ASSERT_TRUE(rig.harness.click("返回引擎选择", [&] { rig.draw(); }));
  EXPECT_FALSE(rig.state.bundle);
  ::close(held);
}

}  // namespace
}  // namespace jx::game_stream_section_test
