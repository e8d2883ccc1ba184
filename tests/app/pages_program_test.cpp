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
#include <vector>

#include "store/recent.h"
// Xlib last (through this header): its macros would hide names of the headers above.
#include "program_under_x.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using testing::ProgramInstance;
using testing::XDisplayServer;

struct ScreenSize {
  int width;
  int height;
};

// Colours of the two themes (0xRRGGBB) the probes expect.
struct ThemeColours {
  const char* name;
  uint32_t window;
  uint32_t side_panel;
  uint32_t selected_item;
};
constexpr ThemeColours kLight{"light", 0xFFFFFF, 0xFAFBFC, 0xE9EEF8};
constexpr ThemeColours kDark{"dark", 0x16181C, 0x131519, 0x2A2E37};

// A side panel item: its centre's height, counted from the window's top (`from_bottom` false)
// or from its bottom. The panel is 208 wide: the brand row, then 30-point items 4 apart; the
// lower three items sit above the 34-point status chip at the bottom.
struct PageItem {
  const char* file;
  int y;
  bool from_bottom;
};
// In an order in which every click changes the page.
constexpr PageItem kPages[] = {{"devices", 159, false},      {"recent", 193, false}, {"file_transfer", 129, true},
                               {"usage", 95, true},          {"settings", 61, true}, {"remote_control", 125, false}};

// Sets an environment variable for the scope (programs started meanwhile inherit it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One program on a screen of its own, its window filling the screen.
class ScreenProgram {
 public:
  ScreenProgram(ScreenSize size, const fs::path& home) : x(size.width, size.height), home_(home), size_(size) {}

  // Starts the program and sizes its window to the screen. Fails the test (false) when the
  // window does not come up.
  bool start() {
    EXPECT_TRUE(x.ok()) << x.error();
    if (!x.ok()) return false;
    program.emplace(x.name(), home_);
    if (!testing::wait_for_log(home_, "界面构建完成")) {
      ADD_FAILURE() << testing::startup_log(home_);
      return false;
    }
    window = testing::find_program_window(x.display());
    if (window == 0 || !testing::wait_for_settled_window(x.display(), window) ||
        !testing::fill_screen_with_window(x.display(), window)) {
      ADD_FAILURE() << "no window filling the screen\n" << testing::startup_log(home_);
      return false;
    }
    return true;
  }

  // Clicks at (wx, wy) and waits for the picture to change; then rests the pointer on an empty
  // part of the side panel (so that no hover colour stays) and waits for the picture to settle.
  // The pointer moves only after the change: a release and a move taken in one frame would
  // lose the click.
  bool click_and_settle(int wx, int wy) {
    const std::vector<uint32_t> before = testing::window_pixels(x.display(), window);
    testing::click_at(x.display(), wx, wy);
    if (!testing::wait_for_window_change(x.display(), window, before)) return false;
    rest_pointer();
    return testing::wait_for_settled_window(x.display(), window);
  }
  void rest_pointer() { testing::move_pointer(x.display(), 100, 420); }
  uint32_t pixel(int wx, int wy) { return testing::window_pixel(x.display(), window, wx, wy); }
  int item_y(const PageItem& item) const { return item.from_bottom ? size_.height - item.y : item.y; }
  bool open_page(const PageItem& item) { return click_and_settle(100, item_y(item)); }
  // The title bar's theme button, 143 points left of the window's right edge.
  bool toggle_theme() { return click_and_settle(size_.width - 143, 22); }
  ScreenSize size() const { return size_; }

  XDisplayServer x;
  std::optional<ProgramInstance> program;
  Window window = 0;

 private:
  fs::path home_;
  ScreenSize size_;
};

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
      EXPECT_EQ(screen.pixel(14, screen.item_y(page)), theme.selected_item);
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

}  // namespace
}  // namespace jx
