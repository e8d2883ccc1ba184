#pragma once
// Change detection between two pictures of the same size, in 16 x 16 tiles. Pure functions,
// any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/rect.h"

namespace jx {

// Compares two RGBA pictures of width x height (alpha ignored). None when nothing changed;
// otherwise at most four rectangles, or the whole picture as one rectangle when the change is
// large or scattered. Both byte views must hold width * height * 4 bytes.
std::optional<std::vector<PictureRect>> diff_tiles_16(ByteView previous, ByteView current, uint32_t width,
                                                      uint32_t height);

}  // namespace jx
