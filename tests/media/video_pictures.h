#pragma once
// Synthetic screen pictures for the video tests and benchmarks: a desktop-like picture (flat
// areas, a title bar, rows of text-like strokes and a photo-like gradient region) and a busy one
// (noise everywhere). Deterministic for a given seed.

#include <cstdint>

#include "base/picture.h"

namespace jx::testing {

inline CapturedFrame solid_picture(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < frame.rgba.size(); i += 4) {
    frame.rgba[i] = r;
    frame.rgba[i + 1] = g;
    frame.rgba[i + 2] = b;
    frame.rgba[i + 3] = 255;
  }
  return frame;
}

inline void set_pixel(CapturedFrame& frame, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = frame.rgba.data() + (static_cast<size_t>(y) * frame.width + x) * 4;
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

inline CapturedFrame desktop_picture(uint32_t width, uint32_t height, uint32_t seed = 1) {
  CapturedFrame frame = solid_picture(width, height, 236, 240, 244);
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (y < height / 24) {
        set_pixel(frame, x, y, 32, 54, 92);  // title bar
      } else if (x > width / 2 && y > height / 3 && y < height * 5 / 6) {
        // photo-like region: smooth gradients with a little grain
        const uint32_t grain = next() & 7;
        set_pixel(frame, x, y, static_cast<uint8_t>((x * 255 / width + grain) & 255),
                  static_cast<uint8_t>((y * 200 / height + 30 + grain) & 255),
                  static_cast<uint8_t>(((x + y) * 90 / (width + height) + 90) & 255));
      } else if (x < width / 2 && (y / 18) % 2 == 0 && (y % 18) > 4 && (y % 18) < 15 &&
                 ((x / 7) * 31 + (y / 18) * 17 + seed) % 5 != 0 && (x % 7) != 0) {
        set_pixel(frame, x, y, 20, 20, 24);  // text-like strokes
      }
    }
  }
  return frame;
}

inline CapturedFrame busy_picture(uint32_t width, uint32_t height, uint32_t seed = 1) {
  CapturedFrame frame = solid_picture(width, height, 0, 0, 0);
  uint32_t state = seed * 2246822519u + 7;
  for (size_t i = 0; i < frame.rgba.size(); i += 4) {
    state = state * 1664525u + 1013904223u;
    frame.rgba[i] = static_cast<uint8_t>(state >> 24);
    frame.rgba[i + 1] = static_cast<uint8_t>(state >> 16);
    frame.rgba[i + 2] = static_cast<uint8_t>(state >> 8);
  }
  return frame;
}

}  // namespace jx::testing
