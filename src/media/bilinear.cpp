// Bilinear reduction (by at most half on each side) with the prescribed single-precision
// arithmetic, on the processor's best vector instructions.
//
// The interpolation is separable as prescribed: each output pixel first blends two pixels of a
// source row (top from row y0, bottom from row y1, with the column's fx), then blends those two
// with the row's fy. A source row's horizontal blend is the same for every output row that
// uses it, so it is computed once into a row of floats (four per output pixel) and the vertical
// blend reads two such rows. Every vector operation is the scalar operation of the formula on
// the same operands in the same order (no fused multiply-adds), so all paths give the same
// bytes as the pixel-by-pixel form.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/scale.h"

namespace jx {

namespace {

std::atomic<ScaleInstructions> forced_level{ScaleInstructions::kBest};

struct Tap {
  uint32_t i0;
  uint32_t i1;
  float f;
};

std::vector<Tap> bilinear_taps(uint32_t source_length, uint32_t out_length) {
  std::vector<Tap> taps(out_length);
  for (uint32_t j = 0; j < out_length; ++j) {
    const double s = (j + 0.5) * source_length / out_length - 0.5;
    const double floor_s = std::floor(s);
    const uint32_t i0 = floor_s > 0 ? static_cast<uint32_t>(floor_s) : 0;
    const uint32_t i1 = std::min(i0 + 1, source_length - 1);
    const double f = std::clamp(s - i0, 0.0, 1.0);
    taps[j] = {i0, i1, static_cast<float>(f)};
  }
  return taps;
}

// What a reduction from one size to another needs besides the pictures, kept per thread between
// calls so that the capture loop's pictures of one size reuse it.
struct BilinearPlan {
  uint32_t source_width = 0, source_height = 0, out_width = 0, out_height = 0;
  std::vector<Tap> columns;
  std::vector<Tap> rows;
  std::vector<float> fx4;         // each column's fx, once per channel
  std::vector<uint32_t> offsets;  // each column's left source pixel, in bytes
  // Columns [0, paired) take two neighbouring source pixels (all of them when reducing; only
  // the last column of an unreduced side repeats its pixel).
  uint32_t paired = 0;
  // Groups of four columns [0, 4 * windows) whose eight source values lie within eight pixels
  // from the group's first one, inside the row: `window_index` picks them ([p0 of the four |
  // p1 of the four], pixel indices relative to the group's first pixel).
  uint32_t windows = 0;
  std::vector<uint32_t> window_index;
  struct Blended {
    int64_t source_row = -1;
    std::vector<float> values;
  };
  Blended blended[2];

  void prepare(uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh);
};

void BilinearPlan::prepare(uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh) {
  blended[0].source_row = blended[1].source_row = -1;
  if (sw == source_width && sh == source_height && ow == out_width && oh == out_height) return;
  source_width = sw;
  source_height = sh;
  out_width = ow;
  out_height = oh;
  columns = bilinear_taps(sw, ow);
  rows = bilinear_taps(sh, oh);
  fx4.assign(size_t{ow} * 4, 0.0f);
  offsets.assign(ow, 0);
  paired = 0;
  for (uint32_t ox = 0; ox < ow; ++ox) {
    std::fill_n(fx4.begin() + size_t{ox} * 4, 4, columns[ox].f);
    offsets[ox] = columns[ox].i0 * 4;
    if (columns[ox].i1 == columns[ox].i0 + 1 && paired == ox) ++paired;
  }
  windows = 0;
  window_index.clear();
  for (uint32_t ox = 0; ox + 4 <= paired; ox += 4) {
    const uint32_t first = columns[ox].i0;
    if (columns[ox + 3].i1 - first >= 8 || first + 8 > sw) break;
    for (uint32_t k = 0; k < 4; ++k) window_index.push_back(columns[ox + k].i0 - first);
    for (uint32_t k = 0; k < 4; ++k) window_index.push_back(columns[ox + k].i1 - first);
    ++windows;
  }
  for (Blended& row : blended) row.values.assign(size_t{ow} * 4, 0.0f);
}

// --- Baseline: one value at a time -----------------------------------------------------------

// Horizontal blend of output pixels [begin, end) of one source row.
void blend_columns(const uint8_t* row, const Tap* columns, uint32_t begin, uint32_t end, float* out) {
  for (uint32_t ox = begin; ox < end; ++ox) {
    const Tap& tx = columns[ox];
    const uint8_t* p0 = row + static_cast<size_t>(tx.i0) * 4;
    const uint8_t* p1 = row + static_cast<size_t>(tx.i1) * 4;
    for (int c = 0; c < 4; ++c) {
      out[ox * 4 + c] = static_cast<float>(p0[c]) + (static_cast<float>(p1[c]) - static_cast<float>(p0[c])) * tx.f;
    }
  }
}

// Rounding: adding the largest float below one half and cutting toward zero gives the nearest
// integer with ties away from zero (what std::round gives) for every float from -4 to 300
// (checked for each of them), which covers what the blend can produce; the result is then
// limited to 0..255. Unlike std::round, this compiles to plain vector instructions.
constexpr float kBelowHalf = 0.49999997f;

// Vertical blend of values [begin, end) of two blended rows, rounded to the nearest integer
// (ties away from zero) and limited to 0..255.
void blend_rows(const float* top, const float* bottom, float fy, size_t begin, size_t end, uint8_t* dst) {
  for (size_t i = begin; i < end; ++i) {
    const float value = (bottom[i] - top[i]) * fy + top[i];
    dst[i] = static_cast<uint8_t>(std::clamp(static_cast<int32_t>(value + kBelowHalf), 0, 255));
  }
}

// Reduction to exactly half on both sides: every fx and fy is 0.5, so each step of the blend
// is exact in single precision and the result is the mean of the 2 x 2 block, rounded half
// up: (sum + 2) / 4 in integers gives the same bytes.
void halve_rows(const uint8_t* row0, const uint8_t* row1, uint32_t begin, uint32_t end, uint8_t* dst) {
  for (uint32_t ox = begin; ox < end; ++ox) {
    const uint8_t* a = row0 + size_t{ox} * 8;
    const uint8_t* b = row1 + size_t{ox} * 8;
    for (int c = 0; c < 4; ++c) dst[ox * 4 + c] = static_cast<uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
  }
}

#if defined(__x86_64__)

// The vector paths round as blend_rows does; their saturating packs limit to 0..255.

// --- AVX2 ------------------------------------------------------------------------------------

#define JX_AVX2 [[gnu::target("avx2")]]
#define JX_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

// A pixel and its right neighbour as eight floats: [p0 | p1].
JX_AVX2_INLINE __m256 pixel_pair(const uint8_t* row, uint32_t offset) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + offset))));
}

// Two output pixels from their pairs a and b: p0 + (p1 - p0) * fx.
JX_AVX2_INLINE void blend_pairs(__m256 a, __m256 b, const float* fx, float* dst) {
  const __m256 p0 = _mm256_permute2f128_ps(a, b, 0x20);
  const __m256 p1 = _mm256_permute2f128_ps(a, b, 0x31);
  _mm256_storeu_ps(dst, _mm256_add_ps(p0, _mm256_mul_ps(_mm256_sub_ps(p1, p0), _mm256_loadu_ps(fx))));
}

// Output pixels [begin, end) of one source row, four per step over the paired columns.
JX_AVX2 void blend_columns_avx2(const BilinearPlan& plan, const uint8_t* row, uint32_t begin, uint32_t end,
                                float* out) {
  const uint32_t* offsets = plan.offsets.data();
  const float* fx4 = plan.fx4.data();
  const uint32_t paired = std::min(end, plan.paired);
  uint32_t ox = begin;
  for (; ox + 4 <= paired; ox += 4) {
    _mm_prefetch(reinterpret_cast<const char*>(row + offsets[ox]) + 1024, _MM_HINT_T0);
    const __m256 a = pixel_pair(row, offsets[ox]);
    const __m256 b = pixel_pair(row, offsets[ox + 1]);
    const __m256 c = pixel_pair(row, offsets[ox + 2]);
    const __m256 d = pixel_pair(row, offsets[ox + 3]);
    blend_pairs(a, b, fx4 + size_t{ox} * 4, out + size_t{ox} * 4);
    blend_pairs(c, d, fx4 + size_t{ox} * 4 + 8, out + size_t{ox} * 4 + 8);
  }
  blend_columns(row, plan.columns.data(), ox, end, out);
}

// Eight values of the vertical blend, rounded, as 32-bit integers.
JX_AVX2_INLINE __m256i blend_rounded(const float* top, const float* bottom, __m256 weight) {
  const __m256 t = _mm256_loadu_ps(top);
  const __m256 value = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(bottom), t), weight), t);
  return _mm256_cvttps_epi32(_mm256_add_ps(value, _mm256_set1_ps(kBelowHalf)));
}

// Eight output pixels (32 values) per step.
JX_AVX2 void blend_rows_avx2(const float* top, const float* bottom, float fy, size_t count, uint8_t* dst) {
  const __m256 weight = _mm256_set1_ps(fy);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i w0 = blend_rounded(top + i, bottom + i, weight);
    const __m256i w1 = blend_rounded(top + i + 8, bottom + i + 8, weight);
    const __m256i w2 = blend_rounded(top + i + 16, bottom + i + 16, weight);
    const __m256i w3 = blend_rounded(top + i + 24, bottom + i + 24, weight);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(w0, w1), _mm256_packs_epi32(w2, w3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permutevar8x32_epi32(bytes, order));
  }
  blend_rows(top, bottom, fy, i, count, dst);
}

// The sums of each channel over neighbouring pixel pairs of 32 bytes of two rows, as 16-bit
// values: within each 128-bit lane the same channel of two neighbouring pixels is put side by
// side, so that one multiply-add with ones sums them.
JX_AVX2_INLINE __m256i pair_sums(const uint8_t* top, const uint8_t* bottom) {
  const __m256i neighbours = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                              7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, neighbours), ones),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, neighbours), ones));
}

// Eight output pixels per step: 64 bytes of each source row.
JX_AVX2 void halve_rows_avx2(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* dst) {
  const __m256i two = _mm256_set1_epi16(2);
  uint32_t ox = 0;
  for (; ox + 8 <= width; ox += 8) {
    const uint8_t* a = row0 + size_t{ox} * 8;
    const uint8_t* b = row1 + size_t{ox} * 8;
    _mm_prefetch(reinterpret_cast<const char*>(a) + 1024, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b) + 1024, _MM_HINT_T0);
    const __m256i first = _mm256_srli_epi16(_mm256_add_epi16(pair_sums(a, b), two), 2);
    const __m256i second = _mm256_srli_epi16(_mm256_add_epi16(pair_sums(a + 32, b + 32), two), 2);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + size_t{ox} * 4), packed);
  }
  halve_rows(row0, row1, ox, width, dst);
}

// --- AVX-512 (F, BW, VL): four output pixels in one register --------------------------------

// GCC 12's AVX-512 headers start some conversions from an undefined register and then warn
// that it may be used uninitialised; the instructions overwrite all of it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define JX_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl,avx2")]]
#define JX_AVX512_INLINE [[gnu::target("avx512f,avx512bw,avx512vl,avx2"), gnu::always_inline]] inline

// Output pixels [begin, end) of one source row (`begin` a multiple of four), four per step
// over the column groups that one 32-byte load covers: one permutation picks [p0 of the four |
// p1 of the four]. The rest goes the AVX2 way.
JX_AVX512 void blend_columns_avx512(const BilinearPlan& plan, const uint8_t* row, uint32_t begin, uint32_t end,
                                    float* out) {
  const uint32_t* offsets = plan.offsets.data();
  const float* fx4 = plan.fx4.data();
  const uint32_t* index = plan.window_index.data();
  const uint32_t groups = std::min(end / 4, plan.windows);
  uint32_t group = begin / 4;
  for (; group < groups; ++group) {
    const uint32_t ox = group * 4;
    const uint8_t* first = row + offsets[ox];
    _mm_prefetch(reinterpret_cast<const char*>(first) + 2048, _MM_HINT_T0);
    const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
    const __m256i picked = _mm256_permutevar8x32_epi32(
        window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + size_t{group} * 8)));
    const __m512 p0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_castsi256_si128(picked)));
    const __m512 p1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_extracti128_si256(picked, 1)));
    const __m512 fx = _mm512_loadu_ps(fx4 + size_t{ox} * 4);
    _mm512_storeu_ps(out + size_t{ox} * 4, _mm512_add_ps(p0, _mm512_mul_ps(_mm512_sub_ps(p1, p0), fx)));
  }
  blend_columns_avx2(plan, row, std::max(begin, group * 4), end, out);
}

// Sixteen values of the vertical blend, rounded, as 32-bit integers.
JX_AVX512_INLINE __m512i blend_rounded16(const float* top, const float* bottom, __m512 weight) {
  const __m512 t = _mm512_loadu_ps(top);
  const __m512 value = _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(bottom), t), weight), t);
  return _mm512_cvttps_epi32(_mm512_add_ps(value, _mm512_set1_ps(kBelowHalf)));
}

// Sixteen output pixels (64 values) per step; the saturating packs limit to 0..255 and leave
// the bytes in lane order, which one permutation restores.
JX_AVX512 void blend_rows_avx512(const float* top, const float* bottom, float fy, size_t count, uint8_t* dst) {
  const __m512 weight = _mm512_set1_ps(fy);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const __m512i w0 = blend_rounded16(top + i, bottom + i, weight);
    const __m512i w1 = blend_rounded16(top + i + 16, bottom + i + 16, weight);
    const __m512i w2 = blend_rounded16(top + i + 32, bottom + i + 32, weight);
    const __m512i w3 = blend_rounded16(top + i + 48, bottom + i + 48, weight);
    const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(w0, w1), _mm512_packs_epi32(w2, w3));
    _mm512_storeu_si512(dst + i, _mm512_permutexvar_epi32(order, bytes));
  }
  blend_rows(top, bottom, fy, i, count, dst);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // __x86_64__

ScaleInstructions available_level() {
#if defined(__x86_64__)
  static const ScaleInstructions best = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx2")) {
      return ScaleInstructions::kAvx512;
    }
    return __builtin_cpu_supports("avx2") ? ScaleInstructions::kAvx2 : ScaleInstructions::kBaseline;
  }();
  return best;
#else
  return ScaleInstructions::kBaseline;
#endif
}

// The level this call uses: the best the processor has, or a lower one that was forced.
ScaleInstructions level_in_use() {
  const ScaleInstructions forced = forced_level.load(std::memory_order_relaxed);
  const ScaleInstructions best = available_level();
  if (forced == ScaleInstructions::kBest) return best;
  return static_cast<int>(forced) < static_cast<int>(best) ? forced : best;
}

// Output pixels [begin, end) of the horizontal blend of source row `pixels` into `out`.
void blend_source_row(const BilinearPlan& plan, const uint8_t* pixels, uint32_t begin, uint32_t end, float* out,
                      ScaleInstructions level) {
  switch (level) {
#if defined(__x86_64__)
    case ScaleInstructions::kAvx512:
      return blend_columns_avx512(plan, pixels, begin, end, out);
    case ScaleInstructions::kAvx2:
      return blend_columns_avx2(plan, pixels, begin, end, out);
#endif
    default:
      return blend_columns(pixels, plan.columns.data(), begin, end, out);
  }
}

// The slot for the blended row of source row `y` (`keep` names a row that must stay); `fresh`
// tells whether it still has to be computed.
BilinearPlan::Blended& blended_slot(BilinearPlan& plan, uint32_t y, uint32_t keep, bool& fresh) {
  fresh = false;
  for (BilinearPlan::Blended& row : plan.blended) {
    if (row.source_row == y) return row;
  }
  BilinearPlan::Blended& slot = plan.blended[0].source_row == keep ? plan.blended[1] : plan.blended[0];
  slot.source_row = y;
  fresh = true;
  return slot;
}

void blend_output_row(const float* top, const float* bottom, float fy, size_t count, uint8_t* dst,
                      ScaleInstructions level) {
  switch (level) {
#if defined(__x86_64__)
    case ScaleInstructions::kAvx512:
      return blend_rows_avx512(top, bottom, fy, count, dst);
    case ScaleInstructions::kAvx2:
      return blend_rows_avx2(top, bottom, fy, count, dst);
#endif
    default:
      return blend_rows(top, bottom, fy, 0, count, dst);
  }
}

}  // namespace

void force_scale_instructions(ScaleInstructions level) { forced_level.store(level, std::memory_order_relaxed); }

ScaleInstructions scale_instructions_in_use() { return level_in_use(); }

void bilinear_resample_into(const CapturedFrame& source, uint32_t out_width, uint32_t out_height, CapturedFrame& out) {
  out.width = out_width;
  out.height = out_height;
  // Every byte is written below: a buffer that is already large enough is neither cleared nor
  // moved.
  out.rgba.resize(static_cast<size_t>(out_width) * out_height * 4);
  bilinear_resample_region(source.rgba.data(), source.width, source.height, out_width, out_height,
                           PictureRect{0, 0, out_width, out_height}, out.rgba.data(), size_t{out_width} * 4);
}

namespace {

// The region's pixels, with `row_of(y)` giving source row y; at most two rows are in use at once.
template <typename RowOf>
void resample_region(const RowOf& row_of, uint32_t source_width, uint32_t source_height, uint32_t out_width,
                     uint32_t out_height, const PictureRect& region, uint8_t* out, size_t out_row_bytes) {
  const ScaleInstructions level = level_in_use();
  const uint32_t x0 = region.x;
  const uint32_t x1 = region.x + region.width;

  if (source_width == 2ull * out_width && source_height == 2ull * out_height) {
    for (uint32_t oy = region.y; oy < region.y + region.height; ++oy) {
      const uint8_t* row0 = row_of(2 * oy);
      const uint8_t* row1 = row_of(2 * oy + 1);
      uint8_t* dst = out + (oy - region.y) * out_row_bytes;
#if defined(__x86_64__)
      if (level != ScaleInstructions::kBaseline) {
        halve_rows_avx2(row0 + size_t{x0} * 8, row1 + size_t{x0} * 8, region.width, dst);
        continue;
      }
#endif
      halve_rows(row0 + size_t{x0} * 8, row1 + size_t{x0} * 8, 0, region.width, dst);
    }
    return;
  }

  // Each output row is made in chunks of columns, so that the blended values a chunk needs are
  // still in the nearest cache when the vertical blend reads them. Chunks start on a multiple
  // of four columns (the widest horizontal blend takes four at a time); the columns left of the
  // region that this adds are blended but not written.
  constexpr uint32_t kChunk = 256;
  thread_local BilinearPlan plan;
  plan.prepare(source_width, source_height, out_width, out_height);
  for (uint32_t oy = region.y; oy < region.y + region.height; ++oy) {
    const Tap& ty = plan.rows[oy];
    bool top_fresh = false;
    bool bottom_fresh = false;
    BilinearPlan::Blended& top = blended_slot(plan, ty.i0, ty.i1, top_fresh);
    BilinearPlan::Blended& bottom = blended_slot(plan, ty.i1, ty.i0, bottom_fresh);
    // Only rows not blended yet are read.
    const uint8_t* top_pixels = top_fresh ? row_of(ty.i0) : nullptr;
    const uint8_t* bottom_pixels = bottom_fresh ? row_of(ty.i1) : nullptr;
    uint8_t* dst = out + (oy - region.y) * out_row_bytes - size_t{x0} * 4;
    for (uint32_t begin = x0 / 4 * 4; begin < x1; begin += kChunk) {
      const uint32_t end = std::min(x1, begin + kChunk);
      if (top_fresh) blend_source_row(plan, top_pixels, begin, end, top.values.data(), level);
      if (bottom_fresh) blend_source_row(plan, bottom_pixels, begin, end, bottom.values.data(), level);
      const uint32_t from = std::max(begin, x0);
      const size_t first = size_t{from} * 4;
      blend_output_row(top.values.data() + first, bottom.values.data() + first, ty.f, size_t{end - from} * 4,
                       dst + first, level);
    }
  }
}

}  // namespace

void bilinear_resample_region(const uint8_t* source, uint32_t source_width, uint32_t source_height,
                              uint32_t out_width, uint32_t out_height, const PictureRect& region, uint8_t* out,
                              size_t out_row_bytes) {
  const size_t source_row_bytes = static_cast<size_t>(source_width) * 4;
  resample_region([&](uint32_t y) { return source + y * source_row_bytes; }, source_width, source_height, out_width,
                  out_height, region, out, out_row_bytes);
}

CapturedFrame bilinear_resample(const CapturedFrame& source, uint32_t out_width, uint32_t out_height) {
  CapturedFrame out;
  bilinear_resample_into(source, out_width, out_height, out);
  return out;
}

}  // namespace jx
