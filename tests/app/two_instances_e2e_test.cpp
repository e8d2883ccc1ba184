// Two instances in one loopback namespace, each on its own Xvfb display with its own data and
// runtime folders: B connects to A by address with the one-time password A's user copied, A's user accepts
// with the input right, B shows A's screen and B's click, typed text, keys and a shortcut reach
// X clients on A's display.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_under_x.h"
#include "support/x_test_client.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/extensions/XTest.h>

namespace jx::two_instances_e2e_test {
namespace {

using testing::ProgramInstance;
using testing::XDisplayServer;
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

// What a click that never reached A's target leaves behind: where A's pointer is (the host
// moves it before it presses), whether B's window has the keyboard focus (the viewer forwards
// input only then) and both programs' logs.
std::string lost_click_report(Display* xa, Display* xb, Window window_b, const std::filesystem::path& home_a,
                              const std::filesystem::path& home_b) {
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  XQueryPointer(xa, DefaultRootWindow(xa), &root, &child, &x, &y, &window_x, &window_y, &mask);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(xb, &focus, &revert);
  return "A's pointer at " + std::to_string(x) + "," + std::to_string(y) + "; B's window " +
         (focus == window_b ? "has" : "lacks") + " the focus\nB:\n" + testing::startup_log(home_b) + "A:\n" +
         testing::startup_log(home_a);
}

// Presses or releases the key of `keysym` on `display`, as a hand on its keyboard would.
void key_event(Display* display, KeySym keysym, bool down) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), down ? True : False, CurrentTime);
  XSync(display, False);
}

// The key lines the recorder has seen (its pointer lines left out).
std::vector<std::string> key_lines(testing::RecordingWindow& recorder) {
  std::vector<std::string> keys = recorder.collect(SIZE_MAX, 50);
  std::erase_if(keys, [](const std::string& line) { return line.rfind("key", 0) != 0; });
  return keys;
}

// The key lines seen so far, for failure messages.
std::string seen(testing::RecordingWindow& recorder) {
  std::string out;
  for (const std::string& line : key_lines(recorder)) out += line + "\n";
  return out;
}

// Waits until the recorder's key lines are `expected`; gives up after `timeout_ms`.
bool wait_for_keys(testing::RecordingWindow& recorder, const std::vector<std::string>& expected,
                   int timeout_ms = testing::kGenerousWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::scaled_wait_ms(timeout_ms));
  while (std::chrono::steady_clock::now() < deadline) {
    if (key_lines(recorder) == expected) return true;
  }
  return false;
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
  const std::string port = testing::data_port_from_log(home_a.path());
  ASSERT_FALSE(port.empty()) << testing::startup_log(home_a.path());
  const Window window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a)) << testing::startup_log(home_a.path());
  // A's user copies the one-time password with the copy button beside it, as they would to
  // pass it on.
  const std::string password = testing::copy_one_time_password(xa, window_a, home_a.path());
  ASSERT_EQ(password.size(), 8u);
  testing::screenshot(display_a.name(), "two_a_copied.png");

  ProgramInstance b(display_b.name(), home_b.path());
  ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
  const Window window_b = testing::find_program_window(xb);
  ASSERT_NE(window_b, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b)) << testing::startup_log(home_b.path());

  // B: the connect field, the address, "连接"; then the password dialog.
  ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, home_b.path(), "127.0.0.1:" + port, password));
  testing::screenshot(display_b.name(), "two_b_password_typed.png");
  ASSERT_TRUE(testing::confirm_password_dialog(xb, window_b, home_b.path()));

  // A: the request dialog; tick "键鼠" and accept.
  ASSERT_TRUE(testing::wait_for_item(home_a.path(), "接受")) << testing::startup_log(home_a.path());
  testing::screenshot(display_a.name(), "two_a_request.png");
  ASSERT_TRUE(testing::click_item_and_wait_for_change(xa, window_a, home_a.path(), "键鼠"));
  ASSERT_TRUE(testing::click_item(xa, window_a, home_a.path(), "接受"));

  // B shows A's screen: the red block appears in B's picture.
  int box[4] = {0, 0, 0, 0};
  int red = 0;
  testing::eventually(
      [&] { return (red = testing::count_red_pixels_in_item(xb, window_b, home_b.path(), "stage", box)) >= 200; });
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
  ASSERT_TRUE(wait_for_event(xa, target, ButtonPress, &event))
      << click_x << "," << click_y << "\n" << lost_click_report(xa, xb, window_b, home_a.path(), home_b.path());
  EXPECT_NEAR(event.xbutton.x, 110, 30);
  EXPECT_NEAR(event.xbutton.y, 110, 30);

  // Typed text travels as text and arrives as key presses on A's focused client.
  XSetInputFocus(xa, target, RevertToParent, CurrentTime);
  XSync(xa, False);
  testing::type_text(xb, "q");
  ASSERT_TRUE(wait_for_event(xa, target, KeyPress, &event));
  EXPECT_EQ(XLookupKeysym(&event.xkey, 0), static_cast<KeySym>(XK_q));

  // Enter, Backspace and Ctrl+A travel as keys and reach A's focused client as presses and
  // releases, the shortcut's letter once, not again as text. A frame only sees a key held across
  // it, so each key on B is let go only once A has seen it go down. Neither server repeats a
  // held key: on a loaded machine a key can be held past the repeat delay (660 ms on Xvfb) on
  // B before A sees it go down, and on A before its release arrives there, and either server
  // would then add its own presses and releases to what A's client sees.
  XAutoRepeatOff(xb);
  XSync(xb, False);
  XAutoRepeatOff(xa);
  XSync(xa, False);
  testing::RecordingWindow recorder(display_a.name());
  ASSERT_TRUE(recorder.ok());
  std::vector<std::string> expected;
  auto step = [&](KeySym keysym, bool down, const std::string& line) {
    key_event(xb, keysym, down);
    expected.push_back(line);
    return wait_for_keys(recorder, expected);
  };
  ASSERT_TRUE(step(XK_Return, true, "key keysym 0xFF0D")) << seen(recorder);
  ASSERT_TRUE(step(XK_Return, false, "keyup keysym 0xFF0D")) << seen(recorder);
  ASSERT_TRUE(step(XK_BackSpace, true, "key keysym 0xFF08")) << seen(recorder);
  ASSERT_TRUE(step(XK_BackSpace, false, "keyup keysym 0xFF08")) << seen(recorder);
  key_event(xb, XK_Control_L, true);  // a modifier alone stays on B
  expected.push_back("key keysym 0xFFE3");
  ASSERT_TRUE(step(XK_a, true, "key a")) << seen(recorder);
  ASSERT_TRUE(step(XK_a, false, "keyup a")) << seen(recorder);
  ASSERT_TRUE(step(XK_Control_L, false, "keyup keysym 0xFFE3")) << seen(recorder);
}

}  // namespace
}  // namespace jx::two_instances_e2e_test
