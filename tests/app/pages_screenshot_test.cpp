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
#include <utility>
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
  }

  bool click_item_and_settle(std::string_view name) {
    return testing::click_item_and_settle(x.display(), window, home.path(), name);
  }
  uint32_t pixel(int wx, int wy) { return testing::window_pixel(x.display(), window, wx, wy); }
  // A point of the side panel's empty stretch between its upper page items and its lower ones
  // ("最近记录" and "文件传输"), in window pixels; none when they do not show.
  std::optional<std::pair<int, int>> side_panel_gap() {
    const std::optional<PixelRect> upper = testing::wait_for_item(home.path(), "page:最近记录");
    const std::optional<PixelRect> lower = testing::wait_for_item(home.path(), "page:文件传输");
    if (!upper || !lower || lower->y <= upper->bottom()) return std::nullopt;
    return std::pair{upper->x + upper->width / 2, static_cast<int>(upper->bottom() + lower->y) / 2};
  }
  // A point of the page's background in the window's bottom right corner, clear of every card.
  std::pair<int, int> page_corner() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x.display(), window, &attributes);
    return {attributes.width - 20, attributes.height - 20};
  }

  testing::TempDir home;
  XDisplayServer x;
  std::optional<ProgramInstance> program;
  Window window = 0;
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
        const std::optional<std::pair<int, int>> gap = side_panel_gap();
        ASSERT_TRUE(gap.has_value());
        EXPECT_EQ(pixel(gap->first, gap->second), 0xFAFBFCu);
      } else {
        const auto [corner_x, corner_y] = page_corner();
        EXPECT_EQ(pixel(corner_x, corner_y), 0x16181Cu);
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
  // the columns of that row (found by its first tab) right of the window's 1-px edge line show
  // only the background.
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
    const std::optional<PixelRect> first_tab = testing::wait_for_item(home.path(), "tab:远程控制");
    ASSERT_TRUE(first_tab.has_value());
    const std::vector<uint32_t> edge =
        testing::window_pixels(x.display(), window, PixelRect{1, first_tab->y, 12, first_tab->height});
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
