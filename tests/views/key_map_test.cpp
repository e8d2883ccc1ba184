// Keys as the host receives them: the key table and the per-frame press and release logic.
#include "views/key_map.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/linux/keymap_x11.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace jx::key_map_test {
namespace {

TEST(KeyMap, KeysTheirCodesAndHowTheyTravel) {
  struct Case {
    int key;
    // Zero for the keys that stay local, which have no code to send.
    uint16_t virtual_key;
    // Command keys travel as a press and a release. Character keys travel as the text they type,
    // unless a shortcut such as Ctrl+A needs the key itself. Modifiers wait for a key that needs
    // them, and local keys are not sent.
    KeyRole role;
  };
  // The rows take the ends of each run, so a shifted range shows: F1 is 0x70, F12 is 0x70 + 11 =
  // 0x7B and F24 is 0x70 + 23 = 0x87, while F25 has no code left. Both Enter keys share 0x0D. The
  // last two rows lie just outside the table on either side, as GLFW_KEY_UNKNOWN is -1, and must
  // come back as local instead of being read out of range.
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
    // Local keys carry code 0 and never reach the host, so they need no counterpart there.
    if (mapping.role == KeyRole::kLocal) continue;
    // 0 is X's "no symbol", which would leave the host with nothing to inject.
    EXPECT_NE(x11::virtual_key_to_keysym(mapping.virtual_key), 0u) << "key " << key;
  }
}

using Event = KeyboardEvent;
Event press(int key) { return Event::press(key); }
Event release(int key) { return Event::release(key); }
Event typed(char32_t c) { return Event::typed(c); }
// Wraps a bare key report in the variant that forward() returns, so that keys and text can stand
// in one expected list.
InputKind key_kind(InputKind::Key key) {
  InputKind kind;
  kind.value.emplace<InputKind::Key>(key);
  return kind;
}
InputKind down(uint16_t vk) { return key_kind({vk, true}); }
InputKind up(uint16_t vk) { return key_kind({vk, false}); }
InputKind text(const char* t) {
  InputKind kind;
  kind.value.emplace<InputKind::Text>().text = t;
  return kind;
}

// One frame: the reports it got in order, whether it forwards to the host (or releases all
// because input is not forwarded), and what goes out in which order.
struct Frame {
  std::vector<Event> events;
  std::vector<InputKind> sent;
  // The defaults describe a normal forwarding frame, so most rows below name only events and
  // results.
  bool to_remote = true;
  // Takes precedence over to_remote: with this set, the test calls release_all and not forward.
  bool release_all = false;
};

TEST(KeyForwarder, PressesReleasesShortcutsAndTextInTheirOrder) {
  constexpr int kCtrl = GLFW_KEY_LEFT_CONTROL, kShift = GLFW_KEY_LEFT_SHIFT, kAltGr = GLFW_KEY_RIGHT_ALT;
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  // In the Ctrl+A case, Ctrl alone sends nothing, since it may turn out to be unused. The press of
  // A then sends 0xA2 and 0x41 down and drops the typed 'a', and each release goes out in its own
  // frame. In the case with taps, "b" and "c" merge into one text because nothing sent lies
  // between them, while Enter keeps "a" apart. In the last case the keys come up in reverse order,
  // 0x2E before 0xA2, and the real releases two frames later send nothing, as the host has already
  // been told.
  const Case cases[] = {
      {"Enter held over two frames", {{{press(GLFW_KEY_ENTER)}, {down(0x0D)}}, {{release(GLFW_KEY_ENTER)}, {up(0x0D)}}}},
      {"taps within one frame keep their order with the text around them",
       {{{press(GLFW_KEY_A), typed('a'), release(GLFW_KEY_A), press(GLFW_KEY_ENTER), release(GLFW_KEY_ENTER),
          press(GLFW_KEY_B), typed('b'), release(GLFW_KEY_B), press(GLFW_KEY_C), typed('c'), release(GLFW_KEY_C),
          press(GLFW_KEY_BACKSPACE), release(GLFW_KEY_BACKSPACE)},
         {text("a"), down(0x0D), up(0x0D), text("bc"), down(0x08), up(0x08)}}}},
      {"Ctrl+A: the modifier only with the letter; the letter is not text",
       {{{press(kCtrl)}, {}},
        {{press(GLFW_KEY_A), typed('a')}, {down(0xA2), down(0x41)}},
        {{release(GLFW_KEY_A)}, {up(0x41)}},
        {{release(kCtrl)}, {up(0xA2)}}}},
      {"a shortcut let go in the frame it was pressed",
       {{{press(kCtrl), press(GLFW_KEY_A), release(GLFW_KEY_A), release(kCtrl), press(GLFW_KEY_X), typed('x')},
         {down(0xA2), down(0x41), up(0x41), up(0xA2), text("x")}}}},
      {"Shift while typing stays local",
       {{{press(kShift), press(GLFW_KEY_A), typed('A'), release(GLFW_KEY_A), release(kShift)}, {text("A")}}}},
      {"Shift+Tab", {{{press(kShift), press(GLFW_KEY_TAB)}, {down(0xA0), down(0x09)}}, {{release(GLFW_KEY_TAB), release(kShift)}, {up(0x09), up(0xA0)}}}},
      {"AltGr types characters, but modifies command keys",
       {{{press(kAltGr), press(GLFW_KEY_Q), typed('@'), release(GLFW_KEY_Q)}, {text("@")}},
        {{press(GLFW_KEY_LEFT)}, {down(0xA5), down(0x25)}},
        {{release(GLFW_KEY_LEFT), release(kAltGr)}, {up(0x25), up(0xA5)}}}},
      {"lock and Super keys stay local",
       {{{press(GLFW_KEY_CAPS_LOCK), press(GLFW_KEY_LEFT_SUPER), release(GLFW_KEY_LEFT_SUPER), release(GLFW_KEY_CAPS_LOCK)}, {}}}},
      {"control characters are not text", {{{typed(0x7F), typed(0x1B), typed(U'中')}, {text("中")}}}},
      {"a press while the keyboard is not for the host is never sent, nor its release",
       {{{press(GLFW_KEY_BACKSPACE), typed('z')}, {}, false}, {{release(GLFW_KEY_BACKSPACE)}, {}}}},
      {"forwarding stops: held keys are released once and a key still held is no new press",
       {{{press(kCtrl), press(GLFW_KEY_DELETE)}, {down(0xA2), down(0x2E)}},
        {{}, {up(0x2E), up(0xA2)}, true, true},
        {{}, {}},
        {{release(GLFW_KEY_DELETE), release(kCtrl)}, {}}}},
  };
  for (const Case& c : cases) {
    // One forwarder serves all frames of a case, because held keys and waiting modifiers carry
    // over from frame to frame. A new one for each case keeps them from leaking into the next.
    KeyForwarder forwarder;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      std::vector<InputKind> sent;
      if (f.release_all) {
        // release_all hands back bare keys, since letting go never produces text, so they are
        // wrapped before the comparison.
        for (const InputKind::Key& key : forwarder.release_all(f.events)) sent.push_back(key_kind(key));
      } else {
        sent = forwarder.forward(f.events, f.to_remote);
      }
      // Compares contents and order, so an empty expected list means that nothing at all may go
      // out in that frame.
      EXPECT_EQ(sent, f.sent) << c.name << ", frame " << i;
    }
  }
}

}  // namespace
}  // namespace jx::key_map_test
