#include "media/colour.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace jx {

// The coefficients are 66, 129, 25 (Y), -38, -74, 112 (U) and 112, -94, -18 (V) over 256. In
// single precision every product and partial sum of 8-bit inputs with these dyadic factors is
// exact, and the offset keeps the U and V sums positive, so truncating the float result equals
// the integer shift below.
uint8_t rgb_to_y(uint32_t r, uint32_t g, uint32_t b) {
  const uint32_t y = ((66 * r + 129 * g + 25 * b) >> 8) + 16;
  return static_cast<uint8_t>(std::min<uint32_t>(y, 255));
}

uint8_t rgb_to_u(uint32_t r, uint32_t g, uint32_t b) {
  const int32_t u = (static_cast<int32_t>(112 * b) - static_cast<int32_t>(38 * r + 74 * g) + 32768) >> 8;
  return static_cast<uint8_t>(std::clamp(u, 0, 255));
}

uint8_t rgb_to_v(uint32_t r, uint32_t g, uint32_t b) {
  const int32_t v = (static_cast<int32_t>(112 * r) - static_cast<int32_t>(94 * g + 18 * b) + 32768) >> 8;
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

namespace {

// Pixel (column, row) of the padded picture: columns and rows beyond the source repeat the last.
inline const uint8_t* padded_pixel(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t column,
                                   uint32_t row) {
  const uint32_t c = std::min(column, width - 1);
  const uint32_t r = std::min(row, height - 1);
  return rgba + (static_cast<size_t>(r) * width + c) * 4;
}

}  // namespace

void rgba_to_i420(ByteView rgba, uint32_t width, uint32_t height, uint32_t even_width, uint32_t even_height,
                  uint8_t* out) {
  const uint8_t* src = rgba.data();
  uint8_t* y_plane = out;
  uint8_t* u_plane = out + static_cast<size_t>(even_width) * even_height;
  uint8_t* v_plane = u_plane + static_cast<size_t>(even_width / 2) * (even_height / 2);
  const uint32_t chroma_width = even_width / 2;

  for (uint32_t row = 0; row < even_height; row += 2) {
    uint8_t* y0 = y_plane + static_cast<size_t>(row) * even_width;
    uint8_t* y1 = y0 + even_width;
    uint8_t* u_row = u_plane + static_cast<size_t>(row / 2) * chroma_width;
    uint8_t* v_row = v_plane + static_cast<size_t>(row / 2) * chroma_width;
    const uint8_t* top = padded_pixel(src, width, height, 0, row);
    const uint8_t* bottom = padded_pixel(src, width, height, 0, row + 1);
    for (uint32_t column = 0; column < even_width; column += 2) {
      const uint32_t right = std::min(column + 1, width - 1) * 4;
      const uint32_t left = std::min(column, width - 1) * 4;
      const uint8_t* p00 = top + left;
      const uint8_t* p01 = top + right;
      const uint8_t* p10 = bottom + left;
      const uint8_t* p11 = bottom + right;
      y0[column] = rgb_to_y(p00[0], p00[1], p00[2]);
      y0[column + 1] = rgb_to_y(p01[0], p01[1], p01[2]);
      y1[column] = rgb_to_y(p10[0], p10[1], p10[2]);
      y1[column + 1] = rgb_to_y(p11[0], p11[1], p11[2]);
      const uint32_t r = (uint32_t{p00[0]} + p01[0] + p10[0] + p11[0]) >> 2;
      const uint32_t g = (uint32_t{p00[1]} + p01[1] + p10[1] + p11[1]) >> 2;
      const uint32_t b = (uint32_t{p00[2]} + p01[2] + p10[2] + p11[2]) >> 2;
      u_row[column / 2] = rgb_to_u(r, g, b);
      v_row[column / 2] = rgb_to_v(r, g, b);
    }
  }
}

Bytes i420_to_rgba(const I420View& picture) {
  Bytes out(static_cast<size_t>(picture.width) * picture.height * 4);
  uint8_t* dst = out.data();
  auto clamp8 = [](int32_t value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); };
  for (uint32_t row = 0; row < picture.height; ++row) {
    const uint8_t* y_row = picture.y + static_cast<size_t>(row) * picture.y_stride;
    const uint8_t* u_row = picture.u + static_cast<size_t>(row / 2) * picture.uv_stride;
    const uint8_t* v_row = picture.v + static_cast<size_t>(row / 2) * picture.uv_stride;
    for (uint32_t column = 0; column < picture.width; ++column) {
      const int32_t c = 298 * static_cast<int32_t>(y_row[column]);
      const int32_t d = static_cast<int32_t>(u_row[column / 2]) - 128;
      const int32_t e = static_cast<int32_t>(v_row[column / 2]) - 128;
      dst[0] = clamp8((c + 409 * e - 4640) >> 8);
      dst[1] = clamp8((c - 100 * d - 208 * e - 4640) >> 8);
      dst[2] = clamp8((c + 516 * d - 4640) >> 8);
      dst[3] = 255;
      dst += 4;
    }
  }
  return out;
}

}  // namespace jx
