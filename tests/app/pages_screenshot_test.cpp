// The real program under a private Xvfb: the recent records, devices, file transfer and usage
// pages reached through the side panel, the settings page's connection cards and the narrow
// window's page tabs, in the light and the dark theme. Screenshots go to the
// build folder's artifacts/; pixel probes check the side panel's and the window's colours.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/recent.h"
// Xlib last (through this header): its macros would hide names of the headers above.
#include "program_under_x.h"

namespace jx::pages_screenshot_test {
namespace {

using testing::ProgramInstance;
using testing::XDisplayServer;

// The side panel's page items: the page's name in screenshot files and its item ("page:<label>").
struct PageItem {
  const char* file;
  const char* item;
};
constexpr PageItem kPages[] = {{"page_devices", "page:设备"},
                               {"page_recent", "page:最近记录"},
                               {"page_file_transfer", "page:文件传输"},
                               {"page_usage", "page:用量与捐赠"}};

class PagesUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.not_installed()) GTEST_SKIP() << x.error();
    ASSERT_TRUE(x.ok()) << x.error();
    // Two recent connections: one with a relative time text, one with the stored HH:MM form.
    const std::filesystem::path data = home.path() / "data" / "chenglan-remote";
    std::filesystem::create_directories(data);
    std::ofstream(data / "recent.txt")
        << format_recent_connections({RecentConnection{"123456789", "书房电脑", "刚刚", "P2P", 18, true},
                                      RecentConnection{"223456789", "客厅电视", "09:15", "中继", 64, true}});
    program.emplace(x.name(), home.path());
    ASSERT_TRUE(testing::wait_for_log(home.path(), "界面构建完成")) << testing::startup_log(home.path());
    window = testing::find_program_window(x.display());
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window)) << testing::startup_log(home.path());
    Window child = 0;
    XTranslateCoordinates(x.display(), window, DefaultRootWindow(x.display()), 0, 0, &origin_x, &origin_y, &child);
  }

  // Clicks at (wx, wy) of the window and waits for the picture to change; then rests the
  // pointer on an empty part of the side panel (so that no hover colour stays) and waits for
  // the picture to settle. The pointer moves only after the change: a release and a move taken
  // in one frame would lose the click.
  bool click_and_settle(int wx, int wy) {
    const std::vector<uint32_t> before = testing::window_pixels(x.display(), window);
    testing::click_at(x.display(), origin_x + wx, origin_y + wy);
    if (!testing::wait_for_window_change(x.display(), window, before)) return false;
    testing::move_pointer(x.display(), origin_x + 100, origin_y + 420);
    return testing::wait_for_settled_window(x.display(), window);
  }
  // Clicks the middle of `name` once it shows and waits as `click_and_settle`.
  bool click_item_and_settle(std::string_view name) {
    const std::optional<PixelRect> shown = testing::wait_for_item(home.path(), name);
    return shown && click_and_settle(shown->x + shown->width / 2, shown->y + shown->height / 2);
  }
  uint32_t pixel(int wx, int wy) {
    std::vector<uint32_t> p = testing::window_pixels(x.display(), window, PixelRect{wx, wy, 1, 1});
    return p.empty() ? 0 : p[0];
  }

  testing::TempDir home;
  XDisplayServer x;
  std::optional<ProgramInstance> program;
  Window window = 0;
  int origin_x = 0;
  int origin_y = 0;
};

TEST_F(PagesUnderX, EachPageInBothThemes) {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    for (const PageItem& page : kPages) {
      SCOPED_TRACE(page.file);
      ASSERT_TRUE(click_item_and_settle(page.item));
      const auto shot = testing::screenshot(x.name(), std::string(page.file) + "_" + theme + ".png");
      EXPECT_GT(std::filesystem::file_size(shot), 1000u);
      // An empty part of the side panel, and the page background right of it.
      if (std::string_view(theme) == "light") {
        EXPECT_EQ(pixel(100, 400), 0xFAFBFCu);
      } else {
        EXPECT_EQ(pixel(980, 640), 0x16181Cu);
      }
    }
    if (std::string_view(theme) == "light") {
      ASSERT_TRUE(click_item_and_settle("theme"));
    }
  }
  EXPECT_FALSE(program->wait_exit(0).has_value());
}

// "连接选项" on the remote-control page leads to the settings page's "连接" section, where the
// services list and Moonlight sit in cards of their own; then the window 700 wide with its page
// tabs clear of the left edge. Both themes; the open card survives the theme switch.
TEST_F(PagesUnderX, SettingsConnectionCardsAndNarrowTabsInBothThemes) {
  // The two cards' rows.
  constexpr std::string_view kServicesRow = "服务器与第三方服务";
  constexpr std::string_view kMoonlightRow = "Moonlight 主控";
  ASSERT_TRUE(click_item_and_settle("连接选项"));
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    ASSERT_TRUE(click_item_and_settle(kServicesRow));  // opens the services list
    testing::screenshot(x.name(), std::string("settings_services_") + theme + ".png");
    ASSERT_TRUE(click_item_and_settle(kServicesRow));  // and closes it
    ASSERT_TRUE(click_item_and_settle(kMoonlightRow));
    testing::screenshot(x.name(), std::string("settings_moonlight_") + theme + ".png");
    ASSERT_TRUE(click_item_and_settle(kMoonlightRow));
    if (std::string_view(theme) == "light") {
      ASSERT_TRUE(click_item_and_settle("theme"));
    }
  }

  // 700 points wide: the side panel gives way to the tab row, which keeps a margin on the left:
  // the columns of that row right of the window's 1-px edge line show only the background.
  XMoveResizeWindow(x.display(), window, 0, 0, 700, 560);
  XSync(x.display(), False);
  ASSERT_TRUE(testing::eventually([&] {
    XWindowAttributes attributes;
    return XGetWindowAttributes(x.display(), window, &attributes) && attributes.width == 700;
  }));
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    testing::screenshot(x.name(), std::string("narrow_tabs_") + theme + ".png");
    const std::vector<uint32_t> edge = testing::window_pixels(x.display(), window, PixelRect{1, 48, 12, 20});
    ASSERT_FALSE(edge.empty());
    for (uint32_t p : edge) EXPECT_EQ(p, edge.front()) << "a tab reaches the window's left edge";
    if (std::string_view(theme) == "dark") {
      ASSERT_TRUE(click_item_and_settle("theme"));
    }
  }
  EXPECT_FALSE(program->wait_exit(0).has_value());
}

}  // namespace
}  // namespace jx::pages_screenshot_test
