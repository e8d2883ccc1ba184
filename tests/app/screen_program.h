#pragma once
// The real program under a private Xvfb whose screen its main window fills, driven through
// clicks, wheel turns and pixel probes of that window.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_capturer.h"

// Xlib last (through this header): its macros would hide names of the headers above.
#include "program_under_x.h"

namespace jx {

// A side panel item: the page's name in screenshot files and its label ("page:<label>" in the
// item map).
struct PageItem {
  const char* file;
  const char* label;
};

// One program on a screen of its own, its window filling the screen.
class ScreenProgram {
 public:
  ScreenProgram(ScreenSize size, const std::filesystem::path& home)
      : x(size.width, size.height), home_(home), size_(size) {}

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
  // Turns the wheel over the page by `notches` and waits for the page to move and settle. The
  // pointer stands in the margin left of the page's column, where nothing shows a hover and no
  // part of the page that scrolls on its own (a list, an editor) can take the wheel; it stays
  // there until the page has moved (a frame sees the pointer where it is when the frame runs).
  bool scroll_and_settle(int notches) {
    const std::vector<uint32_t> before = testing::window_pixels(x.display(), window);
    testing::turn_wheel(x.display(), 300, 600, notches);
    return testing::wait_for_window_change(x.display(), window, before);
  }
  // Clicks the middle of `name` (app/item_map.h) once it shows and waits as `click_and_settle`.
  bool click_item_and_settle(std::string_view name) {
    return testing::click_item_and_settle(x.display(), window, home_, name);
  }
  // Turns the wheel as `scroll_and_settle` does until `name` shows whole, then rests the pointer
  // and waits for the picture to settle.
  bool scroll_to_item(std::string_view name) {
    if (!testing::scroll_item_into_view(x.display(), window, home_, name, 300, 600)) return false;
    rest_pointer();
    return testing::wait_for_settled_window(x.display(), window);
  }
  void rest_pointer() { testing::rest_pointer(x.display(), window); }
  // The centre of the first run of `colour` in the column at `wx` between 60 pixels below the
  // window's top and 60 above its bottom, or nothing.
  std::optional<int> colour_run_centre(int wx, uint32_t colour) {
    const std::vector<uint32_t> column = testing::window_pixels(x.display(), window, PixelRect{wx, 0, 1, size_.height});
    for (int y = 60; y < static_cast<int>(column.size()) - 60; ++y) {
      if (column[y] != colour) continue;
      int end = y;
      while (end + 1 < static_cast<int>(column.size()) && column[end + 1] == colour) ++end;
      return (y + end) / 2;
    }
    return std::nullopt;
  }
  uint32_t pixel(int wx, int wy) { return testing::window_pixel(x.display(), window, wx, wy); }
  static std::string page_item(const PageItem& item) { return std::string("page:") + item.label; }
  bool open_page(const PageItem& item) { return click_item_and_settle(page_item(item)); }
  // The title bar's theme button.
  bool toggle_theme() { return click_item_and_settle("theme"); }
  ScreenSize size() const { return size_; }
  const std::filesystem::path& home() const { return home_; }

  testing::XDisplayServer x;
  std::optional<testing::ProgramInstance> program;
  Window window = 0;

 private:
  std::filesystem::path home_;
  ScreenSize size_;
};

}  // namespace jx
