#pragma once
// The one rectangle type of the program: a left/top corner (inclusive) and a size, in pixels.

#include <cstdint>

namespace jx {

// `T` is the coordinate type: int32_t where a rectangle may lie partly off the picture or the
// screen (windows, screen bounds), uint32_t where it lies inside a picture by construction or
// carries the wire's unsigned numbers (changed tiles, capture areas). Plain value; any thread.
template <typename T>
struct Rect {
  T x = 0;
  T y = 0;
  T width = 0;
  T height = 0;

  bool operator==(const Rect&) const = default;
  // True when the rectangle covers no pixel (a negative size covers none either).
  bool empty() const { return width <= 0 || height <= 0; }
  // The first column and row past the rectangle, without overflow.
  int64_t right() const { return static_cast<int64_t>(x) + static_cast<int64_t>(width); }
  int64_t bottom() const { return static_cast<int64_t>(y) + static_cast<int64_t>(height); }
};

// Screen and window positions: may be negative or reach past the picture.
using PixelRect = Rect<int32_t>;
// A part of a picture: never negative.
using PictureRect = Rect<uint32_t>;

}  // namespace jx
