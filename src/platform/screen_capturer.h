#pragma once
// The host's screen capture interface and the implementations that need no display.
//
// Each caller owns its capturer: it is created, used and dropped on one thread. Creation never
// fails; without a usable display `create_screen_capturer` returns a `NullCapturer`.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/picture.h"
#include "base/rect.h"
#include "base/result.h"
#include "base/thread_wake.h"
#include "platform/capture_exclusion.h"

namespace jx {

inline constexpr std::string_view kNullCaptureError = "当前平台暂不支持屏幕采集";
inline constexpr std::string_view kEmptyScreenError = "虚拟屏幕尺寸为 0";

// Width and height of the screen in pixels; 0 × 0 when there is none.
struct ScreenSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // Whether captured pictures contain the mouse pointer.
  virtual bool draws_cursor() const = 0;
  // Asks the capturer to leave the pointer out; true when pictures are now free of it because
  // of this call, false when the capturer cannot change.
  virtual bool disable_cursor_drawing() = 0;
  // One picture of the whole screen (RGBA, alpha 255), or the failure text. The capturer stays
  // usable after a failure.
  virtual Result<CapturedFrame> capture() = 0;
  // Gives back the pixels of a picture the caller no longer reads, so that a later capture may
  // fill that memory instead of fresh memory. Capturers that have no use for it drop them.
  virtual void reuse_pixels(Bytes pixels) { (void)pixels; }
  // Shown a band of rows of a picture as it was (`before`) and as it is now (`after`): rows
  // [top, top + count), the picture's width * 4 bytes each, one after the other. An empty
  // `before` (only when the caller asked for changed rows alone) says that every row shown
  // changed.
  using BandCompare = std::function<void(ByteView before, ByteView after, uint32_t top, uint32_t count)>;
  // Brings `picture`, the capturer's last picture and unchanged since, up to date with the screen
  // where it is, as a capture would give it, without a second picture's memory: each band of rows
  // it rewrites is shown to `compare` before the next; rows it shows nothing of are unchanged.
  // False, with the picture untouched, when it cannot (other pixels, another screen size, no
  // knowledge of what was drawn): the caller captures instead. After a failure the picture's
  // pixels are undefined.
  Result<bool> refresh(CapturedFrame& picture, const BandCompare& compare) {
    return refresh(picture, compare, false);
  }
  // The same; with `changed_rows_only` the caller needs to know only which rows changed, not
  // where in them: the capturer may then convert rows and compare them in one pass, and show a
  // run of rows that all changed without their old pixels (an empty `before`).
  virtual Result<bool> refresh(CapturedFrame& picture, const BandCompare& compare, bool changed_rows_only) {
    (void)picture;
    (void)compare;
    (void)changed_rows_only;
    return false;
  }
  // True only when the capturer knows that a capture now would give exactly the picture its
  // last successful capture gave (nothing was drawn on the screen since, no pointer is drawn
  // into it, the size and the blanked windows are the same); false whenever it cannot tell.
  // Cheap next to a capture, so that a still screen is not copied again and again.
  virtual bool unchanged_since_last_capture() { return false; }
  // Waits at most `timeout_ms` for the system to report drawing on the screen, and returns
  // true as soon as it does (the screen may have changed since the last capture); false once
  // the time passed. A notice on `wake` (when given) also ends the wait, leaving the notice in
  // place; the result then tells only of drawing. A capturer that hears of no drawing waits the
  // whole time or for the notice.
  virtual bool wait_for_drawing(int64_t timeout_ms, const ThreadWake* wake);
  // The screen's current size, read from the system at each call.
  virtual ScreenSize screen_size() = 0;
  // A short name of the implementation, shown to the host's user.
  virtual std::string name() const = 0;
};

// Stands in when no display is usable: every capture fails with `kNullCaptureError`.
class NullCapturer final : public ScreenCapturer {
 public:
  bool draws_cursor() const override { return false; }
  bool disable_cursor_drawing() override { return false; }
  Result<CapturedFrame> capture() override { return Error(kNullCaptureError); }
  ScreenSize screen_size() override { return {}; }
  std::string name() const override { return "none"; }
};

// For tests and tools: a deterministic picture that changes with every capture. Picture n
// (counting from 0) is `test_pattern_pixel(x, y, n)` everywhere, plus, while the pointer is
// drawn, a white 8 × 8 block whose top-left corner is `test_pattern_pointer(n)`.
class TestPatternCapturer final : public ScreenCapturer {
 public:
  TestPatternCapturer(int32_t width, int32_t height) : size_{width, height} {}
  bool draws_cursor() const override { return draw_cursor_; }
  bool disable_cursor_drawing() override {
    draw_cursor_ = false;
    return true;
  }
  Result<CapturedFrame> capture() override;
  ScreenSize screen_size() override { return size_; }
  std::string name() const override { return "test-pattern"; }

  // Later pictures take the new size, as after a display change.
  void resize(int32_t width, int32_t height) { size_ = {width, height}; }
  uint64_t frames_captured() const { return frame_index_; }

 private:
  ScreenSize size_;
  bool draw_cursor_ = true;
  uint64_t frame_index_ = 0;
};

// The RGB of the test pattern's pixel (x, y) in picture n: a diagonal gradient scrolling one
// pixel per picture to the right, with a bright vertical bar moving 4 pixels per picture.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
Rgb test_pattern_pixel(uint32_t x, uint32_t y, uint64_t n, uint32_t width);
struct PixelPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};
PixelPoint test_pattern_pointer(uint64_t n, ScreenSize size);

// Paints each rectangle, cut to the picture, opaque black.
void blank_rectangles(CapturedFrame& frame, std::span<const PixelRect> rects);

// Blends a pointer image (premultiplied ARGB, one 32-bit value per pixel, rows top to bottom)
// into the picture with its top-left corner at (left, top); parts outside the picture are cut.
void composite_premultiplied_argb(CapturedFrame& frame, int32_t left, int32_t top, int32_t width,
                                  int32_t height, std::span<const uint32_t> argb);

// The capturer of this machine's screen, or a `NullCapturer` (after logging why) when none is
// usable. Reads the display named by DISPLAY. While `exclusion` (when given) is on, its windows
// are blanked in every picture.
std::unique_ptr<ScreenCapturer> create_screen_capturer(std::shared_ptr<const CaptureExclusion> exclusion = nullptr);

}  // namespace jx
