// The client lock of a host during a remote session, with two instances in one loopback
// namespace on their own Xvfb displays: A (lock on, password stored) accepts B's connection and
// locks; unlocked by its user it locks again while the session lasts; when B goes away the lock
// releases itself.

#include <gtest/gtest.h>

#include <string>

#include "lock_settings_data.h"
// Xlib last: its Status macro would hide the store's Status.
#include "program_under_x.h"
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace jx {
namespace {

using testing::ProgramInstance;
using testing::XDisplayServer;

constexpr PixelRect kAboveToasts{0, 0, 1000, 540};
constexpr std::string_view kSessionLockAudit = "安全锁定  远程协助期间自动锁定";

size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(TwoInstancesLock, HostLocksDuringTheSessionAndReleasesAtItsEnd) {
  testing::TempDir home_a;
  testing::TempDir home_b;
  XDisplayServer display_a;
  XDisplayServer display_b;
  if (display_a.not_installed()) GTEST_SKIP() << display_a.error();
  ASSERT_TRUE(display_a.ok()) << display_a.error();
  ASSERT_TRUE(display_b.ok()) << display_b.error();
  testing::write_lock_settings(home_a.path(), "secret", false);
  Display* xa = display_a.display();
  Display* xb = display_b.display();

  ProgramInstance a(display_a.name(), home_a.path());
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
  const std::string log_a = testing::startup_log(home_a.path());
  const size_t ready = log_a.find(" 已就绪");
  const size_t number = log_a.rfind("数据端口 ", ready);
  ASSERT_NE(number, std::string::npos) << log_a;
  const size_t digits = number + std::string("数据端口 ").size();
  const std::string port = log_a.substr(digits, ready - digits);
  const Window window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::click_at(xa, 750, 397);  // copy the one-time password
  std::string password;
  ASSERT_TRUE(testing::eventually([&] { return (password = testing::read_clipboard(xa, 1'000)).size() == 8; }));

  std::optional<ProgramInstance> b(std::in_place, display_b.name(), home_b.path());
  ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
  const Window window_b = testing::find_program_window(xb);
  ASSERT_NE(window_b, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
  testing::click_at(xb, 370, 316);
  testing::type_text(xb, "127.0.0.1:" + port);
  const std::vector<uint32_t> typed = testing::window_pixels(xb, window_b);
  testing::click_at(xb, 537, 316);
  ASSERT_TRUE(testing::wait_for_window_change(xb, window_b, typed));
  testing::click_at(xb, 500, 331);
  testing::type_text(xb, password);
  const std::vector<uint32_t> before_request = testing::window_pixels(xa, window_a, kAboveToasts);
  testing::click_at(xb, 429, 394);
  ASSERT_TRUE(testing::wait_for_window_change(xa, window_a, before_request, kAboveToasts, 0.5));
  testing::click_at(xa, 634, 451);  // accept

  // The session starts: A locks.
  ASSERT_TRUE(testing::eventually([&] { return testing::audit_log(home_a.path()).find(kSessionLockAudit) != std::string::npos; }))
      << testing::startup_log(home_a.path());
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "two_lock_a_locked.png");

  // A's user unlocks; the lock comes back while the session lasts.
  XSetInputFocus(xa, window_a, RevertToParent, CurrentTime);
  XSync(xa, False);
  testing::type_text(xa, "secret");
  XTestFakeKeyEvent(xa, XKeysymToKeycode(xa, XK_Return), True, CurrentTime);
  XSync(xa, False);
  const bool unlocked = testing::eventually([&] {
    return testing::audit_log(home_a.path()).find("解除安全锁定") != std::string::npos;
  });
  XTestFakeKeyEvent(xa, XKeysymToKeycode(xa, XK_Return), False, CurrentTime);
  XSync(xa, False);
  ASSERT_TRUE(unlocked) << testing::audit_log(home_a.path());
  ASSERT_TRUE(testing::eventually([&] { return occurrences(testing::audit_log(home_a.path()), kSessionLockAudit) >= 2; }))
      << testing::audit_log(home_a.path());

  // B goes away: the session ends and A's lock releases itself.
  b.reset();
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), "远程协助结束：自动解除锁定")) << testing::startup_log(home_a.path());
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "two_lock_a_released.png");
  EXPECT_FALSE(a.wait_exit(0).has_value());
}

}  // namespace
}  // namespace jx
