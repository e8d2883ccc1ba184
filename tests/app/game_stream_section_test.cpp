// The game-streaming settings sections in headless frames, wired to their controller as the
// application wires an outside feature (poll, publish, draw, run the actions): scripted
// "/serverinfo" answers and a launcher that records instead of starting.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "feature_frame.h"
#include "machine_lock.h"
#include "app/app_game_stream.h"
#include "services/game_stream/moonlight.h"
#include "services/game_stream/sunshine_host.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "views/frame_harness.h"
#include "views/sunshine_host_settings.h"
#include "views/widgets.h"

namespace jx::game_stream_section_test {
namespace {

namespace fs = std::filesystem;

struct SectionRig {
  SectionRig() {
    env().programs.data_dir = dir.path() / "data";
    env().programs.program_dir = dir.path() / "program";
    env().programs.install_dirs = {dir.path() / "bin"};
    env().programs.launch = [this](const LaunchSpec& spec) -> Result<std::unique_ptr<LaunchedProcess>> {
      std::lock_guard lock(mu);
      launched.push_back(spec);
      return Error("recorded");
    };
    env().query = [](const std::string& host) -> Result<SunshineHostInfo> {
      if (host == "192.168.1.20") return SunshineHostInfo{"SUNSHINE-ID-1", IpScope::kLocal};
      return Error(kSunshineUnreachable);
    };
    fs::create_directories(dir.path() / "bin");
    std::ofstream(dir.path() / "bin" / "moonlight") << "#!/bin/sh\n";
    ui.page = MainPage::kSettings;
  }
  GameStreamEnv& env() { return controller.env(); }
  const MoonlightSectionReport& report() const { return controller.report().moonlight; }
  void draw() {
    (void)testing::feature_frame(controller, ui, vs, [&](const ServiceRows& rows) {
      moonlight_settings_section(vs, state, rows.game_stream.moonlight, ui.node_profiles, ui.connection.video_settings);
    });
  }
  // Frames until the worker's outcome was taken.
  bool settle() {
    return testing::eventually([&] {
      harness.frame([&] { draw(); });
      return !report().task_running;
    });
  }
  bool click(std::string_view name) {
    return harness.click(name, [&] { draw(); });
  }

  testing::TempDir dir;
  std::mutex mu;
  std::vector<LaunchSpec> launched;
  GameStreamController controller;
  UiState ui;
  ViewState vs;
  MoonlightSectionState state;
  testing::FrameHarness harness;
};

TEST(MoonlightSection, ReadConfirmAndBindTheHostIdentity) {
  SectionRig rig;
  rig.harness.frame([&] { rig.draw(); });
  ASSERT_TRUE(rig.report().loaded);
  ASSERT_TRUE(rig.state.loaded);
  rig.state.host = " 192.168.1.20 ";
  ASSERT_TRUE(rig.click("读取主机标识"));
  ASSERT_TRUE(rig.settle());
  ASSERT_TRUE(rig.report().read_result.has_value());
  EXPECT_EQ(moonlight_read_result_line(rig.report().read_result->first, rig.report().read_result->second),
            "192.168.1.20 返回 SUNSHINE-ID-1。请与受信 Sunshine 主机核对。");
  rig.harness.frame([&] { rig.draw(); });
  ASSERT_TRUE(item_rect("确认并绑定此主机").has_value());

  // Editing the host hides the confirmation until the identity is read again.
  rig.state.host = "192.168.1.21";
  ASSERT_TRUE(rig.controller.run(action::GameStream{action::GameStreamCommand::kMoonlightForgetRead, {}, {}, {}, {}, 0},
                                 OutsideFrame{rig.ui, nullptr, nullptr}));
  EXPECT_FALSE(rig.report().read_result.has_value());
  forget_noted_items();
  rig.harness.frame([&] { rig.draw(); });
  EXPECT_FALSE(item_rect("确认并绑定此主机").has_value());

  rig.state.host = "192.168.1.20";
  ASSERT_TRUE(rig.click("读取主机标识"));
  ASSERT_TRUE(rig.settle());
  ASSERT_TRUE(rig.click("确认并绑定此主机"));
  EXPECT_EQ(rig.report().status, "主机标识已保存");
  EXPECT_EQ(rig.report().identity, "SUNSHINE-ID-1");
  EXPECT_EQ(load_moonlight_settings(rig.env().programs.data_dir).identity, "SUNSHINE-ID-1");

  // A failed read shows the query's text.
  rig.state.host = "10.9.9.9";
  ASSERT_TRUE(rig.click("读取主机标识"));
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.report().status, kSunshineUnreachable);
}

TEST(MoonlightSection, PairAndStream) {
  SectionRig rig;
  rig.harness.frame([&] { rig.draw(); });
  rig.state.host = "192.168.1.20:47989";
  // Streaming without a confirmed identity finds no route.
  ASSERT_TRUE(rig.click("开始串流"));
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.report().status, kMoonlightNoRoute);
  // Pairing without one goes straight to the typed host.
  ASSERT_TRUE(rig.click("配对主机"));
  ASSERT_TRUE(rig.settle());
  {
    std::lock_guard lock(rig.mu);
    ASSERT_EQ(rig.launched.size(), 1u);
    EXPECT_EQ(rig.launched[0].arguments, (std::vector<std::string>{"pair", "192.168.1.20:47989"}));
  }
  EXPECT_EQ(rig.report().status, "无法启动 Moonlight：recorded");
  // With the identity read and bound, a stream finds the host.
  rig.state.host = "192.168.1.20";
  ASSERT_TRUE(rig.click("读取主机标识"));
  ASSERT_TRUE(rig.settle());
  ASSERT_TRUE(rig.click("确认并绑定此主机"));
  ASSERT_EQ(rig.report().identity, "SUNSHINE-ID-1");
  // The confirmation went away: one frame places the buttons where they now are.
  rig.harness.frame([&] { rig.draw(); });
  ASSERT_TRUE(rig.click("开始串流"));
  ASSERT_TRUE(rig.settle());
  std::lock_guard lock(rig.mu);
  ASSERT_EQ(rig.launched.size(), 2u) << rig.report().status;
  EXPECT_EQ(rig.launched[1].arguments,
            (std::vector<std::string>{"stream", "192.168.1.20", "Desktop", "--resolution", "1920x1080", "--bitrate",
                                      "4000", "--fps", "30"}));
}

TEST(MoonlightSection, ForcedRelayDisablesTheWorkers) {
  SectionRig rig;
  NodeProfile profile;
  profile.policy.kind = WirePolicyKind::kForcedRelay;
  rig.ui.node_profiles.push_back(profile);
  rig.harness.frame([&] { rig.draw(); });
  rig.state.host = "192.168.1.20";
  for (const char* button : {"读取主机标识", "配对主机", "开始串流"}) {
    ASSERT_TRUE(rig.click(button));
    EXPECT_FALSE(rig.report().task_running) << button;
  }
  ASSERT_TRUE(rig.click("保存"));
  EXPECT_EQ(rig.report().status, "设置已保存");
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
    env().programs.data_dir = dir.path() / "data";
    env().programs.program_dir = dir.path() / "program";
    env().programs.install_dirs = {dir.path() / "bin"};
    // The window stays open for the whole test: the engine answers when it is up, however long
    // that takes on a loaded machine.
    env().reprobe_window_ms = int64_t{1} << 40;
    const fs::path engine = dir.path() / "program" / "engines" / "Sunshine";
    fs::create_directories(engine);
    std::ofstream(engine / "sunshine") << kScriptedSunshine;
    fs::permissions(engine / "sunshine", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    fs::create_directories(dir.path() / "run");
    ui.page = MainPage::kSettings;
  }
  GameStreamEnv& env() { return controller.env(); }
  const SunshineCardReport& report() const { return controller.report().sunshine; }
  void draw() {
    (void)testing::feature_frame(controller, ui, vs,
                                 [&](const ServiceRows& rows) { sunshine_host_settings(vs, state, rows.game_stream.sunshine); });
  }
  void run(action::GameStreamCommand command, std::string text = {}) {
    ASSERT_TRUE(controller.run(action::GameStream{command, std::move(text), {}, {}, {}, state.engine},
                               OutsideFrame{ui, nullptr, nullptr}));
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
    if (report().probe != SunshineCardReport::Probe::kFinished) return std::nullopt;
    return report().probe_result;
  }
  bool running() const { return report().bundle == SunshineCardReport::Bundle::kRunning; }
  std::string bundle_message() const {
    return report().bundle == SunshineCardReport::Bundle::kFailed ? report().bundle_error : std::string();
  }

  testing::TempDir dir;
  GameStreamController controller;
  UiState ui;
  ViewState vs;
  SunshineHostSectionState state;
  testing::FrameHarness harness;
};

TEST(SunshineCard, StartProbeAndStopTheBundledCopy) {
  const testing::MachineLock sunshine_processes("sunshine-process");
  CardRig rig;
  rig.harness.frame([&] { rig.draw(); });
  ASSERT_TRUE(rig.harness.click("本次启用 Sunshine 被控设置", [&] { rig.draw(); }));
  ASSERT_TRUE(rig.state.enabled);
  rig.state.engine = 1;
  rig.run(action::GameStreamCommand::kSunshineProbe, sunshine_section_folder(rig.state, rig.report()));
  ASSERT_TRUE(rig.frames_until([&] { return rig.probe().has_value(); }));
  EXPECT_TRUE(rig.probe()->executable_found);
  EXPECT_EQ(rig.probe()->note, "未找到配置文件，检查默认端口");
  EXPECT_FALSE(rig.probe()->engine_answered);

  ASSERT_TRUE(rig.harness.click("启动组合包 Sunshine", [&] { rig.draw(); }));
  ASSERT_TRUE(rig.frames_until([&] { return rig.running(); })) << rig.bundle_message();
  // The card probes again until the engine answers.
  ASSERT_TRUE(rig.frames_until([&] { return rig.probe() && rig.probe()->engine_answered; }));
  EXPECT_EQ(rig.probe()->port, 47989);
  EXPECT_FALSE(rig.report().reprobe_open);

  // A second start meets the running "sunshine".
  auto second = start_sunshine_bundle(rig.env().programs);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, kSunshineAlreadyRunning);

  // Stopping ends the copy and its server child.
  pid_t server = 0;
  std::ifstream(rig.dir.path() / "program" / "engines" / "Sunshine" / "server.pid") >> server;
  ASSERT_GT(server, 0);
  ASSERT_TRUE(rig.harness.click("停止本次启动的 Sunshine", [&] { rig.draw(); }));
  EXPECT_EQ(rig.report().bundle, SunshineCardReport::Bundle::kNone);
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
  const int held = ::open(sunshine_start_lock_path(rig.env().programs).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  rig.state.enabled = true;
  rig.state.engine = 1;
  rig.run(action::GameStreamCommand::kSunshineStartBundle);
  ASSERT_TRUE(rig.frames_until([&] { return !rig.bundle_message().empty(); }));
  EXPECT_EQ(rig.bundle_message(), "另一个澄岚进程正在启动 Sunshine");
  ASSERT_TRUE(rig.harness.click("返回引擎选择", [&] { rig.draw(); }));
  EXPECT_EQ(rig.report().bundle, SunshineCardReport::Bundle::kNone);
  ::close(held);
}

}  // namespace
}  // namespace jx::game_stream_section_test
