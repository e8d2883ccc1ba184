#pragma once
// The client-lock card: a full-window mask and a centred card that asks for the security
// password (unlock mode) or for a new one (set-up mode). The card only edits its own typed texts
// (`LockCardInput`) and reports what the user asked for; the frame update acts on it. Main thread only,
// inside an ImGui frame.

#include <string>
#include <string_view>

#include <imgui.h>

#include "model/ui_state.h"
#include "views/theme.h"

namespace jx {

// Ids of the card's layers and fields (fields are also noted for UI automation by these names).
inline constexpr const char* kLockMaskId = "lock-mask";
inline constexpr const char* kLockCardId = "lock-card";
inline constexpr std::string_view kLockPasswordField = "lock-pwd-input";
inline constexpr std::string_view kLockConfirmField = "lock-confirm-input";
inline constexpr std::string_view kLockUnlockButton = "立即解锁";
inline constexpr std::string_view kLockSetButton = "设置并锁定";
inline constexpr std::string_view kLockNotNowLink = "暂不设置，关闭客户端锁定";
// While this device is being controlled: the way out of the session for the person at it, who
// cannot reach the window's own "断开连接" behind the card.
inline constexpr std::string_view kLockEndSessionLink = "结束远程协助";
inline constexpr float kLockCardWidth = 372;

// The card's typed texts and the notice under them (written by the frame update when it refuses
// a password; any edit clears it).
struct LockCardInput {
  std::string password;
  std::string confirmation;
  std::string notice;
};

// What the card asked for in one frame.
struct LockCardActions {
  bool set = false;
  bool unlock = false;
  bool switch_off = false;
  bool end_session = false;  // the card's "结束远程协助"
  // The password field was asked to take the keyboard focus, which the toolkit grants in a later
  // frame: the caller lets that frame come soon rather than on the next input, whose typed text
  // the toolkit would drop while it hands the focus over.
  bool focus_pending = false;
};

// Icon, title and explanation of the card.
void lock_card_header(const Palette& p, bool setup);
// The fields, the notice row, the button, in set-up the not-now link and, while this device is
// being controlled (`hosting`), the link that ends the session. Any edit clears the notice; Enter
// pressed in this frame acts like the button and leaves the focused field editing.
LockCardActions lock_card_form(const Palette& p, LockCardInput& input, bool setup, bool hosting = false);
// The card's content: a column 372 wide holding the header and the form.
LockCardActions lock_card_window(const Palette& p, LockCardInput& input, bool setup, bool hosting = false);
// The notice line (a row 20 high even when the notice is empty).
void notice_label(std::string_view notice, ImU32 colour);

// The mask over the whole window and the centred card on top of every other window. Keyboard
// focus stays inside the card: a widget outside it that holds the focus loses it.
LockCardActions lock_overlay(const Palette& p, LockCardInput& input, bool setup, bool hosting = false);

}  // namespace jx
