#pragma once
// The local keyboard as the host sees it: keys as Windows virtual-key codes, and the forwarder
// that turns the window system's key and character reports, in order, into Key and Text events.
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

// Whether `key_index` is Shift, Ctrl, Alt or Super (either side).
bool is_modifier_key(int key_index);

// One keyboard report of the window system, in the order it came: a key going down or up (a
// GLFW key code) or a typed character. Key repeats are not reported.
struct KeyboardEvent {
  enum class Type : uint8_t { kPress, kRelease, kCharacter };
  Type type = Type::kPress;
  int key = -1;            // kPress, kRelease
  char32_t character = 0;  // kCharacter
  bool operator==(const KeyboardEvent&) const = default;

  static KeyboardEvent press(int key_index) { return {Type::kPress, key_index, 0}; }
  static KeyboardEvent release(int key_index) { return {Type::kRelease, key_index, 0}; }
  static KeyboardEvent typed(char32_t c) { return {Type::kCharacter, -1, c}; }
};

// Turns the window system's keyboard reports, in their order, into what the host gets, in the
// same order, and remembers which keys are down here and which the host holds from us.
class KeyForwarder {
 public:
  // Goes through `events` in order. A key going up that the host holds is released (modifiers
  // included). When `to_remote` (the keyboard is meant for the remote picture): a key going down
  // is pressed when it is a command key, or a character key while a shortcut modifier is held,
  // after every held modifier the host does not hold yet; printable characters go as Text (runs
  // of them as one Text), except while a shortcut modifier is held. Without `to_remote` only
  // releases go out.
  std::vector<InputKind> forward(std::span<const KeyboardEvent> events, bool to_remote);

  // Takes `events` as seen (so that keys still held are not taken for new presses later), then
  // releases every key the host holds from us, the last pressed first. For frames in which input
  // is not forwarded.
  std::vector<InputKind::Key> release_all(std::span<const KeyboardEvent> events);

 private:
  void note(const KeyboardEvent& event);
  std::array<bool, kKeyIndexCount> down_{};
  std::vector<int> sent_;  // key indices the host holds from us, in press order
};

}  // namespace jx
