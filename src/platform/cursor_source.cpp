/*
 * Converts premultiplied cursor pixels to straight-alpha bytes.
 */
#include "platform/cursor_source.h"

#include <algorithm>

namespace jx {

std::vector<uint8_t> straight_rgba_from_premultiplied(std::span<const uint32_t> argb) {
  // The zero fill already is the result for alpha 0, so the loop skips those pixels and avoids
  // dividing by zero.
  std::vector<uint8_t> out(argb.size() * 4, 0);
  uint8_t* o = out.data();
  for (uint32_t p : argb) {
    const uint32_t a = p >> 24;
    if (a != 0) {
      const uint32_t c[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
      // Adding a / 2 rounds to nearest: colour 64 at alpha 128 gives 16384 / 128 = 128. A colour
      // above its alpha would exceed 255, hence the cap.
      for (int i = 0; i < 3; ++i) o[i] = static_cast<uint8_t>(std::min<uint32_t>((c[i] * 255 + a / 2) / a, 255));
      o[3] = static_cast<uint8_t>(a);
    }
    o += 4;
  }
  return out;
}

}  // namespace jx
