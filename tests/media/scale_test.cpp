#include "media/scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/bytes.h"
#include "media/video_pictures.h"

namespace jx::scale_test {
namespace {

struct SizeCase {
  uint32_t width;
  uint32_t height;
  ScaleLimit limit;
  uint32_t out_width;
  uint32_t out_height;
  bool by_area;  // meaningful only when reduced
};

ScaleLimit preset(uint8_t p) { return ScaleLimit{p, std::nullopt}; }
ScaleLimit custom(uint16_t edge) { return ScaleLimit{1, edge}; }

TEST(Scale, ReducedSizesAndResamplerChoice) {
  const SizeCase cases[] = {
      {3840, 2160, preset(1), 1920, 1080, false},  // s = 0.5: exactly half is bilinear
      {3840, 2160, preset(0), 1280, 720, true},    // s = 1/3
      {7680, 4320, preset(2), 3840, 2160, false},  // limited by 3840 / 7680
      {7680, 4320, custom(7680), 7680, 4320, false},
      {5120, 2880, custom(7680), 5120, 2880, false},
      {1366, 768, preset(2), 1366, 768, false},
      {1365, 767, preset(2), 1365, 767, false},  // unreduced pictures keep odd sides
      {1920, 1080, preset(0), 1280, 720, false},
      {2560, 1600, preset(1), 1920, 1200, false},
      {1000, 1001, custom(999), 998, 998, false},  // 998.002 and 999.0 rounded down to even
      {4000, 3, preset(1), 1920, 2, true},         // 1.44 lines raised to 2
      {1080, 4000, preset(1), 518, 1920, true},    // portrait: the longer side is the height
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " edge "
                                    << (c.limit.custom_edge ? *c.limit.custom_edge : 0) << " preset "
                                    << int{c.limit.preset});
    const double s = scale_factor(c.width, c.height, c.limit);
    if (c.out_width == c.width && c.out_height == c.height) {
      EXPECT_GE(s, 1.0);
      continue;
    }
    ASSERT_LT(s, 1.0);
    const auto [w, h] = reduced_size(c.width, c.height, s);
    EXPECT_EQ(w, c.out_width);
    EXPECT_EQ(h, c.out_height);

    // The resampler choice, checked at full size for the 4K cases only to keep the test fast.
    if (c.width == 3840) {
      const CapturedFrame source = testing::desktop_picture(c.width, c.height);
      const CapturedFrame scaled = scale_for_limit(source, c.limit);
      const CapturedFrame expected =
          c.by_area ? area_resample(source, w, h) : bilinear_resample(source, w, h);
      EXPECT_EQ(scaled.width, w);
      EXPECT_EQ(scaled.height, h);
      EXPECT_TRUE(scaled.rgba == expected.rgba);
    }
  }
}

TEST(Scale, PictureAtOrBelowItsLimitIsReturnedUnchanged) {
  CapturedFrame picture = testing::desktop_picture(1365, 767);
  const Bytes before = picture.rgba;
  const CapturedFrame out = scale_for_limit(std::move(picture), preset(2));
  EXPECT_EQ(out.width, 1365u);
  EXPECT_EQ(out.height, 767u);
  EXPECT_TRUE(out.rgba == before);
}

TEST(Scale, AreaWeightsCoverEachOutputWithTotalN) {
  using Weights = std::vector<std::pair<uint32_t, uint32_t>>;
  const auto five_to_two = area_resample_weights(5, 2);
  ASSERT_EQ(five_to_two.size(), 2u);
  EXPECT_EQ(five_to_two[0], (Weights{{0, 2}, {1, 2}, {2, 1}}));
  EXPECT_EQ(five_to_two[1], (Weights{{2, 1}, {3, 2}, {4, 2}}));
  EXPECT_EQ(area_resample_weights(6, 3)[1], (Weights{{2, 3}, {3, 3}}));

  for (const auto& [n, m] : {std::pair{3840u, 1280u}, {1366u, 640u}, {7u, 3u}, {1081u, 1080u}, {9u, 1u}}) {
    const auto weights = area_resample_weights(n, m);
    ASSERT_EQ(weights.size(), m);
    uint32_t next_first = 0;
    for (uint32_t i = 0; i < m; ++i) {
      uint64_t total = 0;
      for (const auto& [k, w] : weights[i]) {
        EXPECT_GT(w, 0u) << n << "->" << m << " output " << i;
        total += w;
      }
      EXPECT_EQ(total, n) << n << "->" << m << " output " << i;
      // Consecutive outputs share at most one source index and leave none out.
      EXPECT_LE(weights[i].front().first, next_first);
      next_first = weights[i].back().first + 1;
    }
    EXPECT_EQ(next_first, n);
  }
}

TEST(Scale, AreaAverageEqualsBlockSumRoundedHalfUp) {
  // 4 x 4 to 2 x 2: each output is the mean of a 2 x 2 block, (sum x 4 + 8) / 16.
  CapturedFrame source = testing::solid_picture(4, 4, 0, 0, 0);
  testing::set_pixel(source, 1, 1, 2, 1, 0);    // top-left block: red 2/4 = .5 -> 1, green .25 -> 0
  testing::set_pixel(source, 3, 0, 255, 0, 7);  // top-right block: 63.75 -> 64, blue 1.75 -> 2
  const CapturedFrame out = area_resample(source, 2, 2);
  EXPECT_EQ(Bytes(out.rgba.begin(), out.rgba.begin() + 8), (Bytes{1, 0, 0, 255, 64, 0, 2, 255}));

  // A non-integer ratio against the weighted sum over each whole source block.
  CapturedFrame noisy = testing::busy_picture(37, 23, 5);
  for (size_t i = 3; i < noisy.rgba.size(); i += 4) noisy.rgba[i] = static_cast<uint8_t>(i * 7);
  const auto columns = area_resample_weights(37, 11);
  const auto rows = area_resample_weights(23, 7);
  const CapturedFrame reduced = area_resample(noisy, 11, 7);
  for (uint32_t oy = 0; oy < 7; ++oy) {
    for (uint32_t ox = 0; ox < 11; ++ox) {
      for (uint32_t c = 0; c < 4; ++c) {
        uint64_t sum = 0;
        for (const auto& [sy, wy] : rows[oy]) {
          for (const auto& [sx, wx] : columns[ox]) sum += uint64_t{wy} * wx * noisy.rgba[(sy * 37 + sx) * 4 + c];
        }
        ASSERT_EQ(reduced.rgba[(oy * 11 + ox) * 4 + c], (sum + 37 * 23 / 2) / (37 * 23)) << ox << "," << oy;
      }
    }
  }
}

TEST(Scale, BilinearRoundsTiesAwayFromZero) {
  // 4 x 2 to 2 x 2: each output column lies halfway between two source columns.
  CapturedFrame source = testing::solid_picture(4, 2, 0, 0, 0);
  testing::set_pixel(source, 0, 0, 10, 0, 0);
  testing::set_pixel(source, 1, 0, 23, 1, 0);  // red 16.5 -> 17, green 0.5 -> 1
  testing::set_pixel(source, 2, 1, 200, 0, 0);
  testing::set_pixel(source, 3, 1, 201, 0, 0);  // 200.5 -> 201
  const CapturedFrame out = bilinear_resample(source, 2, 2);
  EXPECT_EQ(out.rgba[0], 17);
  EXPECT_EQ(out.rgba[1], 1);
  EXPECT_EQ(out.rgba[3], 255);
  EXPECT_EQ(out.rgba[(2 + 1) * 4], 201);

  // 3 columns to 2: sx = 0.25 and 1.75, so outputs weigh their neighbours 3:1.
  CapturedFrame three = testing::solid_picture(3, 1, 0, 0, 0);
  testing::set_pixel(three, 0, 0, 0, 0, 0);
  testing::set_pixel(three, 1, 0, 100, 0, 0);
  testing::set_pixel(three, 2, 0, 40, 0, 0);
  const CapturedFrame two = bilinear_resample(three, 2, 1);
  EXPECT_EQ(two.rgba[0], 25);
  EXPECT_EQ(two.rgba[4], 55);
}

// The bilinear rule written pixel by pixel, as the scaler first did it: the reference the fast
// paths must equal byte for byte.
CapturedFrame bilinear_by_pixel(const CapturedFrame& source, uint32_t out_width, uint32_t out_height) {
  struct Tap {
    uint32_t i0, i1;
    float f;
  };
  auto taps = [](uint32_t n, uint32_t m) {
    std::vector<Tap> out(m);
    for (uint32_t j = 0; j < m; ++j) {
      const double s = (j + 0.5) * n / m - 0.5;
      const uint32_t i0 = std::floor(s) > 0 ? static_cast<uint32_t>(std::floor(s)) : 0;
      out[j] = {i0, std::min(i0 + 1, n - 1), static_cast<float>(std::clamp(s - i0, 0.0, 1.0))};
    }
    return out;
  };
  const auto columns = taps(source.width, out_width);
  const auto rows = taps(source.height, out_height);
  CapturedFrame out{Bytes(size_t{out_width} * out_height * 4), out_width, out_height};
  auto p = [&](uint32_t x, uint32_t y, int c) {
    return static_cast<float>(source.rgba[(size_t{y} * source.width + x) * 4 + c]);
  };
  for (uint32_t oy = 0; oy < out_height; ++oy) {
    for (uint32_t ox = 0; ox < out_width; ++ox) {
      const Tap& tx = columns[ox];
      const Tap& ty = rows[oy];
      for (int c = 0; c < 4; ++c) {
        const float top = p(tx.i0, ty.i0, c) + (p(tx.i1, ty.i0, c) - p(tx.i0, ty.i0, c)) * tx.f;
        const float bottom = p(tx.i0, ty.i1, c) + (p(tx.i1, ty.i1, c) - p(tx.i0, ty.i1, c)) * tx.f;
        const float value = std::round((bottom - top) * ty.f + top);
        out.rgba[(size_t{oy} * out_width + ox) * 4 + c] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// Noise in all four channels, so that every channel and many rounding ties are exercised.
CapturedFrame noise(uint32_t width, uint32_t height, uint32_t seed) {
  CapturedFrame picture = testing::busy_picture(width, height, seed);
  for (size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  return picture;
}

TEST(Scale, BilinearPathsEqualThePixelByPixelRule) {
  struct Case {
    uint32_t width, height, out_width, out_height;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1080},  // the common wide host
      {3840, 2160, 1920, 1080},  // exactly half: the integer path
      {2561, 1441, 1920, 1080},  // odd sides
      {2560, 1600, 1728, 1080},  // a ratio with a long period of weights
      {1080, 1920, 608, 1080},   // portrait
      {1366, 768, 1280, 720},    // barely reduced
      {34, 18, 17, 9},           // half, with a width not a multiple of the vector step
      {17, 9, 16, 8},
      {5, 3, 3, 2},
      {3, 1, 2, 1},
      {7, 5, 7, 5},  // unreduced: the last column and row repeat their pixel
      {1, 1, 1, 1},
      {1920, 1080, 2353, 1323},  // enlarged, as a viewer shows a picture in a larger window
      {5, 3, 10, 6},             // enlarged twice
  };
  const ScaleInstructions levels[] = {ScaleInstructions::kBest, ScaleInstructions::kAvx512, ScaleInstructions::kAvx2,
                                      ScaleInstructions::kBaseline};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    // Twice per size with different pictures: what the scaler keeps between calls of one size
    // must not leak from one picture into the next.
    for (int round = 0; round < 2; ++round) {
      const CapturedFrame source = noise(c.width, c.height, seed++);
      const CapturedFrame expected = bilinear_by_pixel(source, c.out_width, c.out_height);
      for (ScaleInstructions level : levels) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " -> " << c.out_width << "x" << c.out_height
                                          << " level " << static_cast<int>(level));
        force_scale_instructions(level);
        const CapturedFrame scaled = bilinear_resample(source, c.out_width, c.out_height);
        force_scale_instructions(ScaleInstructions::kBest);
        EXPECT_EQ(scaled.width, c.out_width);
        EXPECT_EQ(scaled.height, c.out_height);
        EXPECT_TRUE(scaled.rgba == expected.rgba);
      }
    }
  }
}

TEST(Scale, BilinearIntoReusesALargeEnoughBuffer) {
  const CapturedFrame source = noise(64, 40, 3);
  CapturedFrame out;
  out.rgba.assign(size_t{48} * 30 * 4 + 100, 7);  // a larger buffer left from another picture
  const uint8_t* buffer = out.rgba.data();
  bilinear_resample_into(source, 48, 30, out);
  EXPECT_EQ(out.rgba.data(), buffer);
  EXPECT_EQ(out.width, 48u);
  EXPECT_EQ(out.height, 30u);
  EXPECT_TRUE(out.rgba == bilinear_by_pixel(source, 48, 30).rgba);
}


// A region of the bilinear picture, written into a buffer of its own with a wider row, holds the
// bytes the whole picture has there and nothing is written past the region's row.
TEST(Scale, BilinearRegionEqualsThatPartOfTheWholePicture) {
  struct Case {
    uint32_t width, height, out_width, out_height;
    PictureRect region;
  };
  const Case cases[] = {
      {1920, 1080, 1712, 963, {0, 0, 1712, 963}},    // the whole picture
      {1920, 1080, 1712, 963, {333, 517, 101, 97}},  // a box not on a multiple of four
      {1920, 1080, 1712, 963, {1711, 962, 1, 1}},    // the last pixel
      {1920, 1080, 1712, 963, {5, 0, 3, 963}},       // a narrow column
      {3840, 2160, 1920, 1080, {7, 9, 301, 13}},     // exactly half
      {640, 480, 640, 480, {1, 2, 637, 477}},        // unreduced
      {1920, 1080, 2353, 1323, {401, 17, 203, 99}},  // enlarged
  };
  const ScaleInstructions levels[] = {ScaleInstructions::kBest, ScaleInstructions::kAvx2, ScaleInstructions::kBaseline};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    const CapturedFrame source = noise(c.width, c.height, seed++);
    const CapturedFrame whole = bilinear_by_pixel(source, c.out_width, c.out_height);
    for (ScaleInstructions level : levels) {
      SCOPED_TRACE(::testing::Message() << c.out_width << "x" << c.out_height << " region " << c.region.x << ","
                                        << c.region.y << " " << c.region.width << "x" << c.region.height << " level "
                                        << static_cast<int>(level));
      const size_t row_bytes = size_t{c.region.width} * 4 + 12;
      Bytes out(row_bytes * c.region.height, 0xA5);
      force_scale_instructions(level);
      bilinear_resample_region(source.rgba.data(), c.width, c.height, c.out_width, c.out_height, c.region, out.data(),
                               row_bytes);
      force_scale_instructions(ScaleInstructions::kBest);
      bool same = true;
      bool padding_kept = true;
      for (uint32_t y = 0; y < c.region.height; ++y) {
        const uint8_t* got = out.data() + y * row_bytes;
        const uint8_t* want = whole.rgba.data() + ((size_t{c.region.y} + y) * c.out_width + c.region.x) * 4;
        same = same && std::equal(got, got + size_t{c.region.width} * 4, want);
        padding_kept = padding_kept && std::all_of(got + size_t{c.region.width} * 4, got + row_bytes,
                                                   [](uint8_t b) { return b == 0xA5; });
      }
      EXPECT_TRUE(same);
      EXPECT_TRUE(padding_kept);
    }
  }
}

}  // namespace
}  // namespace jx::scale_test
