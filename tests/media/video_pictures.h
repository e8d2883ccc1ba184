#pragma once
// Synthetic screen pictures for the video tests and benchmarks: a desktop-like picture (flat
// areas, a title bar, rows of text-like strokes and a photo-like gradient region), a photo-like
// one (smooth shading at two scales with grain) and a busy one (noise everywhere). Integer
// arithmetic only: the same pixels for a given seed on every machine.

#include <algorithm>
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

// A window onto a long page of text-like lines (20 pixels each, words of varying length, now
// and then a block of colour bands), its first row being the page's row `top`: pictures of one
// page at different tops are the page scrolled. `coloured`: each line's words in a colour of
// their own rather than dark grey.
inline CapturedFrame page_picture(uint32_t width, uint32_t height, uint32_t top, bool coloured = false) {
  CapturedFrame frame = solid_picture(width, height, 255, 255, 255);
  auto mix = [](uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    return h ^ (h >> 16);
  };
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t line = (top + y) / 20, inside = (top + y) % 20;
    const uint32_t seed = mix(line + 1);
    if (seed % 11 == 0) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t band = mix(seed + x / 40);
        set_pixel(frame, x, y, static_cast<uint8_t>(band), static_cast<uint8_t>(band >> 8), static_cast<uint8_t>(inside * 12));
      }
      continue;
    }
    if (inside < 5 || inside >= 15) continue;
    uint32_t x = 6;
    for (uint32_t word = 0; x < width; ++word) {
      const uint32_t length = 6 + mix(seed + word) % 40;
      for (uint32_t i = x; i < std::min(width, x + length); ++i) {
        if (coloured) {
          set_pixel(frame, i, y, static_cast<uint8_t>(seed >> 4), static_cast<uint8_t>(seed >> 12),
                    static_cast<uint8_t>(seed >> 20));
        } else {
          set_pixel(frame, i, y, 51, 51, 51);
        }
      }
      x += length + 7;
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

// Smooth shading: per channel, a coarse random grid (64-pixel cells) and a finer one (8-pixel
// cells, a quarter of the amplitude) interpolated bilinearly, plus a little grain.
inline CapturedFrame photo_picture(uint32_t width, uint32_t height, uint32_t seed = 1) {
  CapturedFrame frame = solid_picture(width, height, 0, 0, 0);
  auto lattice = [seed](uint32_t gx, uint32_t gy, uint32_t channel, uint32_t scale) {
    uint32_t h = (gx * 73856093u) ^ (gy * 19349663u) ^ (channel * 83492791u) ^ (scale * 2654435761u) ^ seed;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h & 255;
  };
  auto shade = [&](uint32_t x, uint32_t y, uint32_t channel, uint32_t cell) {
    const uint32_t gx = x / cell, gy = y / cell, fx = x % cell, fy = y % cell;
    const uint32_t top = lattice(gx, gy, channel, cell) * (cell - fx) + lattice(gx + 1, gy, channel, cell) * fx;
    const uint32_t bottom =
        lattice(gx, gy + 1, channel, cell) * (cell - fx) + lattice(gx + 1, gy + 1, channel, cell) * fx;
    return (top * (cell - fy) + bottom * fy) / (cell * cell);
  };
  uint32_t state = seed * 2246822519u + 3;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const uint32_t grain = (state >> 24) & 7;
      uint8_t* p = frame.rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t value = shade(x, y, c, 64) * 3 / 4 + shade(x, y, c, 8) / 4 + grain;
        p[c] = static_cast<uint8_t>(value > 255 ? 255 : value);
      }
    }
  }
  return frame;
}

}  // namespace jx::testing
