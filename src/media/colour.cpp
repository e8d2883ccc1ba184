#include "media/colour.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Eight lanes of one 32-bit value each: eight RGBA pixels or their intermediate sums. On
// processors with AVX2 one operation handles all eight; the baseline build uses two SSE2 halves.
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef uint8_t U8x8 __attribute__((vector_size(8)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));

// The low byte of each of eight 32-bit lanes (values known to be at most 255), as one byte
// shuffle; a plain conversion compiles to lane-by-lane moves.
[[gnu::always_inline]] inline void store_low_bytes(const U32x8& lanes, uint8_t* out) {
  const U8x32 bytes = reinterpret_cast<const U8x32&>(lanes);
  const U8x8 low = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 16, 20, 24, 28);
  std::memcpy(out, &low, sizeof low);
}

// The vector paths read a pixel as one little-endian 32-bit value (R in the low byte); other
// byte orders use the per-pixel code only.
constexpr bool kVectorPixels = std::endian::native == std::endian::little;

std::atomic<bool> baseline_forced{false};

// Pixel (column, row) of the padded picture: columns and rows beyond the source repeat the last.
inline const uint8_t* padded_pixel(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t column,
                                   uint32_t row) {
  const uint32_t c = std::min(column, width - 1);
  const uint32_t r = std::min(row, height - 1);
  return rgba + (static_cast<size_t>(r) * width + c) * 4;
}

// Vectors pass by reference: a 32-byte vector by value would change the calling convention
// between the AVX2 and the baseline build.
[[gnu::always_inline]] inline void load_pixels(U32x8& v, const uint8_t* p) { std::memcpy(&v, p, sizeof v); }

// Y of eight pixels; the largest possible value is 235, so no limit is needed.
[[gnu::always_inline]] inline void luma8(const uint8_t* rgba, uint8_t* out) {
  U32x8 px;
  load_pixels(px, rgba);
  const U32x8 r = px & 0xff;
  const U32x8 g = (px >> 8) & 0xff;
  const U32x8 b = (px >> 16) & 0xff;
  const U32x8 y = ((66 * r + 129 * g + 25 * b) >> 8) + 16;
  store_low_bytes(y, out);
}

// U and V of eight 2 x 2 blocks: 16 pixels of the top row and 16 of the bottom row. The two
// 16-bit fields of (pixel & 0x00ff00ff) hold R and B, those of ((pixel >> 8) & 0x00ff00ff) G and
// alpha; four pixels sum to at most 1020 per field. The offset 32768 exceeds the largest
// negative part (112 x 255), so the sums stay positive and the shift equals the prescribed cut;
// the largest results are 239, so no limit is needed.
[[gnu::always_inline]] inline void chroma8(const uint8_t* top, const uint8_t* bottom, uint8_t* u_out, uint8_t* v_out) {
  U32x8 t0, t1, b0, b1;
  load_pixels(t0, top);
  load_pixels(t1, top + 32);
  load_pixels(b0, bottom);
  load_pixels(b1, bottom + 32);
  const U32x8 rb0 = (t0 & 0x00ff00ff) + (b0 & 0x00ff00ff);
  const U32x8 rb1 = (t1 & 0x00ff00ff) + (b1 & 0x00ff00ff);
  const U32x8 ga0 = ((t0 >> 8) & 0x00ff00ff) + ((b0 >> 8) & 0x00ff00ff);
  const U32x8 ga1 = ((t1 >> 8) & 0x00ff00ff) + ((b1 >> 8) & 0x00ff00ff);
  const U32x8 rb = __builtin_shufflevector(rb0, rb1, 0, 2, 4, 6, 8, 10, 12, 14) +
                   __builtin_shufflevector(rb0, rb1, 1, 3, 5, 7, 9, 11, 13, 15);
  const U32x8 ga = __builtin_shufflevector(ga0, ga1, 0, 2, 4, 6, 8, 10, 12, 14) +
                   __builtin_shufflevector(ga0, ga1, 1, 3, 5, 7, 9, 11, 13, 15);
  const U32x8 r = (rb & 0xffff) >> 2;
  const U32x8 b = rb >> 18;
  const U32x8 g = (ga & 0xffff) >> 2;
  const U32x8 u = (112 * b + 32768 - 38 * r - 74 * g) >> 8;
  const U32x8 v = (112 * r + 32768 - 94 * g - 18 * b) >> 8;
  store_low_bytes(u, u_out);
  store_low_bytes(v, v_out);
}

// One pair of output rows from column `first` (a multiple of 16) on: `top` and `bottom` are
// source rows (the same row when the bottom one is padding), `y0`/`y1` the luma rows,
// `u_row`/`v_row` the chroma row.
[[gnu::always_inline]] inline void convert_row_pair(const uint8_t* top, const uint8_t* bottom, uint32_t width,
                                                    uint32_t even_width, uint8_t* y0, uint8_t* y1, uint8_t* u_row,
                                                    uint8_t* v_row, uint32_t first = 0) {
  uint32_t column = first;
  if constexpr (kVectorPixels) {
    const uint32_t whole = std::min(width, even_width);
    for (; column + 8 <= whole; column += 8) {
      luma8(top + size_t{column} * 4, y0 + column);
      luma8(bottom + size_t{column} * 4, y1 + column);
    }
    for (uint32_t pair = first / 2; pair + 8 <= whole / 2; pair += 8) {
      chroma8(top + size_t{pair} * 8, bottom + size_t{pair} * 8, u_row + pair, v_row + pair);
    }
  }
  for (uint32_t x = column; x < even_width; ++x) {
    const uint8_t* p = top + size_t{std::min(x, width - 1)} * 4;
    const uint8_t* q = bottom + size_t{std::min(x, width - 1)} * 4;
    y0[x] = rgb_to_y(p[0], p[1], p[2]);
    y1[x] = rgb_to_y(q[0], q[1], q[2]);
  }
  const uint32_t first_pair = kVectorPixels ? std::min(width, even_width) / 2 / 8 * 8 : 0;
  for (uint32_t pair = first_pair; pair < even_width / 2; ++pair) {
    const uint32_t left = std::min(2 * pair, width - 1) * 4;
    const uint32_t right = std::min(2 * pair + 1, width - 1) * 4;
    const uint32_t r = (uint32_t{top[left]} + top[right] + bottom[left] + bottom[right]) >> 2;
    const uint32_t g = (uint32_t{top[left + 1]} + top[right + 1] + bottom[left + 1] + bottom[right + 1]) >> 2;
    const uint32_t b = (uint32_t{top[left + 2]} + top[right + 2] + bottom[left + 2] + bottom[right + 2]) >> 2;
    u_row[pair] = rgb_to_u(r, g, b);
    v_row[pair] = rgb_to_v(r, g, b);
  }
}

// Output rows [first_row, end_row) of the conversion: the bounds are even (or end_row is the
// even height), the rows outside are left as they are.
struct RowRange {
  uint32_t first;
  uint32_t end;
};

[[gnu::always_inline]] inline void rgba_to_i420_rows(const uint8_t* src, uint32_t width, uint32_t height,
                                                     uint32_t even_width, uint32_t even_height, RowRange rows,
                                                     uint8_t* out) {
  uint8_t* y_plane = out;
  uint8_t* u_plane = out + static_cast<size_t>(even_width) * even_height;
  uint8_t* v_plane = u_plane + static_cast<size_t>(even_width / 2) * (even_height / 2);
  const uint32_t chroma_width = even_width / 2;
  for (uint32_t row = rows.first; row < rows.end; row += 2) {
    uint8_t* y0 = y_plane + static_cast<size_t>(row) * even_width;
    convert_row_pair(padded_pixel(src, width, height, 0, row), padded_pixel(src, width, height, 0, row + 1), width,
                     even_width, y0, y0 + even_width, u_plane + static_cast<size_t>(row / 2) * chroma_width,
                     v_plane + static_cast<size_t>(row / 2) * chroma_width);
  }
}

// R, G and B of one decoded pixel from its luma term c = 298 Y and its chroma terms.
struct RgbTerms {
  int32_t r;
  int32_t g;
  int32_t b;
};

inline RgbTerms chroma_terms(uint8_t u, uint8_t v) {
  const int32_t d = static_cast<int32_t>(u) - 128;
  const int32_t e = static_cast<int32_t>(v) - 128;
  return {409 * e - 4640, -100 * d - 208 * e - 4640, 516 * d - 4640};
}

// One row of decoded pixels from column `first` on, one pixel at a time.
[[gnu::always_inline]] inline void i420_to_rgba_row(const uint8_t* y_row, const uint8_t* u_row, const uint8_t* v_row,
                                                    uint32_t first, uint32_t width, uint8_t* dst) {
  auto clamp8 = [](int32_t value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); };
  dst += size_t{first} * 4;
  for (uint32_t column = first; column < width; ++column) {
    const int32_t c = 298 * static_cast<int32_t>(y_row[column]);
    const RgbTerms t = chroma_terms(u_row[column / 2], v_row[column / 2]);
    dst[0] = clamp8((c + t.r) >> 8);
    dst[1] = clamp8((c + t.g) >> 8);
    dst[2] = clamp8((c + t.b) >> 8);
    dst[3] = 255;
    dst += 4;
  }
}

#if defined(__x86_64__)
#define JX_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

// Luma of eight pixels with AVX2's byte multiply-adds: each pixel's bytes as R G G B times
// 33 64 1 25, adjacent products summed (33 R + 64 G and G + 25 B, both within 16 bits), then
// those two times 2 and 1: 66 R + 129 G + 25 B. Adding 16 x 256 before the shift adds 16 after.
JX_AVX2_INLINE __m256i luma8_avx2(__m256i pixels) {
  const __m256i order = _mm256_setr_epi8(0, 1, 1, 2, 4, 5, 5, 6, 8, 9, 9, 10, 12, 13, 13, 14, 0, 1, 1, 2, 4, 5, 5, 6, 8,
                                         9, 9, 10, 12, 13, 13, 14);
  const __m256i pairs =
      _mm256_maddubs_epi16(_mm256_shuffle_epi8(pixels, order), _mm256_set1_epi32(33 | 64 << 8 | 1 << 16 | 25 << 24));
  const __m256i sums = _mm256_madd_epi16(pairs, _mm256_set1_epi32(2 | 1 << 16));
  return _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(16 << 8)), 8);
}

// The R G B A means of the 2 x 2 blocks of four pixel pairs (upper and lower row), as 16-bit
// lanes: the bytes of each pair grouped by channel (R R G G B B A A), summed by pairs, top and
// bottom added, shifted right by two.
JX_AVX2_INLINE __m256i block_means_avx2(__m256i upper, __m256i lower) {
  const __m256i order = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(upper, order), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(lower, order), ones));
  return _mm256_srli_epi16(sums, 2);
}

// U and V of eight blocks from their means (blocks 0-3 and 4-7), in 16-bit lanes: the means as
// bytes times the U or the V weights, summed by pairs and the pairs added, stay within
// -28,560..28,560; adding 32768 (flipping the top bit) makes them 4,208..61,328, and the shift
// gives the same samples as chroma8. Blocks come out as 0 1 4 5 | 2 3 6 7 and the last
// interleave puts them in order.
JX_AVX2_INLINE void chroma8_avx2(__m256i means0, __m256i means1, uint8_t* u_out, uint8_t* v_out) {
  const __m256i bytes = _mm256_packus_epi16(means0, means1);
  const __m256i u_weights = _mm256_set1_epi32(static_cast<int32_t>(0x0070B6DAu));  // -38 -74 112 0
  const __m256i v_weights = _mm256_set1_epi32(static_cast<int32_t>(0x00EEA270u));  // 112 -94 -18 0
  const __m256i sums =
      _mm256_hadd_epi16(_mm256_maddubs_epi16(bytes, u_weights), _mm256_maddubs_epi16(bytes, v_weights));
  const __m256i samples = _mm256_srli_epi16(_mm256_xor_si256(sums, _mm256_set1_epi16(-32768)), 8);
  const __m256i packed = _mm256_packus_epi16(samples, samples);  // U0 U1 U4 U5 V0 V1 V4 V5 | U2 U3 U6 U7 V2 ...
  const __m128i uv =
      _mm_unpacklo_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));  // U0-7 V0-7
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u_out), uv);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v_out), _mm_unpackhi_epi64(uv, uv));
}

// Sixteen pixels of a top and a bottom row: their 32 luma samples and the U and V samples of
// their eight 2 x 2 blocks, with exactly the integer arithmetic of luma8 and chroma8.
JX_AVX2_INLINE void row_pair16_avx2(const uint8_t* top, const uint8_t* bottom, uint8_t* y0, uint8_t* y1, uint8_t* u_out,
                                    uint8_t* v_out) {
  const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
  const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 32));
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 32));

  // Packing four vectors of 32-bit lanes interleaves them by fours; the permutation restores
  // pixel order: top row, then bottom row.
  const __m256i luma_bytes = _mm256_packus_epi16(_mm256_packus_epi32(luma8_avx2(t0), luma8_avx2(t1)),
                                                 _mm256_packus_epi32(luma8_avx2(b0), luma8_avx2(b1)));
  const __m256i luma_rows = _mm256_permutevar8x32_epi32(luma_bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), _mm256_castsi256_si128(luma_rows));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), _mm256_extracti128_si256(luma_rows, 1));

  chroma8_avx2(block_means_avx2(t0, b0), block_means_avx2(t1, b1), u_out, v_out);
}

// Sixteen decoded pixels from sixteen luma samples and the eight chroma samples of each plane
// they share: 16-bit samples paired as (Y, E), (Y, D) and (E, 1), each pair times its two
// weights and summed in 32 bits: C + 409 E, C - 100 D, -208 E - 4640 and C + 516 D with
// C = 298 Y, exactly the prescribed sums; arithmetic shifts, then saturating packs that limit
// the results to 0..255.
JX_AVX2_INLINE void rgba16_avx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out) {
  const __m256i luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
  const __m128i u_bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
  const __m128i v_bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
  const __m256i centre = _mm256_set1_epi16(128);
  const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u_bytes, u_bytes)), centre);
  const __m256i e = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v_bytes, v_bytes)), centre);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i offset = _mm256_set1_epi32(-4640);
  const __m256i red_weights = _mm256_set1_epi32(298 | 409 << 16);
  const __m256i green_weights = _mm256_set1_epi32(298 | static_cast<int32_t>(static_cast<uint32_t>(-100) << 16));
  const __m256i green_chroma_weights = _mm256_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(-208) & 0xFFFF) | static_cast<uint32_t>(-4640) << 16));
  const __m256i blue_weights = _mm256_set1_epi32(298 | 516 << 16);
  // unpacklo takes pixels 0-3 | 8-11, unpackhi 4-7 | 12-15; packing lo with hi restores the order.
  const __m256i ye_lo = _mm256_unpacklo_epi16(luma, e), ye_hi = _mm256_unpackhi_epi16(luma, e);
  const __m256i yd_lo = _mm256_unpacklo_epi16(luma, d), yd_hi = _mm256_unpackhi_epi16(luma, d);
  const __m256i e1_lo = _mm256_unpacklo_epi16(e, ones), e1_hi = _mm256_unpackhi_epi16(e, ones);
  const __m256i red =
      _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(ye_lo, red_weights), offset), 8),
                         _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(ye_hi, red_weights), offset), 8));
  const __m256i green = _mm256_packs_epi32(
      _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(yd_lo, green_weights), _mm256_madd_epi16(e1_lo, green_chroma_weights)), 8),
      _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(yd_hi, green_weights), _mm256_madd_epi16(e1_hi, green_chroma_weights)),
          8));
  const __m256i blue =
      _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yd_lo, blue_weights), offset), 8),
                         _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yd_hi, blue_weights), offset), 8));
  // Bytes per lane: R0-7 G0-7 and B0-7 A0-7, then paired (R G, B A) and interleaved to RGBA.
  const __m256i pairs = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11,
                                         4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i rg = _mm256_shuffle_epi8(_mm256_packus_epi16(red, green), pairs);
  const __m256i ba = _mm256_shuffle_epi8(_mm256_packus_epi16(blue, _mm256_set1_epi16(255)), pairs);
  const __m256i low = _mm256_unpacklo_epi16(rg, ba);   // pixels 0-3 | 8-11
  const __m256i high = _mm256_unpackhi_epi16(rg, ba);  // pixels 4-7 | 12-15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(low, high, 0x31));
}

// Each conversion compiled twice: for processors with AVX2 and for any processor, with the same
// integer operations, so both give identical bytes.
[[gnu::target("avx2")]] void rgba_to_i420_avx2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t even_width,
                                               uint32_t even_height, RowRange rows, uint8_t* out) {
  uint8_t* y_plane = out;
  uint8_t* u_plane = out + static_cast<size_t>(even_width) * even_height;
  uint8_t* v_plane = u_plane + static_cast<size_t>(even_width / 2) * (even_height / 2);
  const uint32_t chroma_width = even_width / 2;
  const uint32_t whole = std::min(width, even_width);
  for (uint32_t row = rows.first; row < rows.end; row += 2) {
    const uint8_t* top = padded_pixel(src, width, height, 0, row);
    const uint8_t* bottom = padded_pixel(src, width, height, 0, row + 1);
    uint8_t* y0 = y_plane + static_cast<size_t>(row) * even_width;
    uint8_t* u_row = u_plane + static_cast<size_t>(row / 2) * chroma_width;
    uint8_t* v_row = v_plane + static_cast<size_t>(row / 2) * chroma_width;
    uint32_t column = 0;
    if constexpr (kVectorPixels) {
      for (; column + 16 <= whole; column += 16) {
        row_pair16_avx2(top + size_t{column} * 4, bottom + size_t{column} * 4, y0 + column, y0 + even_width + column,
                        u_row + column / 2, v_row + column / 2);
      }
    }
    convert_row_pair(top, bottom, width, even_width, y0, y0 + even_width, u_row, v_row, column);
  }
}
// The area's pixels of a picture of picture.width columns written into `dst` (the whole
// picture's RGBA, rows without padding). Vectors start at an even column, where a pixel pair
// shares its chroma sample.
[[gnu::target("avx2")]] void i420_to_rgba_avx2(const I420View& picture, const PictureRect& area, uint8_t* dst) {
  const uint32_t end = area.x + area.width;
  for (uint32_t row = area.y; row < area.y + area.height; ++row) {
    const uint8_t* y_row = picture.y + static_cast<size_t>(row) * picture.y_stride;
    const uint8_t* u_row = picture.u + static_cast<size_t>(row / 2) * picture.uv_stride;
    const uint8_t* v_row = picture.v + static_cast<size_t>(row / 2) * picture.uv_stride;
    uint8_t* dst_row = dst + static_cast<size_t>(row) * picture.width * 4;
    uint32_t column = area.x;
    if constexpr (kVectorPixels) {
      if (column % 2 != 0 && column < end) {
        i420_to_rgba_row(y_row, u_row, v_row, column, column + 1, dst_row);
        ++column;
      }
      for (; column + 16 <= end; column += 16) {
        rgba16_avx2(y_row + column, u_row + column / 2, v_row + column / 2, dst_row + size_t{column} * 4);
      }
    }
    i420_to_rgba_row(y_row, u_row, v_row, column, end, dst_row);
  }
}
#endif
void rgba_to_i420_baseline(const uint8_t* src, uint32_t width, uint32_t height, uint32_t even_width,
                           uint32_t even_height, RowRange rows, uint8_t* out) {
  rgba_to_i420_rows(src, width, height, even_width, even_height, rows, out);
}
// Without byte shuffles and 32-bit multiply-adds of AVX2, vectors are slower here than one pixel
// at a time.
void i420_to_rgba_baseline(const I420View& picture, const PictureRect& area, uint8_t* dst) {
  for (uint32_t row = area.y; row < area.y + area.height; ++row) {
    i420_to_rgba_row(picture.y + static_cast<size_t>(row) * picture.y_stride,
                     picture.u + static_cast<size_t>(row / 2) * picture.uv_stride,
                     picture.v + static_cast<size_t>(row / 2) * picture.uv_stride, area.x, area.x + area.width,
                     dst + static_cast<size_t>(row) * picture.width * 4);
  }
}

bool use_avx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && !baseline_forced.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace

void force_baseline_colour_instructions(bool forced) { baseline_forced.store(forced, std::memory_order_relaxed); }

void rgba_to_i420(ByteView rgba, uint32_t width, uint32_t height, uint32_t even_width, uint32_t even_height,
                  uint8_t* out) {
  rgba_to_i420_part(rgba, width, height, even_width, even_height, 0, height, out);
}

void rgba_to_i420_part(ByteView rgba, uint32_t width, uint32_t height, uint32_t even_width, uint32_t even_height,
                       uint32_t first_row, uint32_t end_row, uint8_t* out) {
  // Whole 2 x 2 blocks: a changed row also changes the chroma of its pair, and the padding row
  // repeats the last one.
  RowRange rows{first_row & ~uint32_t{1},
                end_row >= height ? even_height : std::min(even_height, (end_row + 1) & ~uint32_t{1})};
  if (rows.first >= rows.end) return;
#if defined(__x86_64__)
  if (use_avx2()) return rgba_to_i420_avx2(rgba.data(), width, height, even_width, even_height, rows, out);
#endif
  rgba_to_i420_baseline(rgba.data(), width, height, even_width, even_height, rows, out);
}

void i420_to_rgba_into(const I420View& picture, Bytes& out) {
  out.resize(static_cast<size_t>(picture.width) * picture.height * 4);
  i420_to_rgba_area(picture, PictureRect{0, 0, picture.width, picture.height}, out.data());
}

void i420_to_rgba_area(const I420View& picture, const PictureRect& area, uint8_t* out) {
  if (area.empty() || area.right() > picture.width || area.bottom() > picture.height) return;
#if defined(__x86_64__)
  if (use_avx2()) {
    i420_to_rgba_avx2(picture, area, out);
    return;
  }
#endif
  i420_to_rgba_baseline(picture, area, out);
}

void i420_to_rgba_rows(const I420View& picture, uint32_t first_row, uint32_t rows, uint8_t* out) {
  if (rows == 0 || uint64_t{first_row} + rows > picture.height) return;
  for (uint32_t row = first_row; row < first_row + rows; ++row) {
    // A picture of this one row: its chroma row is the row's own, whatever the row's parity.
    I420View one = picture;
    one.y += static_cast<size_t>(row) * picture.y_stride;
    one.u += static_cast<size_t>(row / 2) * picture.uv_stride;
    one.v += static_cast<size_t>(row / 2) * picture.uv_stride;
    one.height = 1;
    i420_to_rgba_area(one, PictureRect{0, 0, picture.width, 1},
                      out + static_cast<size_t>(row - first_row) * picture.width * 4);
  }
}

void i420_pixel_rgba(const I420View& picture, uint32_t x, uint32_t y, uint8_t* out) {
  if (x >= picture.width || y >= picture.height) return;
  // A picture of this one pixel, with its own chroma sample.
  I420View one = picture;
  one.y += static_cast<size_t>(y) * picture.y_stride + x;
  one.u += static_cast<size_t>(y / 2) * picture.uv_stride + x / 2;
  one.v += static_cast<size_t>(y / 2) * picture.uv_stride + x / 2;
  one.width = one.height = 1;
  i420_to_rgba_area(one, PictureRect{0, 0, 1, 1}, out);
}

size_t packed_i420_size(uint32_t width, uint32_t height) {
  const size_t chroma = size_t{(width + 1) / 2} * ((height + 1) / 2);
  return size_t{width} * height + 2 * chroma;
}

I420View packed_i420(const uint8_t* bytes, uint32_t width, uint32_t height) {
  const size_t luma = size_t{width} * height;
  const size_t chroma = size_t{(width + 1) / 2} * ((height + 1) / 2);
  I420View view;
  view.y = bytes;
  view.u = bytes + luma;
  view.v = bytes + luma + chroma;
  view.y_stride = width;
  view.uv_stride = (width + 1) / 2;
  view.width = width;
  view.height = height;
  return view;
}

std::optional<I420View> packed_i420_of(ByteView bytes, uint32_t width, uint32_t height) {
  if (bytes.size() != packed_i420_size(width, height)) return std::nullopt;
  return packed_i420(bytes.data(), width, height);
}

Bytes i420_to_rgba(const I420View& picture) {
  Bytes out;
  i420_to_rgba_into(picture, out);
  return out;
}

}  // namespace jx
