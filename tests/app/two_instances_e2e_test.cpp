// Two instances in one loopback namespace, each on its own Xvfb display with its own data and
// runtime folders: B connects to A by address with the one-time password A's user copied, A's user accepts
// with the input right, B shows A's screen and B's click and typed text reach an X client on
// A's display.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "program_under_x.h"

namespace jx {
namespace {

using testing::ProgramInstance;
using testing::XDisplayServer;
// The part of the main window above the toasts, which come and go on their own time: the request
// dialog shows there.
constexpr PixelRect kAboveToasts{0, 0, 1000, 540};

// Waits for an event of `type` on `window`.
bool wait_for_event(Display* display, Window window, int type, XEvent* out) {
  return testing::eventually([&] {
    while (XPending(display) > 0) {
      XNextEvent(display, out);
      if (out->type == type && out->xany.window == window) return true;
    }
    return false;
  });
}

TEST(TwoInstances, ViewerWatchesAndDrivesTheHost) {
  testing::TempDir home_a;
  testing::TempDir home_b;
  XDisplayServer display_a;
  XDisplayServer display_b;
  if (display_a.not_installed()) GTEST_SKIP() << display_a.error();
  ASSERT_TRUE(display_a.ok()) << display_a.error();
  ASSERT_TRUE(display_b.ok()) << display_b.error();

  Display* xa = display_a.display();
  Display* xb = display_b.display();
  // On A, outside the program's window: a red block to be seen and a grey target for input.
  testing::create_filled_window(xa, 1060, 680, 180, 100, 0xFF0000);
  const Window target = testing::create_filled_window(xa, 1040, 60, 220, 220, 0x808080);

  ProgramInstance a(display_a.name(), home_a.path());
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
  // A's data port: 21118 unless another test holds it (then a free one, as its log says).
  const std::string log_a = testing::startup_log(home_a.path());
  const size_t ready = log_a.find(" 已就绪");
  const size_t number = log_a.rfind("数据端口 ", ready);
  ASSERT_NE(number, std::string::npos) << log_a;
  const std::string port = log_a.substr(number + std::string("数据端口 ").size(),
                                        ready - number - std::string("数据端口 ").size());
  const Window window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a)) << testing::startup_log(home_a.path());
  // A's user copies the one-time password with the copy button beside it, as they would to
  // pass it on.
  testing::click_at(xa, 750, 397);
  std::string password;
  ASSERT_TRUE(testing::eventually([&] { return (password = testing::read_clipboard(xa, 1'000)).size() == 8; }))
      << password;
  testing::screenshot(display_a.name(), "two_a_copied.png");

  ProgramInstance b(display_b.name(), home_b.path());
  ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
  const Window window_b = testing::find_program_window(xb);
  ASSERT_NE(window_b, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b)) << testing::startup_log(home_b.path());

  // B: the connect field, the address, Enter; then the password dialog.
  XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
  testing::click_at(xb, 370, 316);
  testing::type_text(xb, "127.0.0.1:" + port);
  const std::vector<uint32_t> typed = testing::window_pixels(xb, window_b);
  testing::click_at(xb, 537, 316);  // "连接"
  ASSERT_TRUE(testing::wait_for_window_change(xb, window_b, typed));  // the password dialog
  testing::screenshot(display_b.name(), "two_b_password.png");
  testing::type_text(xb, password);
  testing::screenshot(display_b.name(), "two_b_password_typed.png");
  const std::vector<uint32_t> before_request = testing::window_pixels(xa, window_a, kAboveToasts);
  testing::click_at(xb, 429, 394);  // the dialog's "连接"

  // A: the request dialog (its mask darkens the whole window); tick "键鼠" and accept.
  ASSERT_TRUE(testing::wait_for_window_change(xa, window_a, before_request, kAboveToasts, 0.5));
  testing::screenshot(display_a.name(), "two_a_request.png");
  // The pointer rests on the box first, so that only the tick changes it afterwards.
  constexpr PixelRect kInputBox{318, 308, 30, 30};
  testing::move_pointer(xa, 333, 323);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a, kInputBox));
  const std::vector<uint32_t> unticked = testing::window_pixels(xa, window_a, kInputBox);
  testing::click_at(xa, 333, 323);
  ASSERT_TRUE(testing::wait_for_window_change(xa, window_a, unticked, kInputBox));
  testing::click_at(xa, 634, 451);

  // B shows A's screen: the red block appears in B's window.
  int box[4] = {0, 0, 0, 0};
  int red = 0;
  testing::eventually([&] { return (red = testing::count_red_pixels(xb, 0, 0, 1000, 660, box)) >= 200; });
  testing::screenshot(display_b.name(), "two_b_session.png");
  ASSERT_GE(red, 200) << "B:\n" << testing::startup_log(home_b.path()) << "A:\n" << testing::startup_log(home_a.path());

  // Map A's coordinates into B's window from the block's place on both screens.
  const double scale_x = (box[2] - box[0] + 1) / 180.0;
  const double scale_y = (box[3] - box[1] + 1) / 100.0;
  const int click_x = static_cast<int>(box[0] + (1150 - 1060) * scale_x);
  const int click_y = static_cast<int>(box[1] + (170 - 680) * scale_y);
  XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
  XSync(xb, False);
  testing::click_at(xb, click_x, click_y);
  XEvent event{};
  ASSERT_TRUE(wait_for_event(xa, target, ButtonPress, &event)) << click_x << "," << click_y;
  EXPECT_NEAR(event.xbutton.x, 110, 30);
  EXPECT_NEAR(event.xbutton.y, 110, 30);

  // Typed text travels as text and arrives as key presses on A's focused client.
  XSetInputFocus(xa, target, RevertToParent, CurrentTime);
  XSync(xa, False);
  testing::type_text(xb, "q");
  ASSERT_TRUE(wait_for_event(xa, target, KeyPress, &event));
  EXPECT_EQ(XLookupKeysym(&event.xkey, 0), static_cast<KeySym>(XK_q));
}

}  // namespace
}  // namespace jx
