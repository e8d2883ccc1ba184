/*
 * Applies one input action to an injector after bounding its values, and supplies the text cleanup
 * and the recording injector. Keys and text go straight to the injector, while a mouse action
 * moves the pointer before any button or wheel call. Successful presses enter the caller's held
 * list, which release_held_buttons later empties, so both functions must be given the same list.
 */
#include "platform/input_injector.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/text.h"

namespace jx {
namespace {

// Turns a picture coordinate into a screen one. With origin -1920 and extent 1920, a value of 5000
// is cut to 1919 and gives -1. An extent of 0 gives the origin. The sum is done in 64 bits so that
// it cannot overflow.
int32_t clamp_axis(int32_t value, int32_t origin, int32_t extent) {
  if (value < 0) return origin;
  const int64_t v = static_cast<int64_t>(origin) + std::min<int64_t>(value, std::max<int64_t>(extent - 1, 0));
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The first `limit` characters of valid UTF-8.
std::string_view first_characters(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t count = 0; count < limit && pos < text.size(); ++count) next_code_point(text, pos);
  return text.substr(0, pos);
}

const char* button_name(PointerButton b) {
  switch (b) {
    case PointerButton::kLeft: return "left";
    case PointerButton::kRight: return "right";
    case PointerButton::kMiddle: return "middle";
  }
  return "?";
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto bad = validate_utf8(bytes);
    if (!bad) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, bad->valid_up_to));
    append_utf8(out, U'\uFFFD');
    // Without an error length the bad sequence runs to the end, so one U+FFFD replaces all that is
    // left. With 1 valid byte and an error length of 1, the loop resumes at byte 2.
    const size_t skip = bad->error_len.value_or(bytes.size() - bad->valid_up_to);
    bytes.remove_prefix(bad->valid_up_to + skip);
  }
  return out;
}

Status inject_input(InputInjector& injector, HeldButtons& held, const InputAction& action) {
  if (const auto* key = std::get_if<KeyInput>(&action)) {
    return injector.press_key(static_cast<uint16_t>(key->code & 0xFFFF), key->down);
  }
  if (const auto* text = std::get_if<TextInput>(&action)) {
    // Cleaned before cutting, because first_characters steps through valid UTF-8 only. It returns
    // a view into this string, which must therefore outlive the call below.
    const std::string valid = sanitize_utf8(text->text);
    return injector.type_text(first_characters(valid, kMaxTextCharacters));
  }
  const auto& mouse = std::get<MouseInput>(action);
  const ScreenBounds b = injector.screen_bounds();
  JX_TRY(injector.move_pointer(clamp_axis(mouse.x, b.x, b.width), clamp_axis(mouse.y, b.y, b.height)));
  switch (mouse.action) {
    case MouseInput::Action::kMove:
      return Ok{};
    case MouseInput::Action::kDown:
    case MouseInput::Action::kUp: {
      const bool down = mouse.action == MouseInput::Action::kDown;
      JX_TRY(injector.press_button(mouse.button, down));
      // Erasing first keeps a repeated press to one entry, moved to the end, and makes a release
      // without a press harmless to the list. A failed call returns before this, so a button whose
      // release failed stays listed.
      std::erase(held, mouse.button);
      if (down) held.push_back(mouse.button);
      return Ok{};
    }
    case MouseInput::Action::kWheel:
      return injector.turn_wheel(std::clamp(mouse.wheel_notches, -kMaxWheelNotches, kMaxWheelNotches));
  }
  return Ok{};
}

void release_held_buttons(InputInjector& injector, HeldButtons& held) {
  // Results are dropped so that one failed release does not keep the remaining buttons from being
  // tried.
  for (PointerButton b : held) (void)injector.press_button(b, false);
  held.clear();
}

Status RecordingInjector::move_pointer(int32_t screen_x, int32_t screen_y) {
  // Checked before recording, so a failed move leaves no line in calls.
  if (fail_moves) return Error("移动失败");
  calls.push_back("move " + std::to_string(screen_x) + " " + std::to_string(screen_y));
  return Ok{};
}

Status RecordingInjector::press_button(PointerButton button, bool down) {
  calls.push_back(std::string("button ") + button_name(button) + (down ? " down" : " up"));
  return Ok{};
}

Status RecordingInjector::turn_wheel(int32_t notches) {
  calls.push_back("wheel " + std::to_string(notches));
  return Ok{};
}

Status RecordingInjector::press_key(uint16_t virtual_key, bool down) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key 0x%04X %s", virtual_key, down ? "down" : "up");
  calls.emplace_back(buf);
  return Ok{};
}

Status RecordingInjector::type_text(std::string_view text) {
  calls.push_back("text " + std::string(text));
  return Ok{};
}

}  // namespace jx
