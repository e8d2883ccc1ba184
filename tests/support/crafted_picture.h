#pragma once
// Pictures crafted against the QR code reader: a field of finder-like squares (the 7×7 pattern
// of dark ring, light ring and dark centre that marks a QR code's corners) repeated across the
// picture, which makes the reader try every combination of three of them. A few kilobytes of
// PNG cost the unbounded reader seconds to minutes of CPU.

#include <png.h>

#include <cstdint>
#include <string>

#include "media/picture_file.h"

namespace jx::testing {

// A `side`×`side` grey picture with a finder-like square of 1-pixel modules every `period` pixels.
inline GreyPicture finder_square_field(uint32_t side, uint32_t period = 8) {
  GreyPicture picture;
  picture.width = picture.height = side;
  picture.pixels.assign(static_cast<size_t>(side) * side, 255);
  for (uint32_t top = 0; top + 7 <= side; top += period) {
    for (uint32_t left = 0; left + 7 <= side; left += period) {
      for (uint32_t y = 0; y < 7; ++y) {
        for (uint32_t x = 0; x < 7; ++x) {
          const bool ring = y == 0 || y == 6 || x == 0 || x == 6;
          const bool centre = y >= 2 && y <= 4 && x >= 2 && x <= 4;
          if (ring || centre) picture.pixels[static_cast<size_t>(top + y) * side + left + x] = 0;
        }
      }
    }
  }
  return picture;
}

// `picture` as an 8-bit grey PNG file's bytes; empty when the encoder fails.
inline std::string grey_png_bytes(const GreyPicture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace jx::testing
