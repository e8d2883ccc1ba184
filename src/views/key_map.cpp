#include "views/key_map.h"

#include <algorithm>
#include <cstddef>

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

InputKind::Key key_event(int key_index, bool down) { return {map_key(key_index).virtual_key, down}; }

}  // namespace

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

KeyForwarder::FrameKeys KeyForwarder::update(std::span<const bool, kKeyIndexCount> keys_down, bool accept_presses) {
  FrameKeys out;
  // Released the last pressed first, as a hand lets go of a shortcut.
  for (size_t i = sent_.size(); i-- > 0;) {
    if (keys_down[sent_[i]]) continue;
    out.releases.push_back(key_event(sent_[i], false));
    sent_.erase(sent_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const bool shortcut_held = shortcut_modifier_held(keys_down);
  for (int key = 0; key < kKeyIndexCount && accept_presses; ++key) {
    if (!keys_down[key] || previous_[key]) continue;
    const KeyRole role = map_key(key).role;
    const bool shortcut = role == KeyRole::kCharacter && shortcut_held;
    if (role != KeyRole::kCommand && !shortcut) continue;
    for (int held = 0; held < kKeyIndexCount; ++held) {
      if (!keys_down[held] || map_key(held).role != KeyRole::kModifier) continue;
      if (std::find(sent_.begin(), sent_.end(), held) != sent_.end()) continue;
      out.presses.push_back(key_event(held, true));
      sent_.push_back(held);
    }
    out.presses.push_back(key_event(key, true));
    sent_.push_back(key);
    out.shortcut = out.shortcut || shortcut;
  }
  std::copy(keys_down.begin(), keys_down.end(), previous_.begin());
  return out;
}

std::vector<InputKind::Key> KeyForwarder::release_all(std::span<const bool, kKeyIndexCount> keys_down) {
  std::vector<InputKind::Key> out;
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) out.push_back(key_event(*it, false));
  sent_.clear();
  std::copy(keys_down.begin(), keys_down.end(), previous_.begin());
  return out;
}

}  // namespace jx
