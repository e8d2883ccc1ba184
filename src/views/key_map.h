#pragma once
// The local keyboard as the host sees it: keys as Windows virtual-key codes, and the per-frame
// comparison that turns key-down changes into Key press and release events.
//
// Key indices are those of `io.KeysDown[]` under Dear ImGui 1.86's GLFW backend: GLFW key codes,
// which name physical keys after the US layout. Characters keep travelling as Text; only keys
// that type nothing (Enter, Backspace, Tab, Escape, arrows, editing and function keys) and
// shortcuts (a character key pressed while Ctrl or the left Alt is held) travel as keys.
// Modifiers go to the host only together with a key they modify, so that Shift while typing and
// AltGr (reported as the right Alt) never reach it on their own. Lock keys and the Super keys stay
// local. Pure: no ImGui state is read.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/messages.h"

namespace jx {

// Entries of `io.KeysDown[]`.
inline constexpr int kKeyIndexCount = 512;

enum class KeyRole : uint8_t {
  kLocal,      // not sent: lock keys, Super, keys without a virtual-key code
  kModifier,   // Shift, Ctrl, Alt (left and right): sent just before a key they modify
  kCommand,    // types nothing: always sent as a key
  kCharacter,  // types a character: sent as a key only as part of a shortcut, else as Text
};

struct KeyMapping {
  uint16_t virtual_key = 0;  // 0 for kLocal
  KeyRole role = KeyRole::kLocal;
  bool operator==(const KeyMapping&) const = default;
};

// The virtual-key code and role of the key at `key_index` (a GLFW key code); kLocal for indices
// outside 0..511 and for keys that are not sent.
KeyMapping map_key(int key_index);

// Whether the keys held make a character key a shortcut: either Ctrl or the left Alt. The right
// Alt alone does not: on many layouts it is AltGr, which types characters.
bool shortcut_modifier_held(std::span<const bool, kKeyIndexCount> keys_down);

// Remembers the key-down state of the last frame and which keys the host holds from us.
class KeyForwarder {
 public:
  struct FrameKeys {
    std::vector<InputKind::Key> releases;  // keys let go this frame: send before this frame's text
    std::vector<InputKind::Key> presses;   // new presses with their modifiers: send after the text
    // A character key went out as part of a shortcut: this frame's typed text is not sent.
    bool shortcut = false;
  };

  // Compares `keys_down` with the last frame's. A sent key that went up is released (modifiers
  // included). A key that went down is pressed when `accept_presses` (the keyboard is meant for
  // the remote picture) and it is a command key, or a character key while a shortcut modifier is
  // held; before it, every held modifier the host does not hold yet is pressed.
  FrameKeys update(std::span<const bool, kKeyIndexCount> keys_down, bool accept_presses);

  // Releases every key the host holds from us, the last pressed first, and takes `keys_down` as
  // seen, so that keys still held are not taken for new presses later. For frames in which input
  // is not forwarded.
  std::vector<InputKind::Key> release_all(std::span<const bool, kKeyIndexCount> keys_down);

 private:
  std::array<bool, kKeyIndexCount> previous_{};
  std::vector<int> sent_;  // key indices the host holds from us, in press order
};

}  // namespace jx
