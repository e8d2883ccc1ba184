#pragma once
// Change detection between two pictures of the same size, in 16 x 16 tiles. Pure functions,
// any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace jx {

// A rectangle in pixels of the picture.
struct ChangedRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ChangedRect&) const = default;
};

// Compares two RGBA pictures of width x height (alpha ignored). None when nothing changed;
// otherwise at most four rectangles, or the whole picture as one rectangle when the change is
// large or scattered. Both byte views must hold width * height * 4 bytes.
std::optional<std::vector<ChangedRect>> diff_tiles_16(ByteView previous, ByteView current, uint32_t width,
                                                      uint32_t height);

}  // namespace jx
