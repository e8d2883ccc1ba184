/*
 * Decides how far a captured picture must shrink and carries the reduction out. scale_for_limit
 * asks reduction_for, which derives the size from scale_factor and reduced_size and picks the
 * resampler; reduce_into then runs it. Area averaging works wholly in integers, with floating
 * point confined to choosing the size.
 */
#include "media/scale.h"

#include <algorithm>
#include <cmath>

namespace jx {

namespace {

constexpr double kMaxPixels = 33'177'600.0;  // 7680 x 4320

// The 7680 edge never decides the result, because scale_factor also applies 3840 whenever a preset
// is in use.
double preset_edge(uint8_t preset) {
  switch (preset) {
    case 0:
      return 1280.0;
    case 1:
      return 1920.0;
    default:
      return 7680.0;
  }
}

// For example, 768 at a factor of 1280 / 1366 is 719.6, cut to 719 and then made even as 718. The
// floor of 2 keeps a side from becoming zero.
uint32_t reduced_side(uint32_t side, double factor) {
  auto value = static_cast<uint32_t>(factor * side);
  if (value < 3) value = 2;
  return value & ~uint32_t{1};
}

}  // namespace

double scale_factor(uint32_t width, uint32_t height, const ScaleLimit& limit) {
  const double w = width;
  const double h = height;
  const double longest = std::max(w, h);
  // The factor applies to both sides, so the area shrinks by its square; hence the root.
  double s = std::sqrt(kMaxPixels / (w * h));
  const double edge = limit.custom_edge ? static_cast<double>(*limit.custom_edge) : preset_edge(limit.preset);
  s = std::min(s, edge / longest);
  // A custom edge skips these two limits but not the pixel limit. With preset 2, 3840 x 2400 gets
  // min(1, 2160 / 2400) = 0.9 from them.
  if (!limit.custom_edge) {
    s = std::min(s, 3840.0 / longest);
    s = std::min(s, 2160.0 / std::min(w, h));
  }
  return s;
}

std::pair<uint32_t, uint32_t> reduced_size(uint32_t width, uint32_t height, double factor) {
  return {reduced_side(width, factor), reduced_side(height, factor)};
}

// Both lengths are laid on a line of n * m units, where a source sample spans m units and an
// output sample n; a weight is their overlap. For n = 5, m = 2, output 0 covers units 0 to 5 and
// gets (0, 2), (1, 2), (2, 1); output 1 gets (2, 1), (3, 2), (4, 2).
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> area_resample_weights(uint32_t n, uint32_t m) {
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> weights(m);
  const uint64_t n64 = n;
  const uint64_t m64 = m;
  for (uint64_t i = 0; i < m64; ++i) {
    const uint64_t begin = n64 * i;
    const uint64_t end = n64 * (i + 1);
    const uint64_t first = begin / m64;
    const uint64_t last = (end + m64 - 1) / m64;  // one past the last source index
    auto& list = weights[i];
    list.reserve(last - first);
    for (uint64_t k = first; k < last; ++k) {
      const uint64_t weight = std::min(end, m64 * (k + 1)) - std::max(begin, m64 * k);
      list.emplace_back(static_cast<uint32_t>(k), static_cast<uint32_t>(weight));
    }
  }
  return weights;
}

CapturedFrame area_resample(const CapturedFrame& source, uint32_t out_width, uint32_t out_height) {
  const uint32_t sw = source.width;
  const uint32_t sh = source.height;
  const auto column_weights = area_resample_weights(sw, out_width);
  const auto row_weights = area_resample_weights(sh, out_height);
  // Column weights add up to sw and row weights to sh, so dividing by their product gives the
  // mean, which stays within a byte. Half of it is added for rounding.
  const uint64_t divisor = static_cast<uint64_t>(sw) * sh;
  const uint64_t half = divisor / 2;

  CapturedFrame out;
  out.width = out_width;
  out.height = out_height;
  out.rgba.resize(static_cast<size_t>(out_width) * out_height * 4);

  // The sum is separable: each source row is first reduced horizontally, then rows are
  // weighted and added. Exact integer sums make the order irrelevant, so the result equals
  // the sum over the whole source block.
  std::vector<uint64_t> horizontal(static_cast<size_t>(out_width) * 4);
  std::vector<uint64_t> accumulator(static_cast<size_t>(out_width) * 4);
  for (uint32_t oy = 0; oy < out_height; ++oy) {
    std::fill(accumulator.begin(), accumulator.end(), 0);
    // A source row straddling two output rows is visited for both, each time with its share of the
    // weight.
    for (const auto& [sy, wy] : row_weights[oy]) {
      const uint8_t* row = source.rgba.data() + static_cast<size_t>(sy) * sw * 4;
      for (uint32_t ox = 0; ox < out_width; ++ox) {
        uint64_t sums[4] = {0, 0, 0, 0};
        for (const auto& [sx, wx] : column_weights[ox]) {
          const uint8_t* p = row + static_cast<size_t>(sx) * 4;
          for (int c = 0; c < 4; ++c) sums[c] += uint64_t{wx} * p[c];
        }
        for (int c = 0; c < 4; ++c) horizontal[ox * 4 + c] = sums[c];
      }
      for (size_t i = 0; i < accumulator.size(); ++i) accumulator[i] += uint64_t{wy} * horizontal[i];
    }
    uint8_t* dst = out.rgba.data() + static_cast<size_t>(oy) * out_width * 4;
    for (size_t i = 0; i < accumulator.size(); ++i) {
      dst[i] = static_cast<uint8_t>((accumulator[i] + half) / divisor);
    }
  }
  return out;
}

std::optional<Reduction> reduction_for(uint32_t width, uint32_t height, const ScaleLimit& limit) {
  const double s = scale_factor(width, height, limit);
  // A 0 x 0 picture yields an infinite factor and leaves here, unchanged.
  if (!(s < 1.0)) return std::nullopt;
  const auto [out_width, out_height] = reduced_size(width, height, s);
  // Possible for tiny pictures: a side of 2 is cut to 1 or 0 and raised back to 2.
  if (out_width == width && out_height == height) return std::nullopt;
  // Exactly half stays bilinear: 3840 to 1920 compares 3840 < 3840. The 64-bit factor keeps the
  // doubling from wrapping.
  return Reduction{out_width, out_height, 2ull * out_width < width || 2ull * out_height < height};
}

void reduce_into(const CapturedFrame& picture, const Reduction& reduction, CapturedFrame& out) {
  if (reduction.by_area) {
    out = area_resample(picture, reduction.width, reduction.height);
  } else {
    bilinear_resample_into(picture, reduction.width, reduction.height, out);
  }
}

// Taking the picture by value lets an unreduced one be moved through without copying its pixels.
CapturedFrame scale_for_limit(CapturedFrame picture, const ScaleLimit& limit) {
  const std::optional<Reduction> reduction = reduction_for(picture.width, picture.height, limit);
  if (!reduction) return picture;
  CapturedFrame out;
  reduce_into(picture, *reduction, out);
  return out;
}

}  // namespace jx
