#include "media/plane_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/bytes.h"
#include "media/colour.h"
#include "media/scale.h"

namespace jx::plane_scale_test {
namespace {

// A plane of `width` samples a row, `stride` bytes apart, whose last row ends the buffer (so a
// read past it is a read past the buffer). `smooth`: a gentle diagonal ramp up and down with some
// ripple; otherwise noise.
Bytes plane(uint32_t width, uint32_t height, size_t stride, uint32_t seed, bool smooth) {
  Bytes bytes(stride * (height - 1) + width, 0x5A);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t noise = ((x * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u)) >> 7;
      const uint32_t t = (x + 2 * y + seed) % 400;
      bytes[y * stride + x] = static_cast<uint8_t>(smooth ? (t < 200 ? t : 399 - t) + 20 + noise % 3 : noise);
    }
  }
  return bytes;
}

// Output sample (x, y) scaled as the class scales it, but in doubles, with no rounding of the
// weights or of the blend between the rows.
double exact_sample(const Bytes& source, size_t stride, uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh, uint32_t x,
                    uint32_t y) {
  auto taps = [](uint32_t n, uint32_t m, uint32_t j, uint32_t& i0, uint32_t& i1, double& f) {
    const double s = (j + 0.5) * n / m - 0.5;
    i0 = s > 0 ? std::min(static_cast<uint32_t>(std::floor(s)), n - 1) : 0;
    i1 = std::min(i0 + 1, n - 1);
    f = std::clamp(s - i0, 0.0, 1.0);
  };
  uint32_t x0, x1, y0, y1;
  double fx, fy;
  taps(sw, ow, x, x0, x1, fx);
  taps(sh, oh, y, y0, y1, fy);
  auto at = [&](uint32_t sx, uint32_t sy) { return static_cast<double>(source[sy * stride + sx]); };
  const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
  const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
  return top + (bottom - top) * fy;
}

struct SizeCase {
  uint32_t width, height, out_width, out_height;
};

const SizeCase kSizes[] = {
    {1920, 1080, 1713, 963},  // a 1920 x 1080 picture in a window below its tools bar
    {1200, 780, 1071, 695},   // odd output sides
    {960, 540, 857, 482},     // the chroma of the first
    {64, 48, 32, 24},         // exactly half: a group's sixteen samples fill its window
    {101, 77, 53, 40},        // just over half
    {40, 30, 80, 60},         // enlarged twice
    {17, 5, 30, 9},           // enlarged, narrower than a group
    {37, 23, 37, 23},         // unscaled
    {1, 1, 3, 2},
};

// Every sample is the exact bilinear value to within the weights' sixty-fourths and two
// roundings; an unscaled plane comes out as it went in. The vector path gives the one-sample
// path's bytes, and a part of a row (from any column) the whole row's bytes there.
TEST(PlaneScale, SamplesAreTheBilinearBlendOnEveryPathAndInEveryPart) {
  uint32_t seed = 3;
  for (const SizeCase& c : kSizes) {
    for (const bool smooth : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " -> " << c.out_width << "x" << c.out_height
                                        << (smooth ? " smooth" : " noise"));
      const size_t stride = c.width + 5;
      const Bytes source = plane(c.width, c.height, stride, seed++, smooth);
      PlaneScaler scaler;
      scaler.prepare(c.width, c.height, c.out_width, c.out_height);
      Bytes vector_rows(size_t{c.out_width} * c.out_height), baseline_rows(vector_rows.size());
      for (uint32_t y = 0; y < c.out_height; ++y) {
        scaler.row(source.data(), stride, y, 0, c.out_width, vector_rows.data() + size_t{y} * c.out_width);
      }
      force_scale_instructions(ScaleInstructions::kBaseline);
      for (uint32_t y = 0; y < c.out_height; ++y) {
        scaler.row(source.data(), stride, y, 0, c.out_width, baseline_rows.data() + size_t{y} * c.out_width);
      }
      force_scale_instructions(ScaleInstructions::kBest);
      EXPECT_TRUE(vector_rows == baseline_rows);

      double worst = 0;
      bool unscaled_kept = true;
      for (uint32_t y = 0; y < c.out_height; ++y) {
        for (uint32_t x = 0; x < c.out_width; ++x) {
          const uint8_t got = vector_rows[size_t{y} * c.out_width + x];
          const double want = exact_sample(source, stride, c.width, c.height, c.out_width, c.out_height, x, y);
          worst = std::max(worst, std::abs(got - want));
          if (c.width == c.out_width && c.height == c.out_height) unscaled_kept &= got == source[y * stride + x];
        }
      }
      // A weight rounded to within 1/128 moves a blend of a 255 step by up to 2, in each of the two
      // blends; each rounding adds up to a half.
      EXPECT_LE(worst, smooth ? 1.5 : 5.0);
      EXPECT_TRUE(unscaled_kept);

      // Parts of rows starting anywhere, into buffers that end where the part ends.
      const uint32_t parts[][2] = {{1, c.out_width},
                                   {c.out_width / 3 + 1, c.out_width / 3 + 1 + c.out_width / 2},
                                   {c.out_width - 1, c.out_width},
                                   {8 % c.out_width, c.out_width}};
      for (const auto& [first, end] : parts) {
        if (first >= end) continue;
        for (uint32_t y : {0u, c.out_height / 2, c.out_height - 1}) {
          Bytes part(end - first);
          scaler.row(source.data(), stride, y, first, end, part.data());
          EXPECT_TRUE(std::equal(part.begin(), part.end(), vector_rows.begin() + size_t{y} * c.out_width + first))
              << "row " << y << " columns " << first << "-" << end;
        }
      }
    }
  }
}

// A picture's pixels are its scaled planes converted, each pixel with the chroma of its 2 x 2
// block at the output size; a region of it, at odd columns and rows too, holds the whole
// picture's bytes there and nothing past its rows.
TEST(PlaneScale, PictureIsItsScaledPlanesConvertedInAnyRegion) {
  struct Case {
    uint32_t width, height, out_width, out_height;
  };
  const Case cases[] = {{1920, 1080, 1713, 963}, {101, 77, 53, 40}, {40, 30, 79, 59}, {33, 21, 33, 21}};
  uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " -> " << c.out_width << "x" << c.out_height);
    Bytes planes(packed_i420_size(c.width, c.height));
    const uint32_t cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
    const Bytes luma = plane(c.width, c.height, c.width, seed++, false);
    const Bytes u = plane(cw, ch, cw, seed++, true);
    const Bytes v = plane(cw, ch, cw, seed++, false);
    std::copy(luma.begin(), luma.end(), planes.begin());
    std::copy(u.begin(), u.end(), planes.begin() + luma.size());
    std::copy(v.begin(), v.end(), planes.begin() + luma.size() + u.size());
    const I420View picture = packed_i420(planes.data(), c.width, c.height);

    // The expected picture: each plane scaled on its own, then converted as one I420 picture.
    const uint32_t ocw = (c.out_width + 1) / 2, och = (c.out_height + 1) / 2;
    Bytes scaled(packed_i420_size(c.out_width, c.out_height));
    PlaneScaler luma_scaler, chroma_scaler;
    luma_scaler.prepare(c.width, c.height, c.out_width, c.out_height);
    chroma_scaler.prepare(cw, ch, ocw, och);
    const I420View out_view = packed_i420(scaled.data(), c.out_width, c.out_height);
    for (uint32_t y = 0; y < c.out_height; ++y) {
      luma_scaler.row(picture.y, picture.y_stride, y, 0, c.out_width,
                      const_cast<uint8_t*>(out_view.y) + y * c.out_width);
    }
    for (uint32_t y = 0; y < och; ++y) {
      chroma_scaler.row(picture.u, picture.uv_stride, y, 0, ocw, const_cast<uint8_t*>(out_view.u) + y * ocw);
      chroma_scaler.row(picture.v, picture.uv_stride, y, 0, ocw, const_cast<uint8_t*>(out_view.v) + y * ocw);
    }
    const Bytes whole = i420_to_rgba(out_view);

    PictureScaler scaler;
    const PictureRect regions[] = {{0, 0, c.out_width, c.out_height},
                                   {1, 1, c.out_width - 1, c.out_height - 1},
                                   {c.out_width / 2 + 1, c.out_height / 3, c.out_width / 4 + 1, c.out_height / 2},
                                   {c.out_width - 1, c.out_height - 1, 1, 1}};
    for (const PictureRect& region : regions) {
      SCOPED_TRACE(::testing::Message() << "region " << region.x << "," << region.y << " " << region.width << "x"
                                        << region.height);
      const size_t row_bytes = size_t{region.width} * 4 + 8;
      Bytes out(row_bytes * region.height, 0xA5);
      scaler.region(picture, c.out_width, c.out_height, region, out.data(), row_bytes);
      bool same = true, padding_kept = true;
      for (uint32_t y = 0; y < region.height; ++y) {
        const uint8_t* got = out.data() + y * row_bytes;
        const uint8_t* want = whole.data() + ((size_t{region.y} + y) * c.out_width + region.x) * 4;
        same = same && std::equal(got, got + size_t{region.width} * 4, want);
        padding_kept = padding_kept && std::all_of(got + size_t{region.width} * 4, got + row_bytes,
                                                   [](uint8_t b) { return b == 0xA5; });
      }
      EXPECT_TRUE(same);
      EXPECT_TRUE(padding_kept);
    }
  }
}

}  // namespace
}  // namespace jx::plane_scale_test
