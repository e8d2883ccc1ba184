#pragma once
// A captured screen picture, as the capturers produce it and the video encoders consume it.

#include <cstdint>
#include <vector>

namespace jx {

// RGBA, 4 bytes per pixel, rows top to bottom without padding: rgba.size() == width * height * 4.
struct CapturedFrame {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace jx
