// The client lock in the real program under a private Xvfb: locked at start with only the card
// on screen, a wrong password refused, the right one with a trailing blank unlocks. Screenshots
// go to the build folder's artifacts/.

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/security.h"
#include "store/settings.h"
// Xlib last: its Status macro would hide the store's Status.
#include "program_under_x.h"
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace jx {
namespace {

using testing::ProgramInstance;
using testing::XDisplayServer;

// Holds the key of `keysym` down until `seen` holds: the toolkit's frame sees only a key held
// across it. True when `seen` held.
template <typename F>
bool hold_key_until(Display* display, KeySym keysym, F&& seen) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), True, CurrentTime);
  XSync(display, False);
  const bool ok = testing::eventually(seen);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), False, CurrentTime);
  XSync(display, False);
  return ok;
}

// Writes the security password and lock switches into the data folder under `home`, as earlier
// runs of the program would have left them.
void prepare_locked_start(const std::filesystem::path& home) {
  const char* old = std::getenv("LOCALAPPDATA");
  const std::string saved = old != nullptr ? old : "";
  setenv("LOCALAPPDATA", (home / "data").c_str(), 1);
  ASSERT_TRUE(set_security_password("secret").ok());
  write_flag_file(kFlagLockOn, true);
  write_flag_file(kFlagLockOnStart, true);
  if (old != nullptr) {
    setenv("LOCALAPPDATA", saved.c_str(), 1);
  } else {
    unsetenv("LOCALAPPDATA");
  }
}

TEST(LockedProgram, StartsLockedAndUnlocksWithThePassword) {
  testing::TempDir home;
  XDisplayServer x;
  if (x.not_installed()) GTEST_SKIP() << x.error();
  ASSERT_TRUE(x.ok()) << x.error();
  prepare_locked_start(home.path());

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
  testing::type_text(x.display(), "wrong");
  ASSERT_TRUE(testing::wait_for_window_change(x.display(), window, before));
  before = testing::window_pixels(x.display(), window);
  ASSERT_TRUE(hold_key_until(x.display(), XK_Return, [&] {
    return testing::wait_for_window_change(x.display(), window, before, std::nullopt, 0.0, 200);
  }));  // the notice "密码不正确，请重试"
  testing::screenshot(x.name(), "lock_card_wrong_password.png");
  EXPECT_EQ(testing::audit_log(home.path()).find("解除安全锁定"), std::string::npos);

  for (int i = 0; i < 5; ++i) {
    before = testing::window_pixels(x.display(), window);
    ASSERT_TRUE(hold_key_until(x.display(), XK_BackSpace, [&] {
      return testing::wait_for_window_change(x.display(), window, before, std::nullopt, 0.0, 200);
    })) << i;
  }
  testing::type_text(x.display(), "secret ");
  ASSERT_TRUE(hold_key_until(x.display(), XK_Return, [&] {
    return testing::audit_log(home.path()).find("解除安全锁定") != std::string::npos;
  })) << testing::startup_log(home.path());
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  testing::screenshot(x.name(), "lock_card_unlocked.png");
  EXPECT_FALSE(program.wait_exit(0).has_value());
}

}  // namespace
}  // namespace jx
