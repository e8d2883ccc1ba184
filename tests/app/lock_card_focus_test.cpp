// The client lock in headless frames of the real frame update. The card's keyboard focus: what
// is typed right after Enter reaches the field, and texts the lock empties from outside are not
// written back by a field that was still editing (frames follow one another the way input events
// wake the real loop: a key's press and release each in a frame of their own, the next key in the
// next frame). A lock taken from the tray before a remote session outlives the session.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/client_lock.h"
#include "app/tray.h"
#include "app_frames.h"
#include "support/connect_fixture.h"
#include "support/eventually.h"
#include "base/files.h"
#include "store/security.h"
#include "store/settings.h"
#include "support/fake_clock.h"

namespace jx::lock_card_focus_test {
namespace {

bool audited(std::string_view part) {
  Result<std::string> text = read_file(data_dir() / "audit.log");
  return text.ok() && text.value().find(part) != std::string::npos;
}

class LockCardFocus : public testing::AppFrames {
 protected:
  void start_locked() {
    ASSERT_TRUE(set_security_password("secret", machine_clock()).ok());
    ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
    ASSERT_TRUE(write_flag_file(kFlagLockOnStart, true).ok());
    start();
    frames(2);
    ASSERT_TRUE(app->client_lock.effective());
  }
  // Holds Enter down over `n` frames (long enough for the toolkit's key repeat), then releases it.
  void hold_enter(int n) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[GLFW_KEY_ENTER] = true;
    frames(n);
    io.KeysDown[GLFW_KEY_ENTER] = false;
    frame();
  }
};

TEST_F(LockCardFocus, TypingRightAfterARefusedPasswordReachesTheField) {
  start_locked();
  type("secre");
  press(GLFW_KEY_ENTER);
  EXPECT_EQ(app->views.lock_card.notice, kLockWrongPassword);

  // The first key after the refusal lands in the field and clears the notice at once.
  type("t");
  EXPECT_EQ(app->views.lock_card.password, "secret");
  EXPECT_TRUE(app->views.lock_card.notice.empty());

  // Enter held down and repeating: one refused attempt, and the field still takes the next key.
  app->views.lock_card.password = "secreT";
  frame();
  hold_enter(40);
  EXPECT_EQ(app->views.lock_card.notice, kLockWrongPassword);
  press(GLFW_KEY_BACKSPACE);
  type("t ");
  EXPECT_EQ(app->views.lock_card.password, "secret ");
  press(GLFW_KEY_ENTER);
  EXPECT_FALSE(app->client_lock.state().client_locked);
  EXPECT_TRUE(audited("  解除安全锁定  \n"));
}

TEST_F(LockCardFocus, TextsEmptiedByTheLockAreNotWrittenBackByTheEditingField) {
  // Set-up confirmed with Enter from the password field: the unlock card that follows starts
  // empty instead of holding the new password.
  ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  start();
  frames(2);
  ASSERT_TRUE(app->client_lock.state().lock_setup_open);
  click(kLockConfirmField);
  type("abcd");
  click(kLockPasswordField);
  type("abcd");
  press(GLFW_KEY_ENTER);
  ASSERT_TRUE(app->client_lock.effective()) << app->views.lock_card.notice;
  frames(3);
  EXPECT_EQ(app->views.lock_card.password, "");
  type("abcd");
  EXPECT_EQ(app->views.lock_card.password, "abcd");

  // Locked again from the tray while something is typed: the card's texts stay empty, and undo
  // and redo in the field do not bring the typed text back.
  app->tray_lock_requested = true;
  frames(3);
  EXPECT_EQ(app->views.lock_card.password, "");
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
  io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
  io.KeyCtrl = true;
  press(GLFW_KEY_Z);
  press(GLFW_KEY_Y);
  io.KeyCtrl = false;
  EXPECT_EQ(app->views.lock_card.password, "");
  type("abc");
  press(GLFW_KEY_ENTER);
  EXPECT_EQ(app->views.lock_card.notice, kLockWrongPassword);
  type("d");
  press(GLFW_KEY_ENTER);
  EXPECT_FALSE(app->client_lock.state().client_locked);
}

TEST_F(LockCardFocus, ATrayLockTakenBeforeASessionOutlivesTheSession) {
  ASSERT_TRUE(set_security_password("secret", machine_clock()).ok());
  ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  start();
  frames(2);
  ASSERT_TRUE(app->client_lock.state().lock_on_remote) << "the session lock is on by default";
  send_tray_command(runtime, TrayCommand::kLock);
  frame();
  ASSERT_TRUE(app->client_lock.effective());
  EXPECT_TRUE(audited("  安全锁定  托盘菜单\n"));

  // A viewer's session starts and ends: the lock stays the tray's, and stays.
  testing::LanHostEnd host("pw");
  ASSERT_FALSE(host.address().empty());
  app->steps.connect = ConnectRequest{host.address(), "书房", std::string("pw")};
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->connection.status().session_info.has_value();
  }));
  frames(2);
  EXPECT_FALSE(app->client_lock.state().client_locked_for_session);
  EXPECT_FALSE(audited(kSessionLockDetail));
  app->connection.disconnect_session();
  ASSERT_FALSE(app->connection.status().session_info.has_value());
  frames(2);
  EXPECT_TRUE(app->client_lock.effective());
  EXPECT_EQ(drawn_windows(), (std::set<std::string>{kLockMaskId, kLockCardId}));
  EXPECT_EQ(testing::startup_log_text().find(kSessionEndUnlockLog), std::string::npos);

  // Only the password ends it.
  type("secret");
  press(GLFW_KEY_ENTER);
  EXPECT_FALSE(app->client_lock.state().client_locked);
}

}  // namespace
}  // namespace jx::lock_card_focus_test
