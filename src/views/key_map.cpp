/*
 * Translates GLFW keys into virtual-key codes with roles, and turns keyboard reports into the Key
 * and Text events sent out. The forwarder keeps two records: down_ follows the keys held locally,
 * and sent_ lists those reported as pressed and not yet released. Each report updates down_ as it
 * is reached, so decisions about shortcuts and repeated presses reflect the state at that point in
 * the sequence. Every frame's reports need to pass through either forward or release_all,
 * otherwise down_ goes stale.
 */
#include "views/key_map.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "base/text.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace jx {
namespace {

struct NamedKey {
  int key_index;
  KeyMapping mapping;
};

constexpr KeyMapping command(uint16_t vk) { return {vk, KeyRole::kCommand}; }
constexpr KeyMapping character(uint16_t vk) { return {vk, KeyRole::kCharacter}; }
constexpr KeyMapping modifier(uint16_t vk) { return {vk, KeyRole::kModifier}; }

// Keys outside the letter, digit, function-key and keypad-digit runs (handled in map_key).
constexpr NamedKey kNamedKeys[] = {
    {GLFW_KEY_SPACE, character(0x20)},
    {GLFW_KEY_APOSTROPHE, character(0xDE)},
    {GLFW_KEY_COMMA, character(0xBC)},
    {GLFW_KEY_MINUS, character(0xBD)},
    {GLFW_KEY_PERIOD, character(0xBE)},
    {GLFW_KEY_SLASH, character(0xBF)},
    {GLFW_KEY_SEMICOLON, character(0xBA)},
    {GLFW_KEY_EQUAL, character(0xBB)},
    {GLFW_KEY_LEFT_BRACKET, character(0xDB)},
    {GLFW_KEY_BACKSLASH, character(0xDC)},
    {GLFW_KEY_RIGHT_BRACKET, character(0xDD)},
    {GLFW_KEY_GRAVE_ACCENT, character(0xC0)},
    {GLFW_KEY_WORLD_1, character(0xE2)},
    {GLFW_KEY_ESCAPE, command(0x1B)},
    {GLFW_KEY_ENTER, command(0x0D)},
    {GLFW_KEY_TAB, command(0x09)},
    {GLFW_KEY_BACKSPACE, command(0x08)},
    {GLFW_KEY_INSERT, command(0x2D)},
    {GLFW_KEY_DELETE, command(0x2E)},
    {GLFW_KEY_RIGHT, command(0x27)},
    {GLFW_KEY_LEFT, command(0x25)},
    {GLFW_KEY_DOWN, command(0x28)},
    {GLFW_KEY_UP, command(0x26)},
    {GLFW_KEY_PAGE_UP, command(0x21)},
    {GLFW_KEY_PAGE_DOWN, command(0x22)},
    {GLFW_KEY_HOME, command(0x24)},
    {GLFW_KEY_END, command(0x23)},
    {GLFW_KEY_PRINT_SCREEN, command(0x2C)},
    {GLFW_KEY_PAUSE, command(0x13)},
    {GLFW_KEY_KP_DECIMAL, character(0x6E)},
    {GLFW_KEY_KP_DIVIDE, character(0x6F)},
    {GLFW_KEY_KP_MULTIPLY, character(0x6A)},
    {GLFW_KEY_KP_SUBTRACT, character(0x6D)},
    {GLFW_KEY_KP_ADD, character(0x6B)},
    {GLFW_KEY_KP_ENTER, command(0x0D)},
    {GLFW_KEY_LEFT_SHIFT, modifier(0xA0)},
    {GLFW_KEY_LEFT_CONTROL, modifier(0xA2)},
    {GLFW_KEY_LEFT_ALT, modifier(0xA4)},
    {GLFW_KEY_RIGHT_SHIFT, modifier(0xA1)},
    {GLFW_KEY_RIGHT_CONTROL, modifier(0xA3)},
    {GLFW_KEY_RIGHT_ALT, modifier(0xA5)},
    {GLFW_KEY_MENU, command(0x5D)},
};

// Looks the code up again from the key index, so sent_ can hold plain indices and a release
// carries the same code as its press.
InputKind::Key key_event(int key_index, bool down) { return {map_key(key_index).virtual_key, down}; }

}  // namespace

// GLFW letter and digit codes equal the virtual-key codes, so they pass through unchanged.
// Function and keypad keys are shifted by their offset in the run: F5 gives 0x70 + 4 = 0x74.
// Whatever neither a run nor the table covers, including -1, ends as code 0 with kLocal.
KeyMapping map_key(int key_index) {
  if (key_index >= GLFW_KEY_A && key_index <= GLFW_KEY_Z) return character(static_cast<uint16_t>(key_index));
  if (key_index >= GLFW_KEY_0 && key_index <= GLFW_KEY_9) return character(static_cast<uint16_t>(key_index));
  if (key_index >= GLFW_KEY_F1 && key_index <= GLFW_KEY_F24) {
    return command(static_cast<uint16_t>(0x70 + key_index - GLFW_KEY_F1));
  }
  if (key_index >= GLFW_KEY_KP_0 && key_index <= GLFW_KEY_KP_9) {
    return character(static_cast<uint16_t>(0x60 + key_index - GLFW_KEY_KP_0));
  }
  for (const NamedKey& named : kNamedKeys) {
    if (named.key_index == key_index) return named.mapping;
  }
  return {};
}

bool shortcut_modifier_held(std::span<const bool, kKeyIndexCount> keys_down) {
  return keys_down[GLFW_KEY_LEFT_CONTROL] || keys_down[GLFW_KEY_RIGHT_CONTROL] || keys_down[GLFW_KEY_LEFT_ALT];
}

// Relies on GLFW numbering the eight modifier keys consecutively, from left Shift to right Super.
bool is_modifier_key(int key_index) { return key_index >= GLFW_KEY_LEFT_SHIFT && key_index <= GLFW_KEY_RIGHT_SUPER; }

void KeyForwarder::note(const KeyboardEvent& event) {
  if (event.type == KeyboardEvent::Type::kCharacter) return;
  // GLFW reports unknown keys as -1, which must not index down_.
  if (event.key < 0 || event.key >= kKeyIndexCount) return;
  down_[static_cast<size_t>(event.key)] = event.type == KeyboardEvent::Type::kPress;
}

std::vector<InputKind> KeyForwarder::forward(std::span<const KeyboardEvent> events, bool to_remote) {
  std::vector<InputKind> out;
  std::string text;  // printable characters typed since the last key that went out
  // Moves the collected characters out as one Text event. The clear is needed because a moved-from
  // string has unspecified content.
  auto flush_text = [&] {
    if (text.empty()) return;
    InputKind& kind = out.emplace_back();
    kind.value.emplace<InputKind::Text>().text = std::move(text);
    text.clear();
  };
  auto send_key = [&](int key_index, bool is_down) {
    // Text typed before the key has to leave first: "ab" then Enter gives Text "ab", then Key
    // 0x0D.
    flush_text();
    out.emplace_back().value.emplace<InputKind::Key>(key_event(key_index, is_down));
  };
  for (const KeyboardEvent& event : events) {
    switch (event.type) {
      case KeyboardEvent::Type::kCharacter: {
        const char32_t c = event.character;
        // Drops control characters, and the characters of a shortcut, which already travels as a
        // key.
        if (to_remote && c >= 0x20 && c != 0x7F && !shortcut_modifier_held(down_)) append_utf8(text, c);
        break;
      }
      case KeyboardEvent::Type::kRelease: {
        note(event);
        // Only keys in sent_ are released remotely. This does not depend on to_remote, so a key
        // pressed before the focus moved away still gets its release.
        auto it = std::find(sent_.begin(), sent_.end(), event.key);
        if (it == sent_.end()) break;
        sent_.erase(it);
        send_key(event.key, false);
        break;
      }
      case KeyboardEvent::Type::kPress: {
        // Must be read before note marks the key as down. A key first pressed while to_remote was
        // false also counts as down and is not sent until pressed again.
        const bool was_down = event.key >= 0 && event.key < kKeyIndexCount && down_[static_cast<size_t>(event.key)];
        note(event);
        if (!to_remote || was_down) break;
        const KeyRole role = map_key(event.key).role;
        const bool shortcut = role == KeyRole::kCharacter && shortcut_modifier_held(down_);
        if (role != KeyRole::kCommand && !shortcut) break;
        // Ctrl then C: Ctrl alone sends nothing, then C sends Ctrl down and C down, leaving both
        // in sent_. A following V sends only itself while Ctrl stays held. Several new modifiers
        // go out in key index order, not in the order pressed.
        for (int held = 0; held < kKeyIndexCount; ++held) {
          if (!down_[static_cast<size_t>(held)] || map_key(held).role != KeyRole::kModifier) continue;
          if (std::find(sent_.begin(), sent_.end(), held) != sent_.end()) continue;
          send_key(held, true);
          sent_.push_back(held);
        }
        send_key(event.key, true);
        sent_.push_back(event.key);
        break;
      }
    }
  }
  // The buffer is local to this call, so trailing characters would be lost without this.
  flush_text();
  return out;
}

std::vector<InputKind::Key> KeyForwarder::release_all(std::span<const KeyboardEvent> events) {
  for (const KeyboardEvent& event : events) note(event);
  std::vector<InputKind::Key> out;
  // Reverse order lifts C before Ctrl. down_ keeps its state, so a modifier still held is pressed
  // again with the next key that needs it.
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) out.push_back(key_event(*it, false));
  sent_.clear();
  return out;
}

}  // namespace jx
