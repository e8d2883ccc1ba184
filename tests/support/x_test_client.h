#pragma once
// A small X client of the test's own: one override-redirect window over the whole screen
// that holds the input focus and records the input events it receives as text lines.

#include <string>
#include <vector>

#include "platform/linux/x11_display.h"

namespace jx::testing {

// Makes an 8 × 8 pointer the root window's: white, with its two left columns transparent
// (0xFC masks), hot spot (2, 3) unless given.
Cursor define_square_cursor(Display* display, unsigned mask_byte = 0xFC, int hot_x = 2, int hot_y = 3);

class RecordingWindow {
 public:
  // Opens its own connection to `display` and maps the window; check `ok()`.
  explicit RecordingWindow(const std::string& display);
  ~RecordingWindow();
  bool ok() const { return window_ != 0; }
  Display* display() const { return display_.get(); }
  Window window() const { return window_; }

  // Waits up to `timeout_ms` until `count` events have been recorded (or longer lines stop
  // coming) and returns them: "motion X Y", "press B", "release B", "key C" (C the typed
  // character as UTF-8, or "keysym 0xNNNN" when it is no character), "keyup C".
  std::vector<std::string> collect(size_t count, int timeout_ms = 3000);

 private:
  x11::DisplayPtr display_;
  Window window_ = 0;
  std::vector<std::string> events_;
};

}  // namespace jx::testing
