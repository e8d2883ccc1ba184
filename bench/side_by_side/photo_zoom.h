#pragma once
// The zoom scene's pictures: a generated photo (the same pixels on every machine) seen through a
// zoom that changes with every step, about the screen's middle, in and out again: every part of
// the picture changes size, nothing moves rigidly. Pure computation, no X.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jx::bench {

class PhotoZoom {
 public:
  PhotoZoom(int width, int height);

  // The zoom of `step`: 1 at step 0, growing by a fixed ratio per step up to its largest, then
  // shrinking back the same way, and so on.
  static double zoom_of(uint32_t step);

  // Draws step `step` into `pixels` (0x00RRGGBB, `stride` pixels a row, width × height).
  void draw(uint32_t step, uint32_t* pixels, size_t stride) const;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  std::vector<uint32_t> photo_;  // 0x00RRGGBB, row by row
};

}  // namespace jx::bench
