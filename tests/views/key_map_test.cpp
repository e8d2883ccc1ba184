// Keys as the host receives them: the key table and the per-frame press and release logic.
#include "views/key_map.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "platform/linux/keymap_x11.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace jx::key_map_test {
namespace {

TEST(KeyMap, KeysTheirCodesAndHowTheyTravel) {
  struct Case {
    int key;
    uint16_t virtual_key;
    KeyRole role;
  };
  const Case cases[] = {
      {GLFW_KEY_ENTER, 0x0D, KeyRole::kCommand},
      {GLFW_KEY_KP_ENTER, 0x0D, KeyRole::kCommand},
      {GLFW_KEY_BACKSPACE, 0x08, KeyRole::kCommand},
      {GLFW_KEY_TAB, 0x09, KeyRole::kCommand},
      {GLFW_KEY_ESCAPE, 0x1B, KeyRole::kCommand},
      {GLFW_KEY_LEFT, 0x25, KeyRole::kCommand},
      {GLFW_KEY_UP, 0x26, KeyRole::kCommand},
      {GLFW_KEY_RIGHT, 0x27, KeyRole::kCommand},
      {GLFW_KEY_DOWN, 0x28, KeyRole::kCommand},
      {GLFW_KEY_INSERT, 0x2D, KeyRole::kCommand},
      {GLFW_KEY_DELETE, 0x2E, KeyRole::kCommand},
      {GLFW_KEY_HOME, 0x24, KeyRole::kCommand},
      {GLFW_KEY_END, 0x23, KeyRole::kCommand},
      {GLFW_KEY_PAGE_UP, 0x21, KeyRole::kCommand},
      {GLFW_KEY_PAGE_DOWN, 0x22, KeyRole::kCommand},
      {GLFW_KEY_F1, 0x70, KeyRole::kCommand},
      {GLFW_KEY_F12, 0x7B, KeyRole::kCommand},
      {GLFW_KEY_F24, 0x87, KeyRole::kCommand},
      {GLFW_KEY_PRINT_SCREEN, 0x2C, KeyRole::kCommand},
      {GLFW_KEY_MENU, 0x5D, KeyRole::kCommand},
      {GLFW_KEY_A, 0x41, KeyRole::kCharacter},
      {GLFW_KEY_Z, 0x5A, KeyRole::kCharacter},
      {GLFW_KEY_0, 0x30, KeyRole::kCharacter},
      {GLFW_KEY_9, 0x39, KeyRole::kCharacter},
      {GLFW_KEY_SPACE, 0x20, KeyRole::kCharacter},
      {GLFW_KEY_MINUS, 0xBD, KeyRole::kCharacter},
      {GLFW_KEY_GRAVE_ACCENT, 0xC0, KeyRole::kCharacter},
      {GLFW_KEY_KP_5, 0x65, KeyRole::kCharacter},
      {GLFW_KEY_KP_ADD, 0x6B, KeyRole::kCharacter},
      {GLFW_KEY_LEFT_SHIFT, 0xA0, KeyRole::kModifier},
      {GLFW_KEY_RIGHT_SHIFT, 0xA1, KeyRole::kModifier},
      {GLFW_KEY_LEFT_CONTROL, 0xA2, KeyRole::kModifier},
      {GLFW_KEY_RIGHT_CONTROL, 0xA3, KeyRole::kModifier},
      {GLFW_KEY_LEFT_ALT, 0xA4, KeyRole::kModifier},
      {GLFW_KEY_RIGHT_ALT, 0xA5, KeyRole::kModifier},
      {GLFW_KEY_CAPS_LOCK, 0, KeyRole::kLocal},
      {GLFW_KEY_NUM_LOCK, 0, KeyRole::kLocal},
      {GLFW_KEY_SCROLL_LOCK, 0, KeyRole::kLocal},
      {GLFW_KEY_LEFT_SUPER, 0, KeyRole::kLocal},
      {GLFW_KEY_F25, 0, KeyRole::kLocal},
      {GLFW_KEY_UNKNOWN, 0, KeyRole::kLocal},
      {kKeyIndexCount, 0, KeyRole::kLocal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_key(c.key), (KeyMapping{c.virtual_key, c.role})) << "key " << c.key;
  }
}

// Every key the viewer sends has a counterpart on an X host, so nothing it sends is dropped there.
TEST(KeyMap, EverySentKeyIsKnownToTheHostInjector) {
  for (int key = 0; key < kKeyIndexCount; ++key) {
    const KeyMapping mapping = map_key(key);
    if (mapping.role == KeyRole::kLocal) continue;
    EXPECT_NE(x11::virtual_key_to_keysym(mapping.virtual_key), 0u) << "key " << key;
  }
}

// Owned: a `std::initializer_list` member would point at an array that dies with the braces.
using Keys = std::vector<int>;
InputKind::Key down(uint16_t vk) { return {vk, true}; }
InputKind::Key up(uint16_t vk) { return {vk, false}; }

// One frame: the keys held, whether presses are taken, and what goes out in which order.
struct Frame {
  Keys held;
  bool accept = true;
  std::vector<InputKind::Key> sent;
  bool shortcut = false;
  bool release_all = false;  // a frame in which input is not forwarded
};

TEST(KeyForwarder, PressesReleasesAndShortcutsFrameByFrame) {
  constexpr int kCtrl = GLFW_KEY_LEFT_CONTROL, kShift = GLFW_KEY_LEFT_SHIFT, kAltGr = GLFW_KEY_RIGHT_ALT;
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"Enter", {{{GLFW_KEY_ENTER}, true, {down(0x0D)}}, {{GLFW_KEY_ENTER}, true, {}}, {{}, true, {up(0x0D)}}}},
      {"Ctrl+A: the modifier only with the letter; the letter is not text",
       {{{kCtrl}, true, {}},
        {{kCtrl, GLFW_KEY_A}, true, {down(0xA2), down(0x41)}, true},
        {{kCtrl}, true, {up(0x41)}},
        {{}, true, {up(0xA2)}}}},
      {"a shortcut let go at once is released last key first",
       {{{kCtrl, GLFW_KEY_A}, true, {down(0xA2), down(0x41)}, true}, {{}, true, {up(0x41), up(0xA2)}}}},
      {"Shift while typing stays local", {{{kShift}, true, {}}, {{kShift, GLFW_KEY_A}, true, {}}, {{}, true, {}}}},
      {"Shift+Tab",
       {{{kShift, GLFW_KEY_TAB}, true, {down(0xA0), down(0x09)}},
        {{kShift}, true, {up(0x09)}},
        {{}, true, {up(0xA0)}}}},
      {"AltGr types characters, but modifies command keys",
       {{{kAltGr, GLFW_KEY_Q}, true, {}},
        {{kAltGr, GLFW_KEY_Q, GLFW_KEY_LEFT}, true, {down(0xA5), down(0x25)}},
        {{}, true, {up(0x25), up(0xA5)}}}},
      {"lock and Super keys stay local", {{{GLFW_KEY_CAPS_LOCK, GLFW_KEY_LEFT_SUPER}, true, {}}, {{}, true, {}}}},
      {"a press while presses are not taken is never sent, nor its release",
       {{{GLFW_KEY_BACKSPACE}, false, {}}, {{GLFW_KEY_BACKSPACE}, true, {}}, {{}, true, {}}}},
      {"forwarding stops: held keys are released once and a key still held is no new press",
       {{{kCtrl, GLFW_KEY_DELETE}, true, {down(0xA2), down(0x2E)}},
        {{kCtrl, GLFW_KEY_DELETE}, true, {up(0x2E), up(0xA2)}, false, true},
        {{kCtrl, GLFW_KEY_DELETE}, true, {}},
        {{}, true, {}}}},
  };
  for (const Case& c : cases) {
    KeyForwarder forwarder;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      std::array<bool, kKeyIndexCount> keys{};
      for (int key : f.held) keys[key] = true;
      std::vector<InputKind::Key> sent;
      bool shortcut = false;
      if (f.release_all) {
        sent = forwarder.release_all(keys);
      } else {
        KeyForwarder::FrameKeys out = forwarder.update(keys, f.accept);
        sent = out.releases;
        sent.insert(sent.end(), out.presses.begin(), out.presses.end());
        shortcut = out.shortcut;
      }
      EXPECT_EQ(sent, f.sent) << c.name << ", frame " << i;
      EXPECT_EQ(shortcut, f.shortcut) << c.name << ", frame " << i;
    }
  }
}

}  // namespace
}  // namespace jx::key_map_test
