// The real program under a private Xvfb whose screen its window fills: every page of the main
// window at 1366 × 768 and 1920 × 1080 in both themes (screenshots in the build folder's
// artifacts/, pixel probes of the side panel, the selected page item and the page background);
// "复制诊断" on the X CLIPBOARD; settings changed through the window and found again after a
// clean exit and a new start.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/recent.h"
#include "store/security.h"
#include "support/test_env.h"
// Xlib last (through this header): its macros would hide names of the headers above.
#include "screen_program.h"

#include <X11/keysym.h>

namespace jx::pages_program_test {
namespace {

namespace fs = std::filesystem;

// Colours of the two themes (0xRRGGBB) the probes expect.
struct ThemeColours {
  const char* name;
  uint32_t window;
  uint32_t side_panel;
  uint32_t selected_item;
};
constexpr ThemeColours kLight{"light", 0xFFFFFF, 0xFAFBFC, 0xE9EEF8};
constexpr ThemeColours kDark{"dark", 0x16181C, 0x131519, 0x2A2E37};

// In an order in which every click changes the page.
constexpr PageItem kPages[] = {{"devices", "设备"},          {"recent", "最近记录"}, {"file_transfer", "文件传输"},
                               {"usage", "用量与捐赠"},      {"settings", "设置"},   {"remote_control", "远程控制"}};

void write_recent_rows(const fs::path& home) {
  const fs::path data = home / "data" / "chenglan-remote";
  fs::create_directories(data);
  std::ofstream(data / "recent.txt")
      << format_recent_connections({RecentConnection{"123456789", "书房电脑", "刚刚", "P2P", 18, true},
                                    RecentConnection{"223456789", "客厅电视", "09:15", "中继", 64, true}});
}

class PagesOnScreen : public ::testing::TestWithParam<ScreenSize> {};

TEST_P(PagesOnScreen, EveryPageInBothThemes) {
  if (!testing::xvfb_installed()) GTEST_SKIP() << testing::kXvfbNotInstalled;
  testing::TempDir home;
  write_recent_rows(home.path());
  ScreenProgram screen(GetParam(), home.path());
  ASSERT_TRUE(screen.start());
  const int w = GetParam().width;
  const int h = GetParam().height;
  const std::string size_text = std::to_string(w) + "x" + std::to_string(h);
  for (const ThemeColours& theme : {kLight, kDark}) {
    SCOPED_TRACE(theme.name);
    for (const PageItem& page : kPages) {
      SCOPED_TRACE(page.file);
      ASSERT_TRUE(screen.open_page(page)) << testing::startup_log(home.path());
      const fs::path shot =
          testing::screenshot(screen.x.name(), std::string("page_") + page.file + "_" + size_text + "_" + theme.name + ".png");
      EXPECT_GT(fs::file_size(shot), 1000u);
      // An empty part of the side panel, the page's item as selected (left of its icon), and
      // the page background at the window's far corner: the window fills the screen.
      EXPECT_EQ(screen.pixel(100, 400), theme.side_panel);
      const std::optional<PixelRect> item = testing::wait_for_item(home.path(), ScreenProgram::page_item(page));
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(screen.pixel(item->x + 14, item->y + item->height / 2), theme.selected_item);
      EXPECT_EQ(screen.pixel(w - 40, h - 10), theme.window);
    }
    if (theme.window == kLight.window) {
      ASSERT_TRUE(screen.toggle_theme());
    }
  }
  EXPECT_FALSE(screen.program->wait_exit(0).has_value());
}

std::string size_name(const ::testing::TestParamInfo<ScreenSize>& param) {
  return std::to_string(param.param.width) + "x" + std::to_string(param.param.height);
}

INSTANTIATE_TEST_SUITE_P(ScreenSizes, PagesOnScreen, ::testing::Values(ScreenSize{1366, 768}, ScreenSize{1920, 1080}),
                         size_name);

constexpr ScreenSize kLarge{1920, 1080};
constexpr PageItem kSettingsItem{"settings", "设置"};

// The settings page at 1920 × 1080 scrolled to its top: the connection section's diagnostics.
TEST(PagesDiagnostics, CopiedDiagnosticsReachTheXClipboardAsCompactJson) {
  if (!testing::xvfb_installed()) GTEST_SKIP() << testing::kXvfbNotInstalled;
  testing::TempDir home;
  ScreenProgram screen(kLarge, home.path());
  ASSERT_TRUE(screen.start());
  ASSERT_TRUE(screen.open_page(kSettingsItem));
  ASSERT_TRUE(screen.click_item_and_settle("连接诊断"));     // opens
  ASSERT_TRUE(screen.click_item_and_settle("读取当前诊断"));  // shows the snapshot as lines
  testing::screenshot(screen.x.name(), "settings_diagnostics.png");
  ASSERT_TRUE(testing::click_item(screen.x.display(), screen.window, home.path(), "复制诊断"));
  std::string copied;
  ASSERT_TRUE(testing::eventually([&] { return !(copied = testing::read_clipboard(screen.x.display(), 1'000)).empty(); }))
      << testing::startup_log(home.path());
  // The shown text as it is: one compact JSON object, members in name order.
  const nlohmann::json parsed = nlohmann::json::parse(copied, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << copied;
  EXPECT_EQ(parsed.dump(), copied);
  ASSERT_TRUE(parsed.contains("history") && parsed["history"].is_array()) << copied;
  ASSERT_TRUE(parsed.contains("stage") && parsed["stage"].is_string()) << copied;
  ASSERT_TRUE(parsed.contains("last_failure")) << copied;
  const nlohmann::json& failure = parsed["last_failure"];
  if (!failure.is_null()) {
    for (const char* key : {"relay", "signal", "stage"}) EXPECT_TRUE(failure.contains(key) && failure[key].is_string()) << copied;
  }
  EXPECT_EQ(parsed.size(), 3u) << copied;
}

constexpr uint32_t kLightAccent = 0x2C6EF2;
constexpr uint32_t kDarkAccent = 0x4C86F7;
constexpr const char* kPassword = "abcd1234";

// The colour inside the switch `name` (a settings row's "<id>-toggle") under its knob when off:
// the accent while it is on.
uint32_t switch_fill(ScreenProgram& screen, const fs::path& home, std::string_view name) {
  const std::optional<PixelRect> item = testing::wait_for_item(home, name);
  if (!item) {
    ADD_FAILURE() << name << " not shown";
    return 0;
  }
  return screen.pixel(item->x + item->width / 2 - item->width * 15 / 38, item->y + item->height / 2);
}

// The settings changed through the window: autostart (under a private XDG_CONFIG_HOME), the
// tray flag, the interface size (125 %), the security password and the lock's options are kept
// across a clean exit; the theme, privacy mode and full screen are session choices, back at
// their defaults after the new start.
TEST(PagesRestart, SettingsChangedInTheWindowAreKeptAfterACleanExit) {
  if (!testing::xvfb_installed()) GTEST_SKIP() << testing::kXvfbNotInstalled;
  testing::TempDir home;
  testing::TempDir config;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  const fs::path data = home.path() / "data" / "chenglan-remote";
  const fs::path autostart_entry = config.path() / "autostart" / "chenglan-remote.desktop";
  {
    ScreenProgram screen(kLarge, home.path());
    ASSERT_TRUE(screen.start());
    ASSERT_TRUE(screen.open_page(kSettingsItem));
    ASSERT_TRUE(screen.click_item_and_settle("autostart-toggle"));
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(autostart_entry); }));
    ASSERT_TRUE(screen.click_item_and_settle("minimize-to-tray-toggle"));
    EXPECT_TRUE(testing::eventually([&] { return testing::read_text(data / "minimize_to_tray.txt") == "1"; }));
    EXPECT_EQ(switch_fill(screen, home.path(), "autostart-toggle"), kLightAccent);
    EXPECT_EQ(switch_fill(screen, home.path(), "minimize-to-tray-toggle"), kLightAccent);
    ASSERT_TRUE(screen.click_item_and_settle("深色"));
    EXPECT_EQ(screen.pixel(1880, 1070), kDark.window);

    // The interface size lies below the first screen: the slider is found by its id and
    // brought into view. A press on its knob (where 100 % stands: no change) gives it the
    // keyboard, and five steps to the right make 125 %. A press elsewhere on the track would
    // change the zoom while the button is held, and the track would move under the pointer.
    ASSERT_TRUE(testing::scroll_item_into_view(screen.x.display(), screen.window, home.path(), "ui-scale", 300, 600));
    const std::optional<PixelRect> strip = testing::wait_for_item(home.path(), "ui-scale");
    ASSERT_TRUE(strip.has_value());
    const int knob_x = strip->x + 7 + static_cast<int>((strip->width - 14) * (1.0 - 0.8) / 1.2);
    ASSERT_TRUE(screen.click_and_settle(knob_x, strip->y + strip->height / 2));
    for (int step = 0; step < 5; ++step) testing::press_key(screen.x.display(), XK_Right);
    EXPECT_TRUE(testing::eventually([&] { return testing::read_text(data / "ui_scale.txt") == "1.25"; }))
        << testing::read_text(data / "ui_scale.txt");

    // The page's end, zoomed: privacy mode on, full screen off.
    ASSERT_TRUE(screen.scroll_to_item("fullscreen-toggle"));
    ASSERT_TRUE(screen.click_item_and_settle("privacy-mode-toggle"));
    ASSERT_TRUE(screen.click_item_and_settle("fullscreen-toggle"));
    EXPECT_EQ(switch_fill(screen, home.path(), "privacy-mode-toggle"), kDarkAccent);
    EXPECT_NE(switch_fill(screen, home.path(), "fullscreen-toggle"), kDarkAccent);

    // The lock card: the password editor ("设置", lock-pwd-edit), a password typed twice, "保存"; then the
    // lock on, "远程协助本设备期间…" off and "最小化时…" on. Each field shows its focus before
    // the password is typed: a key that came with the click would reach the field focused
    // before it.
    ASSERT_TRUE(screen.scroll_to_item("lock-pwd-edit"));
    ASSERT_TRUE(screen.click_item_and_settle("lock-pwd-edit"));
    // Each password is drawn whole before the next click: a key still on its way when the focus
    // moves would land in the next field.
    ASSERT_TRUE(screen.click_item_and_settle("lock-pwd-new"));
    testing::type_text(screen.x.display(), kPassword);
    ASSERT_TRUE(testing::wait_for_settled_window(screen.x.display(), screen.window));
    ASSERT_TRUE(screen.click_item_and_settle("lock-pwd-confirm"));
    testing::type_text(screen.x.display(), kPassword);
    ASSERT_TRUE(testing::wait_for_settled_window(screen.x.display(), screen.window));
    ASSERT_TRUE(screen.click_item_and_settle("保存"));
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(data / "security.txt"); }));
    for (const char* toggle : {"lock-on-toggle", "lock-on-remote-toggle", "lock-on-min-toggle"}) {
      ASSERT_TRUE(screen.scroll_to_item(toggle)) << toggle;
      ASSERT_TRUE(screen.click_item_and_settle(toggle)) << toggle;
    }
    EXPECT_TRUE(testing::eventually([&] {
      return testing::read_text(data / "lock_on.txt") == "1" && testing::read_text(data / "lock_on_remote.txt") == "0" &&
             testing::read_text(data / "lock_on_min.txt") == "1";
    }));
    testing::screenshot(screen.x.name(), "settings_changed_end.png");

    // The title bar's close: the program ends cleanly.
    ASSERT_TRUE(testing::click_item(screen.x.display(), screen.window, home.path(), "close"));
    EXPECT_EQ(screen.program->wait_exit(testing::kGenerousWaitMs), std::optional<int>(0)) << testing::startup_log(home.path());
  }

  ScreenProgram again(kLarge, home.path());
  ASSERT_TRUE(again.start());
  // 125 %: the 208-point side panel is 260 pixels wide; the light theme is back.
  EXPECT_EQ(again.pixel(240, 400), kLight.side_panel);
  EXPECT_EQ(again.pixel(1880, 1070), kLight.window);
  ASSERT_TRUE(again.open_page(kSettingsItem));
  testing::screenshot(again.x.name(), "settings_after_restart.png");
  EXPECT_EQ(switch_fill(again, home.path(), "autostart-toggle"), kLightAccent);
  EXPECT_EQ(switch_fill(again, home.path(), "minimize-to-tray-toggle"), kLightAccent);
  EXPECT_TRUE(fs::exists(autostart_entry));
  ASSERT_TRUE(again.scroll_to_item("fullscreen-toggle"));
  testing::screenshot(again.x.name(), "settings_after_restart_end.png");
  EXPECT_NE(switch_fill(again, home.path(), "privacy-mode-toggle"), kLightAccent);
  EXPECT_EQ(switch_fill(again, home.path(), "fullscreen-toggle"), kLightAccent);
  // The lock card: the lock's options as set.
  ASSERT_TRUE(again.scroll_to_item("lock-on-min-toggle"));
  EXPECT_NE(switch_fill(again, home.path(), "lock-on-remote-toggle"), kLightAccent);
  EXPECT_EQ(switch_fill(again, home.path(), "lock-on-min-toggle"), kLightAccent);
  EXPECT_EQ(testing::read_text(data / "ui_scale.txt"), "1.25");
  EXPECT_EQ(testing::read_text(data / "minimize_to_tray.txt"), "1");
  EXPECT_EQ(testing::read_text(data / "lock_on.txt"), "1");
  // The password is kept as a salted digest only.
  EXPECT_EQ(testing::read_text(data / "security.txt").find(kPassword), std::string::npos);
  testing::ScopedEnv data_root("LOCALAPPDATA", (home.path() / "data").string());
  EXPECT_TRUE(verify_security_password(kPassword));
  EXPECT_FALSE(verify_security_password("abcd1235"));
}

}  // namespace
}  // namespace jx::pages_program_test
