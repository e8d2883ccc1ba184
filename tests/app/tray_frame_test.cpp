// The frame update's use of the tray, in headless frames with a fake window: the close button
// hides to the tray only with the option on and the icon shown, the hidden start goes to the
// tray only when the icon is there, and the tray's commands show the window and act.

#include <algorithm>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/app.h"
#include "app/client_lock.h"
#include "app/exit.h"
#include "app/tray.h"
#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/recording_opener.h"
#include "support/test_env.h"
#include "tray_test_window.h"

namespace jx::tray_frame_test {
namespace {

class ReadyTray final : public Tray {
 public:
  explicit ReadyTray(bool ready) : ready_(ready) {}
  bool running() const override { return ready_; }
  bool icon_ready() const override { return ready_; }
  bool stop(int64_t) override { return true; }

 private:
  bool ready_;
};

std::string startup_log_text() {
  Result<std::string> text = read_file(startup_log_dir() / "启动日志.txt");
  return text.ok() ? text.value() : std::string();
}

class TrayFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.clock = &clock;
    runtime.shell.opener = opener;
  }
  void TearDown() override {
    app.reset();
    // Jobs still running when the application went may read the runtime's clock as they end.
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
  }
  void make_app(bool tray_ready, bool minimize_to_tray, bool start_hidden = false) {
    runtime.shell.tray = std::make_shared<ReadyTray>(tray_ready);
    ASSERT_TRUE(write_flag_file(kFlagMinimizeToTray, minimize_to_tray).ok());
    AppOptions options;
    options.install_fonts = false;
    options.start_hidden = start_hidden;
    app = App::create(runtime, options);
  }
  void frame() { testing::app_frame(*app, window, gui); }

  testing::HeadlessImGui imgui;
  testing::ScopedLocalAppData data;
  // Lasting: what the application retires off its lock may end after the test.
  testing::LastingFakeClock lasting_clock{1'000'000};
  FakeClock& clock = *lasting_clock;
  Runtime runtime;
  NullGuiContext gui;
  testing::RecordingWindowPort window;
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  std::unique_ptr<App> app;
};

TEST_F(TrayFrames, CloseHidesOnlyWithTheOptionAndAShownIcon) {
  const struct {
    bool tray_ready;
    bool option;
    bool hides;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tray " << c.tray_ready << " option " << c.option);
    runtime.shell.exiting = false;
    make_app(c.tray_ready, c.option);
    EXPECT_EQ(app->shell.minimize_to_tray, c.option);
    window = testing::RecordingWindowPort{};
    window.close = true;
    frame();
    EXPECT_EQ(window.hides, c.hides ? 1 : 0);
    EXPECT_EQ(window.cancels, c.hides ? 1 : 0);
    EXPECT_EQ(exit_requested(runtime), !c.hides);
    const std::string log = startup_log_text();
    EXPECT_NE(log.find(c.hides ? "关闭窗口：已隐藏到托盘" : "关闭窗口：真退出"), std::string::npos);
  }
}

TEST_F(TrayFrames, HiddenStartGoesToTheTrayAfterOneAndAHalfSecondsOnlyWithTheIcon) {
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready);
    make_app(ready, false, true);
    window = testing::RecordingWindowPort{};
    frame();
    clock.advance_ms(1499);
    frame();
    EXPECT_EQ(window.hides, 0);
    clock.advance_ms(1);
    frame();
    EXPECT_EQ(window.hides, ready ? 1 : 0);
    EXPECT_FALSE(app->shell.hide_window_at_ms);
    EXPECT_NE(startup_log_text().find(ready ? "开机自启：已静默进入托盘" : "开机自启：托盘未就绪，保持窗口显示"),
              std::string::npos);
  }
}

TEST_F(TrayFrames, CommandsShowTheWindowThenAct) {
  make_app(true, false);
  frame();
  send_tray_command(runtime, TrayCommand::kHelp);
  send_tray_command(runtime, TrayCommand::kUpdates);
  send_tray_command(runtime, TrayCommand::kLock);
  send_tray_command(runtime, TrayCommand::kIconClick);
  frame();
  EXPECT_EQ(window.shows, 4);
  // The help toast came first; the lock, taken in the same frame with the lock switched off,
  // answers with its own.
  ASSERT_TRUE(app->ui.toast);
  EXPECT_EQ(app->ui.toast->text, kLockOffToast);
  EXPECT_EQ(opener->urls(),
            std::vector<std::string>{"http://update.chenglan-remote.example:81/?installed=1.0.1-beta.15#updates"});
  EXPECT_FALSE(app->tray_lock_requested);
  const std::string log = startup_log_text();
  for (const char* source : {"托盘帮助", "托盘更新", "托盘锁定", "托盘菜单"}) {
    EXPECT_NE(log.find(std::string("显示主界面（来源：") + source + "）"), std::string::npos) << source;
  }
  // Nothing left for the next frame.
  frame();
  EXPECT_EQ(window.shows, 4);
}

TEST_F(TrayFrames, TheDevicesPageHoldsThisDeviceInItsOwnGroup) {
  make_app(false, false);
  ASSERT_FALSE(app->ui.lan_groups.empty());
  // Exactly one group of this device, first, also after the first frames.
  const auto local_groups = [&] {
    return std::count_if(app->ui.lan_groups.begin(), app->ui.lan_groups.end(),
                         [](const DeviceGroup& g) { return g.label == "本机设备"; });
  };
  EXPECT_EQ(local_groups(), 1);
  frame();
  frame();
  EXPECT_EQ(local_groups(), 1);
  const DeviceGroup& group = app->ui.lan_groups.front();
  EXPECT_EQ(group.label, "本机设备");
  ASSERT_EQ(group.rows.size(), 1u);
  EXPECT_EQ(group.rows[0].text, app->ui.own_id);
  EXPECT_EQ(group.rows[0].name, app->ui.own_name);
  EXPECT_EQ(group.rows[0].is_self, 1);
}

TEST(LinkOpener, OnlyWebAddressesAreOpened) {
  const struct {
    const char* url;
    bool web;
  } cases[] = {
      {"http://example.com:81/?installed=1#updates", true},
      {"HTTPS://login.example.com/device", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"http://", false},
      {"http:///path", false},
      {"http://a b", false},
      {"http://host/\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.url), c.web) << c.url;
  // Refused before anything is started.
  SystemLinkOpener opener("/nonexistent/opener");
  Status refused = opener.open("file:///etc/passwd");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, kLinkNotWeb);
}

}  // namespace
}  // namespace jx::tray_frame_test
