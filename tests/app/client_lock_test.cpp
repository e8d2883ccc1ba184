// The client lock: its triggers on the lock fields alone, and the card inside headless frames of
// the real frame update (no GL) with a fake window: texts, audits, persistence and what is drawn
// while the lock is effective.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "app/client_lock.h"
#include "app_frames.h"
#include "base/files.h"
#include "store/security.h"
#include "store/settings.h"
#include "support/fake_clock.h"

namespace jx::client_lock_test {
namespace {

// Tests the lock at two levels. The trigger tests build a ClientLock from a chosen state, call it
// directly and read the state, the card's input, the audit file and the startup log. The frame
// tests write flag files and sometimes a password, start the application so that it loads them,
// and then work the card by clicks and keys. Files must therefore be written before start(), and
// an item must have been drawn before it can be clicked. Throughout, client_locked says that a
// lock is engaged, while effective() also needs the lock to be switched on.
std::string audit_text() {
  Result<std::string> text = read_file(data_dir() / "audit.log");
  return text.ok() ? text.value() : std::string();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---- The triggers on the lock alone -------------------------------------------------------

// Changes the lock's state as a switch or a password stored elsewhere would, without the files.
template <typename Edit>
void edit(ClientLock& lock, Edit change) {
  // Works on a copy and builds a new lock from it, so whatever the state holds, such as
  // lock_guidance_shown, survives the edit.
  ClientLockState state = lock.state();
  change(state);
  lock = ClientLock(state);
}

class LockTriggers : public ::testing::Test {
 protected:
  // Declared before the lock, so the folder is already redirected when the lock is made and no
  // test touches real settings.
  testing::ScopedLocalAppData data;
  ClientLock lock;
  LockCardInput card;
};

// A request to lock has three outcomes: a toast when switched off, the set-up card when no
// password exists, and otherwise the lock.
TEST_F(LockTriggers, LockOnRequestFollowsTheSwitchAndThePassword) {
  // Switched off: only the toast, nothing else changes.
  card.password = "typed";
  EXPECT_EQ(lock.lock(card, kLockSourceTray), std::string(kLockOffToast));
  EXPECT_FALSE(lock.state().client_locked);
  EXPECT_FALSE(lock.state().lock_setup_open);
  EXPECT_EQ(card.password, "typed");

  // Switched on without a password: the set-up card, not a lock.
  edit(lock, [](ClientLockState& s) { s.lock_on = true; });
  // The result is the toast to show, if there is one. An empty result does not mean that the
  // request failed.
  EXPECT_FALSE(lock.lock(card, kLockSourceSettings));
  EXPECT_TRUE(lock.state().lock_setup_open);
  EXPECT_FALSE(lock.state().client_locked);
  // Opening the card empties the field, so text typed earlier cannot end up in a new password.
  EXPECT_TRUE(card.password.empty());
  EXPECT_TRUE(contains(testing::startup_log_text(), "安全锁定：未设密码，改为引导设置密码（来源 设置页）"));

  // With a password: locked, audited with the source.
  edit(lock, [](ClientLockState& s) { s.security_password_set = true; });
  EXPECT_FALSE(lock.lock(card, kLockSourceTray));
  EXPECT_TRUE(lock.state().client_locked);
  EXPECT_FALSE(lock.state().lock_setup_open);
  EXPECT_TRUE(lock.effective());
  // Two blanks part the action from its detail, and the newline pins the end of the entry.
  EXPECT_TRUE(contains(audit_text(), "  安全锁定  托盘菜单\n"));
  EXPECT_TRUE(contains(testing::startup_log_text(), "安全锁定：来源 托盘菜单"));
}

TEST_F(LockTriggers, StartLockAndGuidanceRunOnlyWhenTheirConditionsHold) {
  struct Case {
    const char* name;
    // What the case starts from; startup_done is false only for the first frame of a run.
    bool lock_on, lock_on_start, password, startup_done;
    // What must hold after one pass of the triggers.
    bool locked, setup, guidance, wants_focus;
  };
  const Case cases[] = {
      {"start with password", true, true, true, false, true, false, false, false},
      {"start, lock switched off", false, true, true, false, true, false, false, false},  // engaged, not effective
      {"start without password", false, true, false, false, false, true, false, false},
      {"not the first frame", true, true, true, true, false, false, false, false},
      {"guidance", true, false, false, true, false, true, true, true},
      {"nothing", true, false, true, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientLock state(ClientLockState{.lock_on = c.lock_on,
                                     .lock_on_remote = false,
                                     .lock_on_start = c.lock_on_start,
                                     .security_password_set = c.password});
    // The last argument says whether this device is being controlled. The result is true only for
    // the guidance case, where the window should come to the front; the set-up card opened by the
    // start lock does not ask for that.
    EXPECT_EQ(state.run_triggers(card, c.startup_done, false), c.wants_focus);
    EXPECT_EQ(state.state().client_locked, c.locked);
    EXPECT_EQ(state.state().lock_setup_open, c.setup);
    EXPECT_EQ(state.state().lock_guidance_shown, c.guidance);
  }
  // The cases share one data folder, so a single look at the audit file after the loop is enough.
  EXPECT_TRUE(contains(audit_text(), "  安全锁定  启动自动锁定\n"));
}

TEST_F(LockTriggers, GuidanceOpensOncePerRun) {
  edit(lock, [](ClientLockState& s) { s.lock_on = true; });
  EXPECT_TRUE(lock.run_triggers(card, false, false));
  // Switching off from the card closes it and clears lock_on, but the mark that guidance was shown
  // stays in the state.
  lock.apply_card_actions(card, LockCardActions{.switch_off = true}, machine_clock());
  EXPECT_FALSE(lock.state().lock_setup_open);
  edit(lock, [](ClientLockState& s) { s.lock_on = true; });  // switched on again in the settings
  // The switch is on and no password exists, as at the first call, so only the mark of the earlier
  // guidance keeps the card closed.
  EXPECT_FALSE(lock.run_triggers(card, true, false));
  EXPECT_FALSE(lock.state().lock_setup_open);
}

TEST_F(LockTriggers, SessionLockComesBackAfterUnlockAndReleasesAtTheEnd) {
  // Unlocking is checked against the stored password, so a real one is needed; the flag set below
  // only says that one exists.
  ASSERT_TRUE(set_security_password("abcd", machine_clock()).ok());
  // lock_on_remote is not set here because it is on by default. That is why the last case of this
  // test turns it off by name.
  edit(lock, [](ClientLockState& s) {
    s.lock_on = true;
    s.security_password_set = true;
  });
  lock.run_triggers(card, true, true);
  EXPECT_TRUE(lock.effective());
  EXPECT_TRUE(lock.state().client_locked_for_session);
  EXPECT_TRUE(contains(audit_text(), "  安全锁定  远程协助期间自动锁定\n"));

  card.password = "abcd";
  EXPECT_EQ(lock.apply_card_actions(card, LockCardActions{.unlock = true}, machine_clock()), std::string(kUnlockedToast));
  EXPECT_FALSE(lock.state().client_locked);
  // The unlock cleared client_locked, but the session is still on, so the next pass locks again.
  lock.run_triggers(card, true, true);
  EXPECT_TRUE(lock.state().client_locked) << "the session keeps the client locked";

  card.password = "typed";
  // The end of the session releases the lock that the session took and clears what was typed on
  // the card.
  lock.run_triggers(card, true, false);
  EXPECT_FALSE(lock.state().client_locked);
  EXPECT_FALSE(lock.state().client_locked_for_session);
  EXPECT_TRUE(card.password.empty());
  EXPECT_TRUE(contains(testing::startup_log_text(), "远程协助结束：自动解除锁定"));

  // A lock taken from the tray before the session outlives the session.
  lock.lock(card, kLockSourceTray);
  lock.run_triggers(card, true, true);
  // The client was already locked when the session began, so the session does not claim the lock,
  // and its end leaves it in place.
  EXPECT_FALSE(lock.state().client_locked_for_session);
  lock.run_triggers(card, true, false);
  EXPECT_TRUE(lock.effective());

  // Without the session switch nothing happens.
  ClientLock off(ClientLockState{.lock_on = true, .lock_on_remote = false, .security_password_set = true});
  off.run_triggers(card, true, true);
  EXPECT_FALSE(off.state().client_locked);
}

TEST_F(LockTriggers, OwnOutgoingSessionNeverLocksTheViewer) {
  // The viewer's own session is not hosting: nobody controls this device, so the lock stays off
  // for the whole session, and a lock the user took stays theirs.
  edit(lock, [](ClientLockState& s) {
    s.lock_on = true;
    s.security_password_set = true;
  });
  // Passes startup_done as false once and then as true, like the first three frames of a run. The
  // start lock is off by default, so the first pass does not lock either.
  for (int frame = 0; frame < 3; ++frame) lock.run_triggers(card, frame > 0, false);
  EXPECT_FALSE(lock.state().client_locked);
  EXPECT_FALSE(lock.state().client_locked_for_session);
  EXPECT_FALSE(contains(audit_text(), "远程协助期间自动锁定"));

  lock.lock(card, kLockSourceTray);
  lock.run_triggers(card, true, false);
  EXPECT_TRUE(lock.effective()) << "the end of the viewer's session releases nothing";
}

TEST_F(LockTriggers, MinimiseLocksOnlyWithItsSwitchAndAPassword) {
  struct Case {
    bool minimised, lock_on_min, password, locked;
  };
  // The first row has all three conditions; each other row drops one of them.
  const Case cases[] = {
      {true, true, true, true}, {false, true, true, false}, {true, false, true, false}, {true, true, false, false}};
  for (const Case& c : cases) {
    ClientLock state(ClientLockState{.lock_on_min = c.lock_on_min, .security_password_set = c.password});
    state.on_minimise(c.minimised);
    // The message prints the three conditions as digits: a failure of the third row shows 101.
    // client_locked is read and not effective(), because lock_on keeps its default here.
    EXPECT_EQ(state.state().client_locked, c.locked) << c.minimised << c.lock_on_min << c.password;
  }
  EXPECT_TRUE(contains(testing::startup_log_text(), "窗口最小化：自动锁定"));
}

TEST_F(LockTriggers, SetUpChecksTrimmedTextsBeforeStoring) {
  struct Case {
    const char* password;
    const char* confirmation;
    std::string_view error;  // empty: accepted
  };
  // Length is counted in bytes after trimming and must be at least four. "abc  " trims to three
  // bytes and is refused, while "abcd" passes the length check and fails only against "abce". The
  // accepted case must stay last: it stores a password in the shared folder, and a refused case
  // after it would find one set.
  const Case cases[] = {
      {"abc  ", "abc  ", kLockTooShort},  // three characters plus blanks
      {"abc", "xyz", kLockTooShort},      // the confirmation is not compared
      {"abcd", "abce", kLockMismatch},
      {" 密码 ", "密码", ""},             // two Chinese characters are six bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    ClientLock state(ClientLockState{.lock_on = true, .lock_setup_open = true});
    LockCardInput typed;
    typed.password = c.password;
    typed.confirmation = c.confirmation;
    const std::optional<std::string> toast = state.apply_card_actions(typed, LockCardActions{.set = true}, machine_clock());
    EXPECT_EQ(typed.notice, c.error);
    EXPECT_EQ(state.state().security_password_set, c.error.empty());
    EXPECT_EQ(security_password_is_set(), c.error.empty());
    if (c.error.empty()) {
      // Accepting the password also locks at once, without a separate request.
      EXPECT_TRUE(state.effective());
      EXPECT_FALSE(state.state().lock_setup_open);
      // Typed with blanks around it, the password verifies without them.
      EXPECT_TRUE(verify_security_password("密码"));
      EXPECT_EQ(toast, std::string(kLockSetToast));
    } else {
      EXPECT_EQ(typed.password, c.password) << "refused texts stay";
      EXPECT_FALSE(toast);
    }
  }
  const std::string log = testing::startup_log_text();
  EXPECT_TRUE(contains(log, kLockTooShortLog));
  EXPECT_TRUE(contains(log, kLockMismatchLog));
  EXPECT_TRUE(contains(log, kLockSetLog));
  EXPECT_TRUE(contains(audit_text(), "  设置固定密码  锁定引导\n"));
}

TEST_F(LockTriggers, EachSwitchWritesItsOwnFlagFileAndLoadsBack) {
  struct Case {
    SettingFlag flag;
    std::string_view key;
    // A pointer to member lets one loop body read the field that belongs to each switch.
    bool ClientLockState::*field;
  };
  const Case cases[] = {
      {SettingFlag::kLockOn, kFlagLockOn, &ClientLockState::lock_on},
      {SettingFlag::kLockOnRemote, kFlagLockOnRemote, &ClientLockState::lock_on_remote},
      {SettingFlag::kLockOnStart, kFlagLockOnStart, &ClientLockState::lock_on_start},
      {SettingFlag::kLockOnMin, kFlagLockOnMin, &ClientLockState::lock_on_min},
  };
  // On comes first, so the second round has to overwrite a file that already says on.
  for (const bool on : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.key) + (on ? " on" : " off"));
      ASSERT_TRUE(lock.set_switch(c.flag, on).ok());
      EXPECT_EQ(lock.state().*c.field, on);
      // The second argument is the answer for a missing file. Passing the opposite of the expected
      // value makes an unwritten file fail the test.
      EXPECT_EQ(read_flag_file(c.key, !on), on);
      // Loads a fresh lock from the files, so the value cannot come from the memory of the lock
      // under test.
      EXPECT_EQ(ClientLock::load().state().*c.field, on) << "read back at the next start";
    }
  }
  // The window's and the session's switches are not the lock's: refused, no file written.
  for (const SettingFlag other : {SettingFlag::kMinimizeToTray, SettingFlag::kPrivacyMode}) {
    EXPECT_FALSE(lock.set_switch(other, true).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(flag_file_path(kFlagMinimizeToTray)));
}

// security_password_set mirrors the password file: storing sets it, clearing resets it, and a
// fresh load must agree each time.
TEST_F(LockTriggers, PasswordMirrorFollowsOnlyAStoredOrClearedFile) {
  ASSERT_TRUE(lock.store_password("abcd", machine_clock()).ok());
  EXPECT_TRUE(lock.state().security_password_set);
  EXPECT_TRUE(ClientLock::load().state().security_password_set);
  ASSERT_TRUE(lock.set_switch(SettingFlag::kLockOn, true).ok());
  EXPECT_FALSE(lock.lock(card, kLockSourceTray));
  ASSERT_TRUE(lock.effective());

  // Cleared: the lock releases but stays switched on until it is switched off.
  ASSERT_TRUE(lock.clear_password(machine_clock()).ok());
  EXPECT_FALSE(lock.state().security_password_set);
  EXPECT_FALSE(lock.state().client_locked);
  EXPECT_FALSE(ClientLock::load().state().security_password_set);
  EXPECT_TRUE(lock.state().lock_on);
  ASSERT_TRUE(lock.switch_off_lock().ok());
  EXPECT_FALSE(lock.state().lock_on);
  // With true as the answer for a missing file, false proves that the off state was written.
  EXPECT_FALSE(read_flag_file(kFlagLockOn, true));
}

// ---- The card in frames of the frame update ------------------------------------------------

using LockCardFrames = testing::AppFrames;

TEST_F(LockCardFrames, LockNowWithTheLockOffShowsOnlyTheToast) {
  start();
  frame();
  // Only leaves a request in the state; the next frame carries it out.
  app->client_lock.request_lock_now();
  frame();
  // The frame takes the request even when it refuses to lock; otherwise the toast would come back
  // with each frame.
  EXPECT_FALSE(app->client_lock.state().lock_now_requested);
  ASSERT_TRUE(app->ui.toast);
  EXPECT_EQ(app->ui.toast->text, kLockOffToast);
  EXPECT_FALSE(drawn_windows().contains(kLockCardId));
}

TEST_F(LockCardFrames, GuidanceSetUpRefusesThenLocksAndOnlyTheCardIsDrawn) {
  ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  start();
  frames(2);
  EXPECT_TRUE(app->client_lock.state().lock_setup_open);
  // Two frames ran but focus was requested once, because the triggers ask for it only when the
  // guidance opens.
  EXPECT_EQ(window.focus_requests, 1);
  EXPECT_TRUE(drawn_windows().contains(kLockCardId));
  EXPECT_TRUE(drawn_windows().contains("central")) << "the set-up card covers the pages";
  ASSERT_TRUE(item_rect(kLockConfirmField));

  // No click comes first: the password field has the keyboard as soon as the card opens. The text
  // trims to three bytes, one too few.
  type("abc ");
  click(kLockSetButton);
  EXPECT_EQ(app->views.lock_card.notice, kLockTooShort);
  // The password field has the focus back; typing clears the notice at once.
  type("d");
  EXPECT_TRUE(app->views.lock_card.notice.empty());
  // The refused text stayed in the field, so "abc " and the new "d" join up.
  EXPECT_EQ(app->views.lock_card.password, "abc d");

  click(kLockConfirmField);
  // Five bytes like the password, so the length passes and the comparison is what refuses it.
  type("abc e");
  press(GLFW_KEY_ENTER);
  EXPECT_EQ(app->views.lock_card.notice, kLockMismatch);

  // The leading blank is trimmed before the comparison, so this equals "abc d". The blank inside
  // the text counts as part of the password.
  app->views.lock_card.confirmation = " abc d";
  click(kLockSetButton);
  EXPECT_TRUE(app->client_lock.effective());
  ASSERT_TRUE(app->ui.toast);
  EXPECT_EQ(app->ui.toast->text, kLockSetToast);
  EXPECT_TRUE(verify_security_password("abc d"));
  frame();
  // Locked: the mask and the card, nothing of the pages, dialogs or toast.
  EXPECT_EQ(drawn_windows(), (std::set<std::string>{kLockMaskId, kLockCardId}));
  ASSERT_TRUE(app->ui.toast);
  // The unlock test advances the clock by the same amount and does see its toast, so the empty
  // draw list here comes from the lock and not from the timing.
  clock->advance_ms(1000);
  frame();
  EXPECT_EQ(ImGui::GetForegroundDrawList()->VtxBuffer.Size, 0) << "no toast while locked";
}

TEST_F(LockCardFrames, UnlockRefusesAWrongPasswordAndAcceptsTrailingBlanks) {
  // The password and both flags go to disk before start(), which loads them; with all three in
  // place the application comes up locked.
  ASSERT_TRUE(set_security_password("secret", machine_clock()).ok());
  ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  ASSERT_TRUE(write_flag_file(kFlagLockOnStart, true).ok());
  start();
  frames(2);
  EXPECT_TRUE(app->client_lock.effective()) << "locked at start";
  EXPECT_TRUE(contains(audit_text(), "  安全锁定  启动自动锁定\n"));
  EXPECT_EQ(drawn_windows(), (std::set<std::string>{kLockMaskId, kLockCardId}));

  // Differs from the stored password only in the case of the last letter.
  type("secreT");
  press(GLFW_KEY_ENTER);
  EXPECT_EQ(app->views.lock_card.notice, kLockWrongPassword);
  EXPECT_TRUE(app->client_lock.effective());
  // Attempts are not limited.
  for (int i = 0; i < 5; ++i) click(kLockUnlockButton);
  EXPECT_EQ(app->views.lock_card.password, "secreT");

  // Six presses for the six characters of "secreT". They reach the field because it gets the
  // keyboard back after a click.
  for (int i = 0; i < 6; ++i) press(GLFW_KEY_BACKSPACE);
  EXPECT_EQ(app->views.lock_card.password, "");
  // The trailing blank is trimmed on unlocking, as it is when a password is set.
  type("secret ");
  click(kLockUnlockButton);
  EXPECT_FALSE(app->client_lock.state().client_locked);
  ASSERT_TRUE(app->ui.toast);
  EXPECT_EQ(app->ui.toast->text, kUnlockedToast);
  // This entry has no detail, so the separating blanks run straight into the newline.
  EXPECT_TRUE(contains(audit_text(), "  解除安全锁定  \n"));
  // The step must be long enough for the card to be gone and short enough for the toast to be
  // still up.
  clock->advance_ms(1000);
  frame();
  EXPECT_FALSE(drawn_windows().contains(kLockCardId));
  EXPECT_TRUE(drawn_windows().contains("central"));
  EXPECT_GT(ImGui::GetForegroundDrawList()->VtxBuffer.Size, 0) << "the toast is drawn once the card is gone";
}

TEST_F(LockCardFrames, NotNowSwitchesTheLockOffAcrossARestart) {
  ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  start();
  frames(2);
  ASSERT_TRUE(app->client_lock.state().lock_setup_open);
  click(kLockNotNowLink);
  EXPECT_FALSE(app->client_lock.state().lock_on);
  EXPECT_FALSE(app->client_lock.state().lock_setup_open);
  ASSERT_TRUE(app->ui.toast);
  EXPECT_EQ(app->ui.toast->text, kLockSwitchedOffToast);
  EXPECT_FALSE(read_flag_file(kFlagLockOn, true));

  // The new application knows only what is on disk, so the card staying closed below comes from
  // the saved switch and not from a remembered guidance.
  app.reset();
  start();
  frames(2);
  EXPECT_FALSE(app->client_lock.state().lock_on);
  EXPECT_FALSE(app->client_lock.state().lock_setup_open);
  EXPECT_FALSE(drawn_windows().contains(kLockCardId));
}

TEST_F(LockCardFrames, MinimisedWindowLocks) {
  ASSERT_TRUE(set_security_password("secret", machine_clock()).ok());
  ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  ASSERT_TRUE(write_flag_file(kFlagLockOnMin, true).ok());
  start();
  frames(2);
  // The minimise switch alone does not lock at start, so the lock below can only come from the
  // window.
  EXPECT_FALSE(app->client_lock.state().client_locked);
  window.is_minimised = true;
  frame();
  EXPECT_TRUE(app->client_lock.effective());
  // Restoring the window does not release the lock; the mask and the card stay until the password
  // is given.
  window.is_minimised = false;
  frame();
  EXPECT_EQ(drawn_windows(), (std::set<std::string>{kLockMaskId, kLockCardId}));
}

}  // namespace
}  // namespace jx::client_lock_test

namespace jx::client_lock_test {
namespace {

TEST_F(LockCardFrames, SetUpClosedByAPasswordStoredElsewhereNoLongerHoldsTheDialogsBack) {
  ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  start();
  frames(2);
  ASSERT_TRUE(app->client_lock.state().lock_setup_open);
  // Asks for a connection while the set-up card is open, which must delay its password dialog but
  // not lose it.
  request_connect(app->ui, "123456789", "123456789");
  frames(2);
  EXPECT_FALSE(drawn_windows().contains("connect-password")) << "held back behind the set-up card";

  // The security settings store a password without locking.
  ASSERT_TRUE(app->client_lock.store_password("secret", machine_clock()).ok());
  frames(2);
  EXPECT_FALSE(drawn_windows().contains(kLockCardId));
  // The request was kept all the while and its dialog now opens without being asked for again.
  EXPECT_TRUE(drawn_windows().contains("connect-password"));
}

}  // namespace
}  // namespace jx::client_lock_test
