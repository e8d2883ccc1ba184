// The client lock in the real program under a private Xvfb: locked at start with only the card
// on screen, a wrong password refused, the right one with a trailing blank unlocks. Screenshots
// go to the build folder's artifacts/.

#include <gtest/gtest.h>


#include "lock_settings_data.h"
// Xlib last: its Status macro would hide the store's Status.
#include "program_under_x.h"
#include <X11/keysym.h>

namespace jx::lock_program_test {
namespace {

using testing::ProgramInstance;
using testing::XDisplayServer;

TEST(LockedProgram, StartsLockedAndUnlocksWithThePassword) {
  testing::TempDir home;
  XDisplayServer x;
  if (x.not_installed()) GTEST_SKIP() << x.error();
  ASSERT_TRUE(x.ok()) << x.error();
  testing::write_lock_settings(home.path(), "secret", true);

  ProgramInstance program(x.name(), home.path());
  ASSERT_TRUE(testing::wait_for_log(home.path(), "界面构建完成")) << testing::startup_log(home.path());
  const Window window = testing::find_program_window(x.display());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  testing::screenshot(x.name(), "lock_card_at_start.png");
  EXPECT_NE(testing::audit_log(home.path()).find("安全锁定  启动自动锁定"), std::string::npos);
  // Only the card: the masked window is dark everywhere outside the card's middle column.
  const std::vector<uint32_t> corner = testing::window_pixels(x.display(), window, PixelRect{0, 0, 200, 200});
  ASSERT_FALSE(corner.empty());
  for (uint32_t pixel : corner) ASSERT_LT(((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF), 3 * 40u);

  XSetInputFocus(x.display(), window, RevertToParent, CurrentTime);
  XSync(x.display(), False);
  std::vector<uint32_t> before = testing::window_pixels(x.display(), window);
  // A wrong password first: the start of the right one. The field keeps it after the refusal,
  // so the rest completes the right one.
  testing::type_text(x.display(), "secre");
  ASSERT_TRUE(testing::wait_for_window_change(x.display(), window, before));
  before = testing::window_pixels(x.display(), window);
  ASSERT_TRUE(testing::hold_key_until(x.display(), XK_Return, [&] {
    return testing::wait_for_window_change(x.display(), window, before, std::nullopt, 0.0, 200);
  }));  // the notice "密码不正确，请重试"
  testing::screenshot(x.name(), "lock_card_wrong_password.png");
  EXPECT_EQ(testing::audit_log(home.path()).find("解除安全锁定"), std::string::npos);

  testing::type_text(x.display(), "t ");
  ASSERT_TRUE(testing::hold_key_until(x.display(), XK_Return, [&] {
    return testing::audit_log(home.path()).find("解除安全锁定") != std::string::npos;
  })) << testing::startup_log(home.path());
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  testing::screenshot(x.name(), "lock_card_unlocked.png");
  EXPECT_FALSE(program.wait_exit(0).has_value());
}

}  // namespace
}  // namespace jx::lock_program_test
