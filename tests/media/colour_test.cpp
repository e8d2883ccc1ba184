#include "media/colour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "media/video_pictures.h"

namespace jx::colour_test {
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

// Runs `check` with the baseline instructions forced and then with the processor's best ones;
// `path` names the one in use for failure messages.
template <typename Check>
void on_both_instruction_paths(Check check) {
  for (const bool baseline : {true, false}) {
    force_baseline_colour_instructions(baseline);
    check(baseline ? "baseline" : "best");
  }
  force_baseline_colour_instructions(false);
}

// RGBA to I420 one output sample at a time: clamped source coordinates, per-pixel Y, block mean
// (sum shifted right by two) for U and V.
Bytes reference_i420(const Bytes& rgba, uint32_t width, uint32_t height, uint32_t even_width, uint32_t even_height) {
  auto pixel = [&](uint32_t x, uint32_t y) {
    return rgba.data() + (size_t{std::min(y, height - 1)} * width + std::min(x, width - 1)) * 4;
  };
  Bytes out(size_t{even_width} * even_height * 3 / 2);
  const size_t luma = size_t{even_width} * even_height;
  const size_t chroma = luma / 4;
  for (uint32_t y = 0; y < even_height; ++y) {
    for (uint32_t x = 0; x < even_width; ++x) {
      const uint8_t* p = pixel(x, y);
      out[size_t{y} * even_width + x] = rgb_to_y(p[0], p[1], p[2]);
    }
  }
  for (uint32_t y = 0; y < even_height / 2; ++y) {
    for (uint32_t x = 0; x < even_width / 2; ++x) {
      uint32_t mean[3];
      for (int k = 0; k < 3; ++k) {
        mean[k] = (uint32_t{pixel(2 * x, 2 * y)[k]} + pixel(2 * x + 1, 2 * y)[k] + pixel(2 * x, 2 * y + 1)[k] +
                   pixel(2 * x + 1, 2 * y + 1)[k]) >> 2;
      }
      out[luma + size_t{y} * (even_width / 2) + x] = rgb_to_u(mean[0], mean[1], mean[2]);
      out[luma + chroma + size_t{y} * (even_width / 2) + x] = rgb_to_v(mean[0], mean[1], mean[2]);
    }
  }
  return out;
}

// I420 to RGBA one pixel at a time, straight from the integer formula.
Bytes reference_rgba(const I420View& v) {
  Bytes out;
  for (uint32_t y = 0; y < v.height; ++y) {
    for (uint32_t x = 0; x < v.width; ++x) {
      const int c = 298 * v.y[size_t{y} * v.y_stride + x];
      const int d = v.u[size_t{y / 2} * v.uv_stride + x / 2] - 128;
      const int e = v.v[size_t{y / 2} * v.uv_stride + x / 2] - 128;
      out.push_back(static_cast<uint8_t>(std::clamp((c + 409 * e - 4640) >> 8, 0, 255)));
      out.push_back(static_cast<uint8_t>(std::clamp((c - 100 * d - 208 * e - 4640) >> 8, 0, 255)));
      out.push_back(static_cast<uint8_t>(std::clamp((c + 516 * d - 4640) >> 8, 0, 255)));
      out.push_back(255);
    }
  }
  return out;
}

Bytes random_bytes_of(std::mt19937& rng, size_t size) {
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

struct Size {
  uint32_t width;
  uint32_t height;
};

// Widths below, at and around the eight- and sixteen-pixel steps, odd sides, and a desktop size.
constexpr Size kOddAndEvenSizes[] = {{1, 1},  {2, 2},   {3, 5},   {7, 3},   {8, 2},     {15, 4},
                                     {16, 2}, {17, 9},  {31, 6},  {32, 2},  {33, 33},   {47, 3},
                                     {64, 4}, {65, 11}, {100, 7}, {255, 3}, {1365, 767}};

TEST(Colour, RgbaToI420MatchesPerSampleReferenceOnRandomPictures) {
  std::mt19937 rng(20261214);
  for (const Size size : kOddAndEvenSizes) {
    const Bytes rgba = random_bytes_of(rng, size_t{size.width} * size.height * 4);
    const uint32_t even_width = (size.width + 1) & ~1u;
    const uint32_t even_height = (size.height + 1) & ~1u;
    const Bytes expected = reference_i420(rgba, size.width, size.height, even_width, even_height);
    on_both_instruction_paths([&](const char* path) {
      // One spare byte after the planes catches a write past their end.
      Bytes out(expected.size() + 1, 0xA5);
      rgba_to_i420(rgba, size.width, size.height, even_width, even_height, out.data());
      EXPECT_EQ(out.back(), 0xA5) << size.width << "x" << size.height << " " << path;
      out.pop_back();
      EXPECT_EQ(out, expected) << size.width << "x" << size.height << " " << path;
    });
  }
}

// Converting only the rows that changed since the picture the buffer holds gives the bytes of
// a whole conversion, whatever rows changed: the first, the last (with the padding row of an
// odd height), single rows of either parity, or none.
TEST(Colour, PartialRgbaToI420EqualsTheWholeConversion) {
  std::mt19937 rng(20261215);
  struct Span {
    uint32_t first, end;  // in rows of the picture; `end` past the height means "to the end"
  };
  const Span spans[] = {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {3, 6}, {4, 5}, {5, 9999}, {0, 9999}, {7, 7}};
  for (const Size size : {Size{1, 1}, Size{7, 3}, Size{17, 9}, Size{33, 33}, Size{64, 4}, Size{1365, 767}}) {
    const uint32_t even_width = (size.width + 1) & ~1u;
    const uint32_t even_height = (size.height + 1) & ~1u;
    const Bytes before = random_bytes_of(rng, size_t{size.width} * size.height * 4);
    const Bytes old_planes = reference_i420(before, size.width, size.height, even_width, even_height);
    for (const Span span : spans) {
      const uint32_t first = std::min(span.first, size.height);
      const uint32_t end = std::min(span.end, size.height);
      Bytes after = before;
      for (uint32_t row = first; row < end; ++row) {
        for (size_t i = 0; i < size_t{size.width} * 4; ++i)
          after[size_t{row} * size.width * 4 + i] = static_cast<uint8_t>(rng());
      }
      const Bytes expected = reference_i420(after, size.width, size.height, even_width, even_height);
      on_both_instruction_paths([&](const char* path) {
        Bytes out = old_planes;
        rgba_to_i420_part(after, size.width, size.height, even_width, even_height, first, end, out.data());
        EXPECT_EQ(out, expected) << size.width << "x" << size.height << " rows " << first << ".." << end << " " << path;
      });
    }
  }
}

TEST(Colour, RgbaToI420GivesTheFormulaForEveryColour) {
  // One 512 x 512 picture per red level; each 2 x 2 block holds one (green, blue) colour, so
  // every Y, U and V output of the vector code is checked against the per-colour functions.
  constexpr uint32_t kSide = 512;
  Bytes rgba(size_t{kSide} * kSide * 4);
  Bytes out(size_t{kSide} * kSide * 3 / 2);
  on_both_instruction_paths([&](const char* path) {
    for (uint32_t r = 0; r < 256; ++r) {
      for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
          uint8_t* p = rgba.data() + (size_t{y} * kSide + x) * 4;
          p[0] = static_cast<uint8_t>(r);
          p[1] = static_cast<uint8_t>(y / 2);
          p[2] = static_cast<uint8_t>(x / 2);
          p[3] = static_cast<uint8_t>(x * 7 + y);
        }
      }
      rgba_to_i420(rgba, kSide, kSide, kSide, kSide, out.data());
      const uint8_t* u_plane = out.data() + kSide * kSide;
      const uint8_t* v_plane = u_plane + kSide * kSide / 4;
      for (uint32_t g = 0; g < 256; ++g) {
        for (uint32_t b = 0; b < 256; ++b) {
          ASSERT_EQ(out[size_t{2 * g + 1} * kSide + 2 * b + 1], rgb_to_y(r, g, b)) << r << "," << g << "," << b << " " << path;
          ASSERT_EQ(u_plane[size_t{g} * (kSide / 2) + b], rgb_to_u(r, g, b)) << r << "," << g << "," << b << " " << path;
          ASSERT_EQ(v_plane[size_t{g} * (kSide / 2) + b], rgb_to_v(r, g, b)) << r << "," << g << "," << b << " " << path;
        }
      }
    }
  });
}

TEST(Colour, I420ToRgbaMatchesPerPixelReferenceOnRandomPlanes) {
  std::mt19937 rng(1214);
  for (const Size size : kOddAndEvenSizes) {
    const uint32_t chroma_width = (size.width + 1) / 2;
    const uint32_t chroma_height = (size.height + 1) / 2;
    // Strides wider than the rows, as decoders lay planes out.
    const uint32_t y_stride = size.width + 1 + rng() % 40;
    const uint32_t uv_stride = chroma_width + rng() % 20;
    const Bytes y_plane = random_bytes_of(rng, size_t{y_stride} * size.height);
    const Bytes u_plane = random_bytes_of(rng, size_t{uv_stride} * chroma_height);
    const Bytes v_plane = random_bytes_of(rng, size_t{uv_stride} * chroma_height);
    const I420View view{y_plane.data(), u_plane.data(), v_plane.data(), y_stride, uv_stride, size.width, size.height};
    const Bytes expected = reference_rgba(view);
    on_both_instruction_paths([&](const char* path) {
      EXPECT_EQ(i420_to_rgba(view), expected) << size.width << "x" << size.height << " " << path;
    });
  }
}

// Converting only a part writes exactly the whole conversion's bytes there and nothing
// elsewhere: areas at odd and even columns, narrower and wider than a vector, at the edges.
TEST(Colour, I420ToRgbaAreaEqualsTheWholeConversionInsideAndLeavesTheRest) {
  struct Case {
    Size size;
    PictureRect area;
  };
  const Case cases[] = {
      {{1, 1}, {0, 0, 1, 1}},        {{17, 9}, {1, 1, 15, 7}},     {{33, 33}, {16, 16, 17, 17}},
      {{33, 33}, {3, 0, 1, 33}},     {{65, 11}, {7, 2, 33, 9}},    {{100, 7}, {0, 6, 100, 1}},
      {{255, 3}, {240, 0, 15, 3}},   {{1365, 767}, {96, 48, 96, 96}}, {{1365, 767}, {1349, 751, 16, 16}},
  };
  std::mt19937 rng(1215);
  for (const Case& c : cases) {
    const uint32_t chroma_width = (c.size.width + 1) / 2;
    const uint32_t y_stride = c.size.width + 3;
    const uint32_t uv_stride = chroma_width + 5;
    const Bytes y_plane = random_bytes_of(rng, size_t{y_stride} * c.size.height);
    const Bytes u_plane = random_bytes_of(rng, size_t{uv_stride} * ((c.size.height + 1) / 2));
    const Bytes v_plane = random_bytes_of(rng, size_t{uv_stride} * ((c.size.height + 1) / 2));
    const I420View view{y_plane.data(), u_plane.data(), v_plane.data(), y_stride, uv_stride, c.size.width, c.size.height};
    const Bytes whole = reference_rgba(view);
    const Bytes untouched = random_bytes_of(rng, whole.size());
    on_both_instruction_paths([&](const char* path) {
      Bytes out = untouched;
      i420_to_rgba_area(view, c.area, out.data());
      for (uint32_t y = 0; y < c.size.height; ++y) {
        for (uint32_t x = 0; x < c.size.width; ++x) {
          const bool inside = x >= c.area.x && x < c.area.right() && y >= c.area.y && y < c.area.bottom();
          const size_t at = (size_t{y} * c.size.width + x) * 4;
          const Bytes& expected = inside ? whole : untouched;
          ASSERT_TRUE(std::equal(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + 4),
                                 expected.begin() + static_cast<ptrdiff_t>(at)))
              << c.size.width << "x" << c.size.height << " pixel " << x << "," << y << " " << path;
        }
      }
    });
  }
}

TEST(Colour, I420ToRgbaGivesTheFormulaForEveryYuvTriple) {
  // One 512 x 256 picture per V level: row r has luma r, chroma column p has U = p, so every
  // (Y, U, V) triple passes through the vector code.
  constexpr uint32_t kWidth = 512;
  constexpr uint32_t kHeight = 256;
  Bytes y_plane(size_t{kWidth} * kHeight);
  for (uint32_t row = 0; row < kHeight; ++row) {
    std::fill_n(y_plane.begin() + size_t{row} * kWidth, kWidth, static_cast<uint8_t>(row));
  }
  Bytes u_plane(size_t{kWidth / 2} * (kHeight / 2));
  for (size_t i = 0; i < u_plane.size(); ++i) u_plane[i] = static_cast<uint8_t>(i % (kWidth / 2));
  Bytes v_plane(u_plane.size());
  on_both_instruction_paths([&](const char* path) {
    for (uint32_t v = 0; v < 256; ++v) {
      std::fill(v_plane.begin(), v_plane.end(), static_cast<uint8_t>(v));
      const I420View view{y_plane.data(), u_plane.data(), v_plane.data(), kWidth, kWidth / 2, kWidth, kHeight};
      ASSERT_EQ(i420_to_rgba(view), reference_rgba(view)) << "V " << v << " " << path;
    }
  });
}

}  // namespace
}  // namespace jx::colour_test
