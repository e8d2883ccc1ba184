#include "media/jpeg_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "media/jpeg_path.h"
#include "media/jpeg_tables.h"

namespace jx {
namespace {

using jpeg::Float8;
using jpeg::Int8;
using jpeg::Uint8x32;

constexpr size_t kFileReserve = 32 * 1024 + 64 * 1024;
// Room reserved per pixel: more than the busiest picture needs at the finest preset. Reserved
// memory that is never written costs address space only.
constexpr size_t kReservePerPixel = 3;
// The entropy-coded data grows the file by this much at a time within its reserve, so that only
// bytes about to be written are cleared first.
constexpr size_t kGrowthStep = 256 * 1024;

// Cosine table c[u][x] = cos((2x + 1) u pi / 16), kept twice: by input position with the eight
// frequencies in the lanes (row pass) and as scalars (column pass).
struct DctTables {
  Float8 c_by_x[8];
  float c[8][8];
  Float8 k_lanes;
  float k[8];
};

const DctTables& dct_tables() {
  static const DctTables tables = [] {
    DctTables t{};
    for (int u = 0; u < 8; ++u) {
      t.k[u] = jpeg::transform_scale(u);
      t.k_lanes[u] = t.k[u];
      for (int x = 0; x < 8; ++x) {
        t.c[u][x] = jpeg::cosine(u, x);
        t.c_by_x[x][u] = t.c[u][x];
      }
    }
    return t;
  }();
  return tables;
}

struct CodeTables {
  JpegHuffmanCodeTable dc[2];
  JpegHuffmanCodeTable ac[2];
};

JpegHuffmanCodeTable codes_of(const jpeg::HuffmanSpec& spec) {
  return build_huffman_codes(spec.counts, std::span<const uint8_t>(spec.symbols, spec.symbol_count));
}

const CodeTables& code_tables() {
  static const CodeTables tables = [] {
    CodeTables t;
    t.dc[0] = codes_of(jpeg::kDcLuminance);
    t.ac[0] = codes_of(jpeg::kAcLuminance);
    t.dc[1] = codes_of(jpeg::kDcChrominance);
    t.ac[1] = codes_of(jpeg::kAcChrominance);
    return t;
  }();
  return tables;
}

float preset_scale(uint8_t preset) {
  switch (preset) {
    case 0:
      return 0.55f;
    case 2:
      return 0.18f;
    default:
      return 0.35f;
  }
}

// Quantisation entries of one table as float divisors, one row of eight per vector.
struct Divisors {
  Float8 rows[8];
};

Divisors divisors_of(const std::array<uint8_t, 64>& table) {
  Divisors d{};
  for (int i = 0; i < 64; ++i) d.rows[i / 8][i % 8] = static_cast<float>(table[i]);
  return d;
}

struct PresetTables {
  std::array<uint8_t, 64> quantisation[2];
  Divisors divisors[2];
};

const PresetTables& preset_tables(uint8_t preset) {
  static const std::array<PresetTables, 3> tables = [] {
    std::array<PresetTables, 3> all{};
    for (uint8_t p = 0; p < 3; ++p) {
      for (int c = 0; c < 2; ++c) {
        all[p].quantisation[c] = jpeg_quantisation_table(p, c == 1);
        all[p].divisors[c] = divisors_of(all[p].quantisation[c]);
      }
    }
    return all;
  }();
  return tables[preset <= 2 ? preset : 1];
}

inline int bit_count(uint32_t magnitude) { return magnitude == 0 ? 0 : 32 - std::countl_zero(magnitude); }

// Category and low bits of a coefficient or DC difference, negative values as value - 1.
inline void category_bits(int32_t value, int& category, uint32_t& bits) {
  uint32_t magnitude = value < 0 ? uint32_t(0) - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  category = bit_count(magnitude);
  bits = static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((uint32_t{1} << category) - 1);
}

}  // namespace

// ---- Bit writer ---------------------------------------------------------------------------

void JpegBitWriter::grow(Bytes& out, size_t size) {
  const size_t wanted = size + kGrowthStep;
  out.resize(wanted <= out.capacity() ? wanted : std::max(out.size() * 2, wanted));
}

void JpegBitWriter::finish() {
  int pending = 64 - free_;
  const int fill = (8 - pending % 8) % 8;
  uint64_t bits = pending == 0 ? 0 : accumulator_ & (~uint64_t{0} >> (64 - pending));
  bits = (bits << fill) | ((uint64_t{1} << fill) - 1);
  pending += fill;
  if (size_ + 16 > out_->size()) out_->resize(size_ + 16);
  while (pending >= 8) {
    pending -= 8;
    emit_byte(static_cast<uint8_t>(bits >> pending));
  }
  out_->resize(size_);
}

// ---- Tables ---------------------------------------------------------------------------------

JpegHuffmanCodeTable build_huffman_codes(const std::array<uint8_t, 16>& counts, std::span<const uint8_t> symbols) {
  JpegHuffmanCodeTable table{};
  uint32_t code = 0;
  size_t index = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < counts[length - 1]; ++i, ++index, ++code) {
      if (index >= symbols.size()) return table;
      table[symbols[index]] = {static_cast<uint16_t>(code), static_cast<uint8_t>(length)};
    }
    code <<= 1;
  }
  return table;
}

std::array<uint8_t, 64> jpeg_quantisation_table(uint8_t preset, bool chroma) {
  const auto& base = chroma ? jpeg::kChrominanceQuantisation : jpeg::kLuminanceQuantisation;
  const float scale = preset_scale(preset);
  std::array<uint8_t, 64> table{};
  for (int i = 0; i < 64; ++i) {
    float entry = std::round(static_cast<float>(base[i]) * scale);
    table[i] = static_cast<uint8_t>(std::clamp(entry, 1.0f, 255.0f));
  }
  return table;
}

// ---- One block ------------------------------------------------------------------------------

namespace {

// A coefficient's Huffman category (number of bits of its magnitude) in bits 16 and up, and its
// low `category` bits (negative values as value - 1) below: 0 exactly for a zero coefficient.
inline uint32_t pack_coefficient(int32_t value) {
  int category;
  uint32_t bits;
  category_bits(value, category, bits);
  return (static_cast<uint32_t>(category) << 16) | bits;
}

// Entropy-codes one block: the DC value, then the AC coefficients packed as above, in natural
// order; `nonzero` has bit k set when the coefficient at zig-zag position k (1..63) is not 0.
JX_JPEG_INLINE void write_coefficients(int32_t dc_value, const uint32_t* packed, uint64_t nonzero,
                                       const JpegHuffmanCodeTable& dc_codes, const JpegHuffmanCodeTable& ac_codes,
                                       int32_t& dc_predictor, JpegBitWriter& block_writer) {
  // A copy for the block, so that the accumulator stays in registers.
  JpegBitWriter writer = block_writer;
  const uint32_t dc_packed = pack_coefficient(dc_value - dc_predictor);
  dc_predictor = dc_value;
  const int dc_category = static_cast<int>(dc_packed >> 16);
  const JpegHuffmanCode dc = dc_codes[dc_category];
  writer.put((uint32_t{dc.code} << dc_category) | (dc_packed & 0xFFFF), dc.length + dc_category);

  int last = 0;
  while (nonzero != 0) {
    const int k = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    for (; run >= 16; run -= 16) writer.put(ac_codes[0xF0].code, ac_codes[0xF0].length);
    const uint32_t coefficient = packed[jpeg::kZigZag[k]];
    const int category = static_cast<int>(coefficient >> 16);
    const JpegHuffmanCode ac = ac_codes[run * 16 + category];
    writer.put((uint32_t{ac.code} << category) | (coefficient & 0xFFFF), ac.length + category);
    last = k;
  }
  if (last != 63) writer.put(ac_codes[0x00].code, ac_codes[0x00].length);
  block_writer = writer;
}

// For each row of a block and each set of non-zero columns in it, the same coefficients as bits
// at their zig-zag positions.
struct ZigZagMasks {
  uint64_t by_row[8][256];
};

const ZigZagMasks& zigzag_masks() {
  static const ZigZagMasks masks = [] {
    ZigZagMasks m{};
    int position[64];
    for (int k = 0; k < 64; ++k) position[jpeg::kZigZag[k]] = k;
    for (int row = 0; row < 8; ++row) {
      for (int set = 0; set < 256; ++set) {
        for (int column = 0; column < 8; ++column) {
          if (set & (1 << column)) m.by_row[row][set] |= uint64_t{1} << position[row * 8 + column];
        }
      }
    }
    return m;
  }();
  return masks;
}

// A block whose samples all equal `v`: DC = 8 v, every other coefficient 0.
JX_JPEG_INLINE void write_flat_block(float v, const Divisors& divisors, const JpegHuffmanCodeTable& dc_codes,
                                     const JpegHuffmanCodeTable& ac_codes, int32_t& dc_predictor,
                                     JpegBitWriter& writer) {
  const int32_t dc = static_cast<int32_t>(std::round(8.0f * v / divisors.rows[0][0]));
  write_coefficients(dc, nullptr, 0, dc_codes, ac_codes, dc_predictor, writer);
}

// Bit i set when lane i of `mask` (each lane all ones or all zeros) is set.
JX_JPEG_INLINE int lane_mask(const Int8& mask) {
#if defined(__SSE2__)
  typedef int32_t Int4 __attribute__((vector_size(16)));
  const Int4 low = __builtin_shufflevector(mask, mask, 0, 1, 2, 3);
  const Int4 high = __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
  return _mm_movemask_ps(reinterpret_cast<const __m128&>(low)) | _mm_movemask_ps(reinterpret_cast<const __m128&>(high))
                                                                     << 4;
#else
  int bits = 0;
  for (int i = 0; i < 8; ++i) bits |= mask[i] != 0 ? 1 << i : 0;
  return bits;
#endif
}

JX_JPEG_INLINE void write_block(const float* block, const DctTables& t, const Divisors& divisors,
                                const JpegHuffmanCodeTable& dc_codes, const JpegHuffmanCodeTable& ac_codes,
                                int32_t& dc_predictor, JpegBitWriter& writer) {
  Float8 rows[8];
  std::memcpy(rows, block, sizeof rows);
  Int8 differs{};
  for (int r = 0; r < 8; ++r) differs |= rows[r] != block[0];
  if (lane_mask(differs) == 0) {
    write_flat_block(block[0], divisors, dc_codes, ac_codes, dc_predictor, writer);
    return;
  }

  // Rows: tmp[r][u] = k(u) * sum_x in[r][x] c[u][x]. The eight rows' sums run side by side
  // (each still adds x in order), so that they do not wait on one another.
  Float8 tmp[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) tmp[r] = block[r * 8] * t.c_by_x[0];
#pragma GCC unroll 8
  for (int x = 1; x < 8; ++x) {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) tmp[r] += block[r * 8 + x] * t.c_by_x[x];
  }
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) tmp[r] = tmp[r] * t.k_lanes;
  // Columns: out[v][u] = k(v) * sum_y tmp[y][u] c[v][y], side by side as well.
  Float8 out[8];
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) out[v] = tmp[0] * t.c[v][0];
#pragma GCC unroll 8
  for (int y = 1; y < 8; ++y) {
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) out[v] += tmp[y] * t.c[v][y];
  }
  // Quantised and packed.
  const ZigZagMasks& masks = zigzag_masks();
  alignas(32) uint32_t natural[64];
  uint64_t nonzero = 0;
  int32_t dc_value = 0;
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) {
    // Nearest integer with ties away from zero, lane by lane: quantised coefficients stay far
    // below 2^23, where truncation and the exact remainder decide the rounding.
    const Float8 quotient = out[v] * t.k[v] / divisors.rows[v];
    Int8 q = __builtin_convertvector(quotient, Int8);
    const Float8 remainder = quotient - __builtin_convertvector(q, Float8);
    q = q - (remainder >= 0.5f) + (remainder <= -0.5f);
    if (v == 0) dc_value = q[0];
    // Category from the exponent of the magnitude as a float (exact below 2^24), 0 for 0.
    const Int8 magnitude = q < 0 ? -q : q;
    const Float8 as_float = __builtin_convertvector(magnitude, Float8);
    Int8 exponent;
    std::memcpy(&exponent, &as_float, sizeof exponent);
    Int8 category = (exponent >> 23) - 126;
    category = category < 0 ? 0 : category;
    const Int8 bits = (q < 0 ? q - 1 : q) & (((Int8{} + 1) << category) - 1);
    const Int8 packed = (category << 16) | bits;
    std::memcpy(natural + v * 8, &packed, sizeof packed);
    nonzero |= masks.by_row[v][lane_mask(packed != 0)];
  }
  write_coefficients(dc_value, natural, nonzero & ~uint64_t{1}, dc_codes, ac_codes, dc_predictor, writer);
}

}  // namespace

void jpeg_write_coefficients(const std::array<int32_t, 64>& zigzag, const JpegHuffmanCodeTable& dc_codes,
                             const JpegHuffmanCodeTable& ac_codes, int32_t& dc_predictor, JpegBitWriter& writer) {
  uint32_t natural[64] = {};
  uint64_t nonzero = 0;
  for (int k = 1; k < 64; ++k) {
    natural[jpeg::kZigZag[k]] = pack_coefficient(zigzag[k]);
    nonzero |= static_cast<uint64_t>(zigzag[k] != 0) << k;
  }
  write_coefficients(zigzag[0], natural, nonzero, dc_codes, ac_codes, dc_predictor, writer);
}

void jpeg_write_scan(const float* block, const std::array<uint8_t, 64>& quantisation,
                     const JpegHuffmanCodeTable& dc_codes, const JpegHuffmanCodeTable& ac_codes, int32_t& dc_predictor,
                     JpegBitWriter& writer) {
  write_block(block, dct_tables(), divisors_of(quantisation), dc_codes, ac_codes, dc_predictor, writer);
}

// ---- File -----------------------------------------------------------------------------------

namespace {

void write_marker(Bytes& out, uint8_t code) {
  out.push_back(0xFF);
  out.push_back(code);
}

void write_u16(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void write_headers(Bytes& out, uint32_t width, uint32_t height, const PresetTables& tables, bool subsampled) {
  write_marker(out, 0xD8);
  static constexpr uint8_t kApp0[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                      0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  out.insert(out.end(), std::begin(kApp0), std::end(kApp0));
  for (int c = 0; c < 2; ++c) {
    write_marker(out, 0xDB);
    write_u16(out, 67);
    out.push_back(static_cast<uint8_t>(c));
    for (int k = 0; k < 64; ++k) out.push_back(tables.quantisation[c][jpeg::kZigZag[k]]);
  }
  write_marker(out, 0xC0);
  write_u16(out, 17);
  out.push_back(8);
  write_u16(out, height == 0 ? 1 : height);
  write_u16(out, width == 0 ? 1 : width);
  const uint8_t components[] = {3, 1, static_cast<uint8_t>(subsampled ? 0x22 : 0x11), 0, 2, 0x11, 1, 3, 0x11, 1};
  out.insert(out.end(), std::begin(components), std::end(components));
  for (const jpeg::HuffmanSpec* spec :
       {&jpeg::kDcLuminance, &jpeg::kAcLuminance, &jpeg::kDcChrominance, &jpeg::kAcChrominance}) {
    write_marker(out, 0xC4);
    write_u16(out, 19 + spec->symbol_count);
    out.push_back(spec->class_and_id);
    out.insert(out.end(), spec->counts.begin(), spec->counts.end());
    out.insert(out.end(), spec->symbols, spec->symbols + spec->symbol_count);
  }
  static constexpr uint8_t kSos[] = {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  out.insert(out.end(), std::begin(kSos), std::end(kSos));
}

using jpeg::kBlueShift;
using jpeg::kGreenShift;
using jpeg::kRedShift;
// How far ahead of the MCU being coded its rows are prefetched, in pixels.
constexpr size_t kPrefetchPixels = 64;
constexpr uint32_t kRgbMask = ~(uint32_t{0xFF} << jpeg::kAlphaShift);

inline uint32_t load_pixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v & kRgbMask;
}

// Colour conversion of one pixel, single precision, in the order the formulas are written.
inline float luma(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b - 128.0f; }
inline float blue_difference(float r, float g, float b) { return -0.168736f * r - 0.331264f * g + 0.5f * b; }
inline float red_difference(float r, float g, float b) { return 0.5f * r - 0.418688f * g - 0.081312f * b; }

// The samples of one MCU row of pixels, eight per vector.
struct RowSamples {
  Float8 y[2], cb[2], cr[2];
};

// Converts `count` (8 or 16) pixels of one row: at row + columns[c], or contiguous from
// row + columns[0] when `contiguous`.
JX_JPEG_INLINE void convert_row(const uint8_t* row, const uint32_t* columns, bool contiguous, int count,
                                RowSamples& out) {
  // Contiguous pixels load straight from the picture; gathered ones (at the rectangle's right
  // edge) go through a copy.
  alignas(32) uint32_t gathered[16];
  const uint8_t* from = row + columns[0];
  if (!contiguous) {
    for (int c = 0; c < count; ++c) std::memcpy(gathered + c, row + columns[c], 4);
    from = reinterpret_cast<const uint8_t*>(gathered);
  }
  for (int h = 0; h < count / 8; ++h) {
    Uint8x32 v;
    std::memcpy(&v, from + 32 * h, sizeof v);
    const Float8 r = __builtin_convertvector((v >> kRedShift) & 0xFF, Float8);
    const Float8 g = __builtin_convertvector((v >> kGreenShift) & 0xFF, Float8);
    const Float8 b = __builtin_convertvector((v >> kBlueShift) & 0xFF, Float8);
    out.y[h] = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f;
    out.cb[h] = -0.168736f * r - 0.331264f * g + 0.5f * b;
    out.cr[h] = 0.5f * r - 0.418688f * g - 0.081312f * b;
  }
}

struct Encoder {
  const uint8_t* pixels;
  uint32_t stride;  // bytes per picture row
  uint32_t x, y, width, height;
  const PresetTables& tables;
  const CodeTables& codes;
  const DctTables& dct;
  JpegBitWriter& writer;
  int32_t predictors[3] = {0, 0, 0};

  JX_JPEG_INLINE void write(int component, const float* block) {
    const int t = component == 0 ? 0 : 1;
    write_block(block, dct, tables.divisors[t], codes.dc[t], codes.ac[t], predictors[component], writer);
  }
  JX_JPEG_INLINE void write_flat(int component, float v) {
    const int t = component == 0 ? 0 : 1;
    write_flat_block(v, tables.divisors[t], codes.dc[t], codes.ac[t], predictors[component], writer);
  }

  // Row pointers and column offsets of an MCU of `size` pixels at (mx, my) of the rectangle,
  // repeating the last row and column past the rectangle's edges. Returns whether every pixel
  // has the same red, green and blue.
  JX_JPEG_INLINE bool locate(uint32_t mx, uint32_t my, int size, const uint8_t** rows, uint32_t* columns) const {
    for (int i = 0; i < size; ++i) {
      rows[i] = pixels + size_t{y + std::min(my + i, height - 1)} * stride + size_t{x} * 4;
      columns[i] = std::min(mx + i, width - 1) * 4;
      // The MCU rows are far apart in the picture: ask for the next MCUs' pixels early.
      __builtin_prefetch(
          reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(rows[i]) + (mx + kPrefetchPixels) * 4));
    }
    const uint32_t first = load_pixel(rows[0] + columns[0]);
    if (mx + size <= width) {  // whole rows inside the rectangle: eight pixels at a time
      for (int r = 0; r < size; ++r) {
        Uint8x32 differs{};
        for (int c = 0; c < size; c += 8) {
          Uint8x32 v;
          std::memcpy(&v, rows[r] + columns[0] + 4 * c, sizeof v);
          differs |= (v & kRgbMask) ^ first;
        }
        uint64_t lanes[4];
        std::memcpy(lanes, &differs, sizeof lanes);
        if ((lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0) return false;
      }
      return true;
    }
    for (int r = 0; r < size; ++r) {
      uint32_t differs = 0;
      for (int c = 0; c < size; ++c) differs |= load_pixel(rows[r] + columns[c]) ^ first;
      if (differs != 0) return false;
    }
    return true;
  }

  JX_JPEG_INLINE void subsampled_mcu(uint32_t mx, uint32_t my) {
    const uint8_t* rows[16];
    uint32_t columns[16];
    if (locate(mx, my, 16, rows, columns)) {
      const float r = rows[0][columns[0]], g = rows[0][columns[0] + 1], b = rows[0][columns[0] + 2];
      const float cb = blue_difference(r, g, b), cr = red_difference(r, g, b);
      const float v = luma(r, g, b);
      for (int i = 0; i < 4; ++i) write_flat(0, v);
      write_flat(1, (((cb + cb) + cb) + cb) / 4.0f);
      write_flat(2, (((cr + cr) + cr) + cr) / 4.0f);
      return;
    }
    const bool contiguous = mx + 16 <= width;
    alignas(32) float luma_blocks[4][64];
    alignas(32) float cb_block[64], cr_block[64];
    Float8 cb_sum{}, cr_sum{};
    for (int r = 0; r < 16; ++r) {
      RowSamples s;
      convert_row(rows[r], columns, contiguous, 16, s);
      float* luma_row = luma_blocks[(r >> 3) * 2] + (r & 7) * 8;
      std::memcpy(luma_row, &s.y[0], sizeof(Float8));
      std::memcpy(luma_row + 64, &s.y[1], sizeof(Float8));
      // Chroma of a 2 x 2 group accumulates in pixel order: top pair, then bottom pair.
      const Float8 cb_even = __builtin_shufflevector(s.cb[0], s.cb[1], 0, 2, 4, 6, 8, 10, 12, 14);
      const Float8 cb_odd = __builtin_shufflevector(s.cb[0], s.cb[1], 1, 3, 5, 7, 9, 11, 13, 15);
      const Float8 cr_even = __builtin_shufflevector(s.cr[0], s.cr[1], 0, 2, 4, 6, 8, 10, 12, 14);
      const Float8 cr_odd = __builtin_shufflevector(s.cr[0], s.cr[1], 1, 3, 5, 7, 9, 11, 13, 15);
      if ((r & 1) == 0) {
        cb_sum = cb_even + cb_odd;
        cr_sum = cr_even + cr_odd;
      } else {
        const Float8 cb_mean = (cb_sum + cb_even + cb_odd) / 4.0f;
        const Float8 cr_mean = (cr_sum + cr_even + cr_odd) / 4.0f;
        std::memcpy(cb_block + (r >> 1) * 8, &cb_mean, sizeof cb_mean);
        std::memcpy(cr_block + (r >> 1) * 8, &cr_mean, sizeof cr_mean);
      }
    }
    for (int i = 0; i < 4; ++i) write(0, luma_blocks[i]);
    write(1, cb_block);
    write(2, cr_block);
  }

  JX_JPEG_INLINE void full_mcu(uint32_t mx, uint32_t my) {
    const uint8_t* rows[8];
    uint32_t columns[8];
    if (locate(mx, my, 8, rows, columns)) {
      const float r = rows[0][columns[0]], g = rows[0][columns[0] + 1], b = rows[0][columns[0] + 2];
      write_flat(0, luma(r, g, b));
      write_flat(1, blue_difference(r, g, b));
      write_flat(2, red_difference(r, g, b));
      return;
    }
    const bool contiguous = mx + 8 <= width;
    alignas(32) float blocks[3][64];
    for (int r = 0; r < 8; ++r) {
      RowSamples s;
      convert_row(rows[r], columns, contiguous, 8, s);
      std::memcpy(blocks[0] + r * 8, &s.y[0], sizeof(Float8));
      std::memcpy(blocks[1] + r * 8, &s.cb[0], sizeof(Float8));
      std::memcpy(blocks[2] + r * 8, &s.cr[0], sizeof(Float8));
    }
    for (int c = 0; c < 3; ++c) write(c, blocks[c]);
  }

  // Codes every MCU of the rectangle, row by row, left to right.
  JX_JPEG_INLINE void all_mcus(bool subsampled) {
    const uint32_t mcu = subsampled ? 16 : 8;
    for (uint32_t my = 0; my < height; my += mcu) {
      for (uint32_t mx = 0; mx < width; mx += mcu) {
        if (subsampled) {
          subsampled_mcu(mx, my);
        } else {
          full_mcu(mx, my);
        }
      }
    }
  }
};

// The MCU loop compiled twice: for processors with AVX2 (eight lanes per instruction) and for
// any x86-64. Both do the same single-precision operations in the same order, so the files are
// identical; which one is faster is measured (jpeg_path.h).
#if defined(__x86_64__)
[[gnu::target("avx2")]] void encode_mcus_avx2(Encoder& encoder, bool subsampled) { encoder.all_mcus(subsampled); }
#endif
void encode_mcus_baseline(Encoder& encoder, bool subsampled) { encoder.all_mcus(subsampled); }

void encode_mcus(jpeg::VectorPath path, Encoder& encoder, bool subsampled) {
#if defined(__x86_64__)
  if (path == jpeg::VectorPath::kAvx2) return encode_mcus_avx2(encoder, subsampled);
#endif
  (void)path;
  encode_mcus_baseline(encoder, subsampled);
}

}  // namespace

Bytes encode_jpeg_file(ByteView rgba, uint32_t picture_width, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                       uint8_t preset) {
  return jpeg::encode_on_path(jpeg::encoder_path(), rgba, picture_width, x, y, width, height, preset);
}

Bytes jpeg::encode_on_path(VectorPath path, ByteView rgba, uint32_t picture_width, uint32_t x, uint32_t y,
                           uint32_t width, uint32_t height, uint8_t preset) {
  Bytes out;
  encode_on_path(path, rgba, picture_width, x, y, width, height, preset, out);
  return out;
}

void jpeg::encode_on_path(VectorPath path, ByteView rgba, uint32_t picture_width, uint32_t x, uint32_t y,
                          uint32_t width, uint32_t height, uint8_t preset, Bytes& out) {
  out.clear();
  if (uint64_t{x} + width > picture_width || width > 0xFFFF || height > 0xFFFF ||
      (uint64_t{y} + height) * picture_width * 4 > rgba.size()) {
    return;
  }
  const bool subsampled = preset != 2;
  const PresetTables& tables = preset_tables(preset);
  out.reserve(kFileReserve + size_t{width} * height * kReservePerPixel);
  write_headers(out, width, height, tables, subsampled);

  JpegBitWriter writer(out);
  Encoder encoder{rgba.data(), picture_width * 4, x, y, width, height, tables, code_tables(), dct_tables(), writer};
  encode_mcus(path, encoder, subsampled);
  writer.finish();
  write_marker(out, 0xD9);
}

}  // namespace jx
