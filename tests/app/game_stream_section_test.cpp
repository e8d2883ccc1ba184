// The Moonlight settings section in headless frames, with the frame update's glue serving what
// it asks for: scripted "/serverinfo" answers and a launcher that records instead of starting.

#include <fstream>

#include <gtest/gtest.h>

#include "app/app_game_stream.h"
#include "services/game_stream/moonlight.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "views/frame_harness.h"
#include "views/widgets.h"

namespace jx {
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

}  // namespace
}  // namespace jx
