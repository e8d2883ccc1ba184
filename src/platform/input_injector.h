#pragma once
// Turning a peer's input into local input.
//
// The session engine translates each received input event into an `InputAction` and calls
// `inject_input` on its injection thread, which owns the `HeldButtons` list. An `InputInjector`
// is created, used and dropped on that one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/rect.h"
#include "base/result.h"

namespace jx {

inline constexpr std::string_view kNullInjectError = "当前平台暂不支持输入注入";

// The buttons the wire can name, with the wire's numbering.
enum class PointerButton : uint8_t { kLeft = 0, kRight = 1, kMiddle = 2 };

// A pointer event at (x, y) in the captured picture's pixels. Every action first puts the
// pointer there; buttons and the wheel then act at that position.
struct MouseInput {
  enum class Action : uint8_t { kMove, kDown, kUp, kWheel };
  int32_t x = 0;
  int32_t y = 0;
  Action action = Action::kMove;
  PointerButton button = PointerButton::kLeft;  // for kDown and kUp
  int32_t wheel_notches = 0;                    // for kWheel: positive turns away from the user
};

// A key by its Windows virtual-key code; only the low 16 bits are used.
struct KeyInput {
  uint32_t code = 0;
  bool down = false;
};

// Text to type character by character (UTF-8).
struct TextInput {
  std::string text;
};

using InputAction = std::variant<MouseInput, KeyInput, TextInput>;

// The buttons pressed and not yet released, each at most once, in the order pressed.
using HeldButtons = std::vector<PointerButton>;

// The input a peer may send in one event is bounded before it becomes local events.
inline constexpr int32_t kMaxWheelNotches = 100;
inline constexpr size_t kMaxTextCharacters = 4096;

// The screen the pointer moves on: all monitors together, in system pixels.
using ScreenBounds = PixelRect;

// One platform's input facility. Callers pass values already bounded (see `inject_input`).
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Read from the system at each call.
  virtual ScreenBounds screen_bounds() = 0;
  // Puts the pointer at a position inside the screen bounds.
  virtual Status move_pointer(int32_t screen_x, int32_t screen_y) = 0;
  virtual Status press_button(PointerButton button, bool down) = 0;
  // |notches| ≤ kMaxWheelNotches.
  virtual Status turn_wheel(int32_t notches) = 0;
  virtual Status press_key(uint16_t virtual_key, bool down) = 0;
  // Types valid UTF-8 of at most kMaxTextCharacters characters; stops at the first failure,
  // leaving what was typed.
  virtual Status type_text(std::string_view text) = 0;
};

// Carries out one action: the pointer position is clamped into the screen; for buttons the
// held list is updated after a successful press or release; the wheel's notch count is
// clamped to ±kMaxWheelNotches; the text is made valid UTF-8 (U+FFFD for bad bytes) and cut to
// kMaxTextCharacters characters. A failed pointer move stops the action.
Status inject_input(InputInjector& injector, HeldButtons& held, const InputAction& action);

// Releases every held button, ignoring failures, and empties the list. Called when the
// injection thread ends so that a dropped session leaves no button down.
void release_held_buttons(InputInjector& injector, HeldButtons& held);

// Stands in when no display is usable: every call fails with kNullInjectError.
class NullInjector final : public InputInjector {
 public:
  ScreenBounds screen_bounds() override { return {}; }
  Status move_pointer(int32_t, int32_t) override { return Error(kNullInjectError); }
  Status press_button(PointerButton, bool) override { return Error(kNullInjectError); }
  Status turn_wheel(int32_t) override { return Error(kNullInjectError); }
  Status press_key(uint16_t, bool) override { return Error(kNullInjectError); }
  Status type_text(std::string_view) override { return Error(kNullInjectError); }
};

// For tests and tools: records every call as one line of text ("move 10 20", "button left
// down", "wheel -2", "key 0x0041 up", "text 远程") on a screen of the given bounds. Setting
// `fail_moves` makes pointer moves fail.
class RecordingInjector final : public InputInjector {
 public:
  explicit RecordingInjector(ScreenBounds bounds = {0, 0, 1920, 1080}) : bounds_(bounds) {}
  ScreenBounds screen_bounds() override { return bounds_; }
  Status move_pointer(int32_t screen_x, int32_t screen_y) override;
  Status press_button(PointerButton button, bool down) override;
  Status turn_wheel(int32_t notches) override;
  Status press_key(uint16_t virtual_key, bool down) override;
  Status type_text(std::string_view text) override;

  std::vector<std::string> calls;
  bool fail_moves = false;

 private:
  ScreenBounds bounds_;
};

// The injector of this machine, or a NullInjector (after logging why) when none is usable.
std::unique_ptr<InputInjector> create_input_injector();

// Valid UTF-8 for any bytes: each maximal bad sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace jx
