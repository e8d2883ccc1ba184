#pragma once
// Reading the local mouse pointer: where it is, which buttons are held, and its picture.
//
// A source is created, used and dropped on one thread (the host's cursor thread). `state` is
// cheap enough to call every few milliseconds; `image` fetches pixels and is called only when
// the serial changed or a refresh is due. `wait_for_change` lets a still pointer cost nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/thread_wake.h"

namespace jx {

// Bits of `CursorState::buttons`.
inline constexpr uint8_t kCursorButtonLeft = 1;
inline constexpr uint8_t kCursorButtonMiddle = 2;
inline constexpr uint8_t kCursorButtonRight = 4;

struct CursorState {
  bool present = false;  // false: the pointer could not be read; the rest is zero
  int32_t x = 0;         // hot spot in screen pixels from the screen's top-left corner
  int32_t y = 0;
  uint8_t buttons = 0;  // kCursorButton* bits of the buttons held now
  uint64_t serial = 0;  // changes whenever the pointer's shape changes
};

// A pointer picture: RGBA with straight (not premultiplied) alpha, rows top to bottom, and
// colour 0 wherever alpha is 0.
struct CursorImage {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  std::vector<uint8_t> rgba;
  uint64_t serial = 0;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  virtual CursorState state() = 0;
  // The current picture, or nothing when the pointer is not showing (no picture, or one of
  // no size).
  virtual std::optional<CursorImage> image() = 0;
  // Waits at most `timeout_ms` for the system to report that the pointer moved, a button went
  // down or up, or the shape changed since the last `state`, or for a notice on `wake` (left in
  // place); true as soon as the system reports one. A source that hears of no such reports
  // returns true at once: its caller reads the state at its own pace.
  virtual bool wait_for_change(int64_t timeout_ms, const ThreadWake* wake) {
    (void)timeout_ms;
    (void)wake;
    return true;
  }
};

// Stands in when no display is usable: no pointer.
class NullCursorSource final : public CursorSource {
 public:
  CursorState state() override { return {}; }
  std::optional<CursorImage> image() override { return std::nullopt; }
};

// Straight-alpha RGBA from premultiplied ARGB (one 32-bit value per pixel): each colour is
// scaled back by 255 / alpha with rounding and capped at 255; pixels of alpha 0 become 0, 0, 0,
// 0, since a pixel of alpha 0 with a colour means an inverting pixel to the viewer.
std::vector<uint8_t> straight_rgba_from_premultiplied(std::span<const uint32_t> argb);

// The pointer of this machine, or a NullCursorSource (after logging why) when none is usable.
std::unique_ptr<CursorSource> create_cursor_source();

}  // namespace jx
