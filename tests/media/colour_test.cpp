#include "media/colour.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/video_pictures.h"

namespace jx {
namespace {

// The conversion exactly as prescribed: single precision, cut toward zero, limited to 0..255.
uint8_t float_form(float a, float b, float c, float offset, uint32_t r, uint32_t g, uint32_t bl) {
  const float value = a * static_cast<float>(r) + b * static_cast<float>(g) + c * static_cast<float>(bl) + offset;
  return static_cast<uint8_t>(std::clamp(static_cast<int>(value), 0, 255));
}

TEST(Colour, IntegerFormMatchesSinglePrecisionFormulaForEveryColour) {
  for (uint32_t r = 0; r < 256; ++r) {
    for (uint32_t g = 0; g < 256; ++g) {
      for (uint32_t b = 0; b < 256; ++b) {
        ASSERT_EQ(rgb_to_y(r, g, b), float_form(0.2578125f, 0.50390625f, 0.09765625f, 16.0f, r, g, b));
        ASSERT_EQ(rgb_to_u(r, g, b), float_form(-0.1484375f, -0.2890625f, 0.4375f, 128.0f, r, g, b));
        ASSERT_EQ(rgb_to_v(r, g, b), float_form(0.4375f, -0.3671875f, -0.0703125f, 128.0f, r, g, b));
      }
    }
  }
}

TEST(Colour, WhiteAndBlackBlocksConvertToStudioSwing) {
  struct Case {
    uint8_t level;
    uint8_t y;
  };
  for (const Case c : {Case{255, 235}, Case{0, 16}}) {
    const CapturedFrame picture = testing::solid_picture(4, 2, c.level, c.level, c.level);
    Bytes i420(4 * 2 * 3 / 2);
    rgba_to_i420(picture.rgba, 4, 2, 4, 2, i420.data());
    EXPECT_EQ(Bytes(i420.begin(), i420.begin() + 8), Bytes(8, c.y)) << int{c.level};
    EXPECT_EQ(Bytes(i420.begin() + 8, i420.end()), Bytes(4, 128)) << int{c.level};
  }
}

TEST(Colour, PaddedColumnAndRowRepeatTheLastPixels) {
  // 3 x 3 picture into a 4 x 4 buffer: column 3 repeats column 2, row 3 repeats row 2.
  CapturedFrame picture = testing::solid_picture(3, 3, 0, 0, 0);
  auto level_at = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(25 * (y * 3 + x) + 10); };
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 3; ++x) testing::set_pixel(picture, x, y, level_at(x, y), level_at(x, y), level_at(x, y));
  }
  testing::set_pixel(picture, 2, 2, 200, 30, 90);
  Bytes i420(4 * 4 * 3 / 2);
  rgba_to_i420(picture.rgba, 3, 3, 4, 4, i420.data());
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      const uint32_t cx = std::min(x, 2u);
      const uint32_t cy = std::min(y, 2u);
      const uint8_t expected = (cx == 2 && cy == 2) ? rgb_to_y(200, 30, 90)
                                                    : rgb_to_y(level_at(cx, cy), level_at(cx, cy), level_at(cx, cy));
      EXPECT_EQ(i420[y * 4 + x], expected) << x << "," << y;
    }
  }
  // The bottom-right chroma block holds pixel (2, 2) four times: its mean is that colour.
  EXPECT_EQ(i420[16 + 3], rgb_to_u(200, 30, 90));
  EXPECT_EQ(i420[20 + 3], rgb_to_v(200, 30, 90));
  // The top-left block averages four different pixels, the sum shifted right by two.
  const uint32_t mean = (uint32_t{level_at(0, 0)} + level_at(1, 0) + level_at(0, 1) + level_at(1, 1)) >> 2;
  EXPECT_EQ(i420[16], rgb_to_u(mean, mean, mean));
}

TEST(Colour, I420ToRgbaUsesBothStridesAndBt601Rounding) {
  // 3 x 2 picture stored with padded rows: luma stride 8, chroma stride 4.
  const uint8_t y_plane[16] = {16, 235, 126, 0, 0, 0, 0, 0, 81, 145, 41, 0, 0, 0, 0, 0};
  const uint8_t u_plane[4] = {128, 90, 0, 0};
  const uint8_t v_plane[4] = {128, 240, 0, 0};
  I420View view{y_plane, u_plane, v_plane, 8, 4, 3, 2};
  const Bytes rgba = i420_to_rgba(view);
  ASSERT_EQ(rgba.size(), 3u * 2 * 4);
  auto expect = [&](uint32_t x, uint32_t y, int yy, int u, int v) {
    const int c = 298 * yy;
    const int d = u - 128;
    const int e = v - 128;
    const uint8_t* p = rgba.data() + (y * 3 + x) * 4;
    EXPECT_EQ(p[0], std::clamp((c + 409 * e - 4640) >> 8, 0, 255)) << x << "," << y;
    EXPECT_EQ(p[1], std::clamp((c - 100 * d - 208 * e - 4640) >> 8, 0, 255)) << x << "," << y;
    EXPECT_EQ(p[2], std::clamp((c + 516 * d - 4640) >> 8, 0, 255)) << x << "," << y;
    EXPECT_EQ(p[3], 255) << x << "," << y;
  };
  expect(0, 0, 16, 128, 128);
  expect(1, 0, 235, 128, 128);
  expect(2, 0, 126, 90, 240);
  expect(0, 1, 81, 128, 128);
  expect(2, 1, 41, 90, 240);
  // Studio black and white map to the full range.
  EXPECT_EQ(rgba[0], 0);
  EXPECT_EQ(rgba[4], 255);
}

}  // namespace
}  // namespace jx
