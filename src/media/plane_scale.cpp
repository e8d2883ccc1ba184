// Fixed-point bilinear scaling of picture planes for display. The vector path and the one-sample
// path use the same integer operations: (a * (64 - w) + b * w + 32) >> 6, first between two
// source rows, then between two samples of the blended row; so both give the same bytes.

#include "media/plane_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/scale.h"

namespace jx {

namespace {

constexpr uint32_t kGroup = 8;    // output samples per vector group
constexpr uint32_t kWindow = 16;  // source bytes a group's samples lie within
constexpr uint32_t kScale = 64;   // weights are sixty-fourths
constexpr uint32_t kWeightShift = 6;

// The taps of a side of `source` samples resampled to `out`: the source position of each output
// sample's centre, its two neighbours and the weight of the right one. A weight that rounds to
// the whole step takes the right sample alone.
std::vector<PlaneScaler::Tap> plane_taps(uint32_t source, uint32_t out) {
  std::vector<PlaneScaler::Tap> taps(out);
  for (uint32_t j = 0; j < out; ++j) {
    const double s = (j + 0.5) * source / out - 0.5;
    const double floor_s = std::floor(s);
    uint32_t i0 = floor_s > 0 ? std::min(static_cast<uint32_t>(floor_s), source - 1) : 0;
    uint32_t i1 = std::min(i0 + 1, source - 1);
    auto weight = static_cast<uint32_t>(std::lround(std::clamp(s - i0, 0.0, 1.0) * kScale));
    if (weight >= kScale) {
      i0 = i1;
      weight = 0;
    }
    if (weight == 0) i1 = i0;
    taps[j] = {i0, i1, static_cast<uint8_t>(weight)};
  }
  return taps;
}

inline uint8_t blend(uint32_t a, uint32_t b, uint32_t weight) {
  return static_cast<uint8_t>((a * (kScale - weight) + b * weight + kScale / 2) >> kWeightShift);
}

void blend_rows(const uint8_t* top, const uint8_t* bottom, uint32_t weight, uint32_t begin, uint32_t end,
                uint8_t* out) {
  for (uint32_t i = begin; i < end; ++i) out[i] = blend(top[i], bottom[i], weight);
}

#if defined(__x86_64__)

#define JX_AVX2 [[gnu::target("avx2")]]

// 32 samples a step: the two rows' bytes interleaved, multiplied by (64 - w, w) and summed.
JX_AVX2 void blend_rows_avx2(const uint8_t* top, const uint8_t* bottom, uint32_t weight, uint32_t begin, uint32_t end,
                             uint8_t* out) {
  const __m256i weights = _mm256_set1_epi16(static_cast<int16_t>((kScale - weight) | weight << 8));
  const __m256i half = _mm256_set1_epi16(kScale / 2);
  uint32_t i = begin;
  for (; i + 32 <= end; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + i));
    const __m256i low = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), weights), half), kWeightShift);
    const __m256i high = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), weights), half), kWeightShift);
    // Both unpacks and the pack work within each 16-byte half, so the order comes back whole.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(low, high));
  }
  blend_rows(top, bottom, weight, i, end, out);
}

#endif  // __x86_64__

// What the vector path needs of a prepared scaler, for one source row.
struct Groups {
  const uint32_t* base;
  const uint8_t* fits;
  const uint8_t* places;
  const uint8_t* weights;
  size_t count;
  uint32_t readable;  // bytes of the source row that may be read

  bool usable(uint32_t group) const { return group < count && fits[group] != 0 && base[group] + kWindow <= readable; }
};

#if defined(__x86_64__)

// One group of eight output samples: the 16 source bytes from the group's base, each sample's
// two bytes shuffled next to each other, multiplied by their weights and summed.
JX_AVX2 __m128i group8(const uint8_t* source, const Groups& groups, uint32_t group) {
  const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + groups.base[group]));
  const __m128i pairs = _mm_shuffle_epi8(
      window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(groups.places + size_t{group} * kWindow)));
  const __m128i sums = _mm_maddubs_epi16(
      pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(groups.weights + size_t{group} * kWindow)));
  return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(kScale / 2)), kWeightShift);
}

// Output samples from x (a group's first) on, a group or two at a time while the groups are
// usable and end before `end`; out[0] is sample `first`. Returns the first sample not written.
JX_AVX2 uint32_t along_row_avx2(const uint8_t* source, const Groups& groups, uint32_t x, uint32_t first, uint32_t end,
                                uint8_t* out) {
  while (x + 2 * kGroup <= end && groups.usable(x / kGroup) && groups.usable(x / kGroup + 1)) {
    const uint32_t g = x / kGroup;
    const __m128i samples = _mm_packus_epi16(group8(source, groups, g), group8(source, groups, g + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (x - first)), samples);
    x += 2 * kGroup;
  }
  if (x + kGroup <= end && groups.usable(x / kGroup)) {
    const __m128i samples = _mm_packus_epi16(group8(source, groups, x / kGroup), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (x - first)), samples);
    x += kGroup;
  }
  return x;
}

#endif  // __x86_64__

}  // namespace

void PlaneScaler::prepare(uint32_t source_width, uint32_t source_height, uint32_t out_width, uint32_t out_height) {
  if (source_width == source_width_ && source_height == source_height_ && out_width == out_width_ &&
      out_height == out_height_) {
    return;
  }
  source_width_ = source_width;
  source_height_ = source_height;
  out_width_ = out_width;
  out_height_ = out_height;
  columns_ = plane_taps(source_width, out_width);
  rows_ = plane_taps(source_height, out_height);
  const uint32_t groups = out_width / kGroup;
  group_base_.assign(groups, 0);
  group_fits_.assign(groups, 0);
  group_places_.assign(size_t{groups} * kWindow, 0);
  group_weights_.assign(size_t{groups} * kWindow, 0);
  for (uint32_t g = 0; g < groups; ++g) {
    const Tap* taps = columns_.data() + size_t{g} * kGroup;
    const uint32_t base = taps[0].i0;
    group_base_[g] = base;
    if (taps[kGroup - 1].i1 - base >= kWindow) continue;
    group_fits_[g] = 1;
    for (uint32_t k = 0; k < kGroup; ++k) {
      group_places_[size_t{g} * kWindow + 2 * k] = static_cast<uint8_t>(taps[k].i0 - base);
      group_places_[size_t{g} * kWindow + 2 * k + 1] = static_cast<uint8_t>(taps[k].i1 - base);
      group_weights_[size_t{g} * kWindow + 2 * k] = static_cast<uint8_t>(kScale - taps[k].weight);
      group_weights_[size_t{g} * kWindow + 2 * k + 1] = taps[k].weight;
    }
  }
  blended_.assign(size_t{source_width} + kWindow, 0);
}

void PlaneScaler::row(const uint8_t* plane, size_t stride, uint32_t y, uint32_t first, uint32_t end, uint8_t* out) {
  if (first >= end) return;
  const Tap& tap = rows_[y];
  const uint32_t lowest = columns_[first].i0;
  const uint32_t highest = columns_[end - 1].i1 + 1;
  const uint8_t* top = plane + tap.i0 * stride;
  [[maybe_unused]] const bool vectors = scale_instructions_in_use() != ScaleInstructions::kBaseline;
  // The source row the samples are taken from, and how many of its bytes may be read: a plane's
  // row may be the last bytes of its buffer, the blended row has room after it.
  const uint8_t* source = top;
  uint32_t readable = source_width_;
  if (tap.weight != 0) {
    const uint8_t* bottom = plane + tap.i1 * stride;
#if defined(__x86_64__)
    if (vectors) {
      blend_rows_avx2(top, bottom, tap.weight, lowest, highest, blended_.data());
    } else {
      blend_rows(top, bottom, tap.weight, lowest, highest, blended_.data());
    }
#else
    blend_rows(top, bottom, tap.weight, lowest, highest, blended_.data());
#endif
    source = blended_.data();
    readable = source_width_ + kWindow;
  }
  const Groups groups{group_base_.data(),    group_fits_.data(), group_places_.data(),
                      group_weights_.data(), group_fits_.size(), readable};
  uint32_t x = first;
  while (x < end) {
#if defined(__x86_64__)
    if (vectors && x % kGroup == 0 && x + kGroup <= end && groups.usable(x / kGroup)) {
      x = along_row_avx2(source, groups, x, first, end, out);
      continue;
    }
#endif
    const Tap& column = columns_[x];
    out[x - first] = blend(source[column.i0], source[column.i1], column.weight);
    ++x;
  }
}

void PictureScaler::region(const I420View& picture, uint32_t out_width, uint32_t out_height, const PictureRect& area,
                           uint8_t* out, size_t out_row_bytes) {
  if (area.empty() || area.right() > out_width || area.bottom() > out_height || picture.width == 0 ||
      picture.height == 0) {
    return;
  }
  luma_.prepare(picture.width, picture.height, out_width, out_height);
  chroma_.prepare((picture.width + 1) / 2, (picture.height + 1) / 2, (out_width + 1) / 2, (out_height + 1) / 2);
  // The scaled rows start at an even column, where a pixel pair shares its chroma sample.
  const uint32_t left = area.x & ~uint32_t{1};
  const auto right = static_cast<uint32_t>(area.right());
  const uint32_t chroma_left = left / 2;
  const uint32_t chroma_right = (right + 1) / 2;
  y_.resize(right - left);
  u_.resize(chroma_right - chroma_left);
  v_.resize(chroma_right - chroma_left);
  const bool odd = area.x != left;
  if (odd) odd_row_.resize(size_t{right - left} * 4);
  int64_t chroma_row = -1;
  for (uint32_t y = area.y; y < area.bottom(); ++y) {
    luma_.row(picture.y, picture.y_stride, y, left, right, y_.data());
    if (y / 2 != chroma_row) {
      chroma_row = y / 2;
      chroma_.row(picture.u, picture.uv_stride, y / 2, chroma_left, chroma_right, u_.data());
      chroma_.row(picture.v, picture.uv_stride, y / 2, chroma_left, chroma_right, v_.data());
    }
    const I420View row{y_.data(), u_.data(), v_.data(), right - left, chroma_right - chroma_left, right - left, 1};
    uint8_t* destination = out + (y - area.y) * out_row_bytes;
    if (odd) {
      i420_to_rgba_area(row, PictureRect{0, 0, right - left, 1}, odd_row_.data());
      std::memcpy(destination, odd_row_.data() + 4, size_t{area.width} * 4);
    } else {
      i420_to_rgba_area(row, PictureRect{0, 0, area.width, 1}, destination);
    }
  }
}

}  // namespace jx
