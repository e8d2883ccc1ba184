#include "media/jpeg_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "media/jpeg_entropy.h"
#include "media/jpeg_path.h"
#include "media/jpeg_tables.h"

namespace jx {
namespace {

using jpeg::BitReader;
using jpeg::Float8;
using jpeg::HuffmanSlot;
using jpeg::Uint8x32;

// Inverse cosine table t[x][u] = cos((2x + 1) u pi / 16) k(u), by frequency with the eight
// positions in the lanes, and as scalars.
struct IdctTables {
  Float8 t_by_u[8];
  float t[8][8];
};

const IdctTables& idct_tables() {
  static const IdctTables tables = [] {
    IdctTables t{};
    for (int x = 0; x < 8; ++x) {
      for (int u = 0; u < 8; ++u) {
        t.t[x][u] = jpeg::cosine(u, x) * jpeg::transform_scale(u);
        t.t_by_u[u][x] = t.t[x][u];
      }
    }
    return t;
  }();
  return tables;
}

struct Component {
  uint8_t id = 0;
  int h = 1, v = 1;
  int quantisation = 0;
  int dc_table = 0, ac_table = 0;
};

struct Frame {
  uint32_t width = 0, height = 0;
  std::vector<Component> components;
  int h_max = 1, v_max = 1;
  uint32_t restart_interval = 0;  // MCUs per restart interval; 0: none
};

struct Tables {
  std::array<std::array<uint16_t, 64>, 4> quantisation;
  HuffmanSlot dc[4];
  HuffmanSlot ac[4];
};

inline uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// One component's samples for one row of MCUs (a band): 8 H columns per MCU, 8 V rows.
struct Plane {
  std::vector<float> samples;
  size_t stride = 0;  // floats per row
};

// Blocks with at least this many rows of non-zero coefficients take the dense transform.
constexpr int kDenseRows = 4;

// Decodes one block: entropy decoding into `coefficients` (which hold zeros on entry and again
// on return), dequantisation and the inverse transform into `out`, 8 x 8 samples with rows
// `stride` floats apart.
JX_JPEG_INLINE void decode_block(BitReader& reader, const HuffmanSlot& dc, const HuffmanSlot& ac,
                                 const uint16_t* quantisation, int64_t& predictor, float* coefficients,
                                 const IdctTables& t, float* out, size_t stride) {
  reader.ensure32();
  // A DC size above 16 cannot be read (at most 16 bits at a time): it is read as 16.
  const int dc_size = std::min(reader.decode(dc), 16);
  predictor += jpeg::extend(reader.take(dc_size), dc_size);

  uint64_t nonzero = 0;  // bit n: natural position n holds a non-zero coefficient
  for (int index = 1; index <= 63;) {
    reader.ensure32();
    // One lookup usually gives the symbol and the value bits after it.
    const uint32_t entry = ac.fast[reader.peek(jpeg::kFastBits)];
    const int code_length = (entry >> 8) & 15;
    int symbol;
    if (code_length != 0) {
      reader.skip(code_length);
      symbol = entry & 0xFF;
    } else {
      symbol = reader.decode_slow(ac);
    }
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size == 0) {
      if (run != 15) break;
      index += 16;
      continue;
    }
    if (index + run > 63) break;
    int32_t coefficient;
    if (((entry >> 12) & 31) != 0 && code_length != 0) {
      coefficient = static_cast<int32_t>(entry) >> 17;
      reader.skip(size);
    } else {
      coefficient = jpeg::extend(reader.take(size), size);
    }
    const int natural = jpeg::kZigZag[index + run];
    // At most 15 bits times a 16-bit entry: within 32 bits.
    coefficients[natural] = static_cast<float>(coefficient * int32_t{quantisation[natural]});
    nonzero |= uint64_t{1} << natural;
    index += run + 1;
  }

  const float dc_value = static_cast<float>(predictor * quantisation[0]);
  if (nonzero == 0) {
    const Float8 sample = Float8{} + (dc_value * 0.125f + 128.0f);
    for (int y = 0; y < 8; ++y) std::memcpy(out + y * stride, &sample, sizeof sample);
    return;
  }
  coefficients[0] = dc_value;
  uint32_t rows = 1;  // rows of coefficients that are not all zero
  for (int v = 1; v < 8; ++v) rows |= ((nonzero >> (8 * v)) & 0xFF) != 0 ? 1u << v : 0u;

  // Rows: tmp[v][x] = sum_u t[x][u] F[v][u]. Columns: out[y][x] = sum_v t[y][v] tmp[v][x] + 128,
  // in order of v. A row of zeros adds only zeros (at most changing the sign of a zero sum,
  // which the + 128 removes): sparse blocks skip such rows; dense ones take every row, with the
  // eight sums of each pass side by side so that they do not wait on one another. The first
  // row's products start the column sums (0 + p and p differ at most in the sign of a zero).
  Float8 columns[8];
  if (std::popcount(rows) >= kDenseRows) {
    Float8 tmp[8];
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) tmp[v] = t.t_by_u[0] * coefficients[v * 8];
#pragma GCC unroll 8
    for (int u = 1; u < 8; ++u) {
#pragma GCC unroll 8
      for (int v = 0; v < 8; ++v) tmp[v] += t.t_by_u[u] * coefficients[v * 8 + u];
    }
    std::memset(coefficients, 0, 64 * sizeof(float));
#pragma GCC unroll 8
    for (int y = 0; y < 8; ++y) columns[y] = tmp[0] * t.t[y][0];
#pragma GCC unroll 8
    for (int v = 1; v < 8; ++v) {
#pragma GCC unroll 8
      for (int y = 0; y < 8; ++y) columns[y] += tmp[v] * t.t[y][v];
    }
  } else {
    for (uint32_t left = rows; left != 0; left &= left - 1) {
      const int v = std::countr_zero(left);
      float* row = coefficients + v * 8;
      Float8 tmp = t.t_by_u[0] * row[0];
      for (int u = 1; u < 8; ++u) tmp += t.t_by_u[u] * row[u];
      std::memset(row, 0, 8 * sizeof(float));
      if (left == rows) {
        for (int y = 0; y < 8; ++y) columns[y] = tmp * t.t[y][v];
      } else {
        for (int y = 0; y < 8; ++y) columns[y] += tmp * t.t[y][v];
      }
    }
  }
  for (int y = 0; y < 8; ++y) {
    const Float8 sample = columns[y] + 128.0f;
    std::memcpy(out + y * stride, &sample, sizeof sample);
  }
}

using jpeg::kAlphaShift;
using jpeg::kBlueShift;
using jpeg::kGreenShift;
using jpeg::kRedShift;

JX_JPEG_INLINE void clamp_to_bytes(Float8& v) {
  const Float8 zero{}, top = zero + 255.0f;
  v = v < zero ? zero : v;
  v = v > top ? top : v;
}

// Eight RGBA pixels from eight luma samples and, with three components, eight of each chroma.
JX_JPEG_INLINE void rgba8(const Float8& y, const Float8* cb_in, const Float8* cr_in, uint8_t* out) {
  Float8 r, g, b;
  if (cb_in == nullptr) {
    r = g = b = y;
  } else {
    const Float8 cb = *cb_in - 128.0f;
    const Float8 cr = *cr_in - 128.0f;
    r = y + 1.402f * cr;
    g = y - 0.344136f * cb - 0.714136f * cr;
    b = y + 1.772f * cb;
  }
  clamp_to_bytes(r);
  clamp_to_bytes(g);
  clamp_to_bytes(b);
  const Uint8x32 rgba = (__builtin_convertvector(r, Uint8x32) << kRedShift) |
                        (__builtin_convertvector(g, Uint8x32) << kGreenShift) |
                        (__builtin_convertvector(b, Uint8x32) << kBlueShift) | (0xFFu << kAlphaShift);
  std::memcpy(out, &rgba, sizeof rgba);
}

// Vectors pass by reference: by value they would change the calling convention between the
// AVX2 and the baseline build.
JX_JPEG_INLINE void load8(Float8& v, const float* p) { std::memcpy(&v, p, sizeof v); }

// How a component's samples in a band row map to the picture's columns.
enum class Columns { kSame, kHalf };

// Converts `width` pixels of one picture row: luma `y` at the pixel's column, chroma at the same
// column (kSame) or at half of it (kHalf); `cb` null for one component. The rows hold samples
// for whole groups of 16 pixels.
template <Columns chroma>
JX_JPEG_INLINE void convert_row(const float* y, const float* cb, const float* cr, uint32_t width, uint8_t* out) {
  alignas(32) uint8_t tail[64];
  for (uint32_t x = 0; x < width; x += 16) {
    uint8_t* to = width - x >= 16 ? out + size_t{x} * 4 : tail;
    Float8 y0, y1, cb0, cb1, cr0, cr1;
    load8(y0, y + x);
    load8(y1, y + x + 8);
    if (cb != nullptr) {
      if constexpr (chroma == Columns::kSame) {
        load8(cb0, cb + x), load8(cb1, cb + x + 8);
        load8(cr0, cr + x), load8(cr1, cr + x + 8);
      } else {
        Float8 b, r;
        load8(b, cb + x / 2);
        load8(r, cr + x / 2);
        cb0 = __builtin_shufflevector(b, b, 0, 0, 1, 1, 2, 2, 3, 3);
        cb1 = __builtin_shufflevector(b, b, 4, 4, 5, 5, 6, 6, 7, 7);
        cr0 = __builtin_shufflevector(r, r, 0, 0, 1, 1, 2, 2, 3, 3);
        cr1 = __builtin_shufflevector(r, r, 4, 4, 5, 5, 6, 6, 7, 7);
      }
    }
    rgba8(y0, cb != nullptr ? &cb0 : nullptr, cb != nullptr ? &cr0 : nullptr, to);
    rgba8(y1, cb != nullptr ? &cb1 : nullptr, cb != nullptr ? &cr1 : nullptr, to + 32);
    if (to == tail) std::memcpy(out + size_t{x} * 4, tail, size_t{width - x} * 4);
  }
}

// Everything the MCU loop needs, set up before it runs.
struct ScanState {
  const Frame& frame;
  Tables& tables;
  BitReader reader;
  uint32_t mcu_width, mcu_height, mcus_across, mcus_down;
  std::vector<Plane> planes;        // per component, one band
  std::vector<int64_t> predictors;  // per component
  // Per component that is neither at full nor at half horizontal resolution: for every column
  // of the band, its sample column (nearest sample, integer division within each MCU); and a row
  // of gathered samples.
  std::vector<std::vector<uint32_t>> column_of;
  std::vector<std::vector<float>> gathered;
  // Chroma at half the luma's horizontal resolution (both components): converted directly.
  // Any layout other than that or full resolution: gathered first.
  bool half_chroma = false;
  bool gather = false;
  CapturedFrame& picture;
};

// Converts the finished band of MCU row `my` into the picture's rows.
JX_JPEG_INLINE void convert_band(ScanState& s, uint32_t my) {
  const Frame& frame = s.frame;
  const size_t count = frame.components.size();
  const uint32_t y0 = my * s.mcu_height;
  const uint32_t rows = std::min(s.mcu_height, frame.height - y0);
  for (uint32_t k = 0; k < rows; ++k) {
    const float* row[3] = {};
    for (size_t i = 0; i < count; ++i) {
      const Component& c = frame.components[i];
      const Plane& plane = s.planes[i];
      row[i] = plane.samples.data() + size_t{k * c.v / frame.v_max} * plane.stride;
      if (s.gather && c.h != frame.h_max) {
        float* to = s.gathered[i].data();
        const uint32_t* column = s.column_of[i].data();
        for (uint32_t x = 0; x < frame.width; ++x) to[x] = row[i][column[x]];
        row[i] = to;
      }
    }
    uint8_t* out = s.picture.rgba.data() + (size_t{y0} + k) * frame.width * 4;
    if (count == 1) {
      convert_row<Columns::kSame>(row[0], nullptr, nullptr, frame.width, out);
    } else if (!s.gather && s.half_chroma) {
      convert_row<Columns::kHalf>(row[0], row[1], row[2], frame.width, out);
    } else {
      convert_row<Columns::kSame>(row[0], row[1], row[2], frame.width, out);
    }
  }
}

JX_JPEG_INLINE void decode_mcus(ScanState& s) {
  const Frame& frame = s.frame;
  const size_t count = frame.components.size();
  alignas(32) float coefficients[64] = {};
  const IdctTables& idct = idct_tables();
  // A local copy, so that the window and its count can live in registers.
  BitReader reader = s.reader;
  uint32_t until_restart = frame.restart_interval;
  int next_restart = 0;
  for (uint32_t my = 0; my < s.mcus_down; ++my) {
    for (uint32_t mx = 0; mx < s.mcus_across; ++mx) {
      if (frame.restart_interval != 0 && until_restart == 0) {
        reader.restart(next_restart);
        next_restart = (next_restart + 1) & 7;
        std::fill(s.predictors.begin(), s.predictors.end(), 0);
        until_restart = frame.restart_interval;
      }
      for (size_t i = 0; i < count; ++i) {
        const Component& c = frame.components[i];
        const uint16_t* q = s.tables.quantisation[c.quantisation].data();
        Plane& plane = s.planes[i];
        float* mcu = plane.samples.data() + size_t{mx} * 8 * c.h;
        for (int by = 0; by < c.v; ++by) {
          for (int bx = 0; bx < c.h; ++bx) {
            float* out = mcu + size_t(by) * 8 * plane.stride + bx * 8;
            decode_block(reader, s.tables.dc[c.dc_table], s.tables.ac[c.ac_table], q, s.predictors[i], coefficients,
                         idct, out, plane.stride);
          }
        }
      }
      --until_restart;
    }
    convert_band(s, my);
  }
}

// The MCU loop compiled twice: for processors with AVX2 and for any x86-64, with the same
// single-precision operations in the same order, so the pictures are identical; which one is
// faster is measured (jpeg_path.h).
#if defined(__x86_64__)
[[gnu::target("avx2,bmi,bmi2")]] void decode_mcus_avx2(ScanState& s) { decode_mcus(s); }
#endif
void decode_mcus_baseline(ScanState& s) { decode_mcus(s); }

Result<CapturedFrame> decode_scan(jpeg::VectorPath path, Frame frame, Tables& tables, const uint8_t* data,
                                  size_t size) {
  if (frame.width == 0 || frame.height == 0) return Error(kJpegErrorZeroSize);
  for (const Component& c : frame.components) {
    if (c.dc_table > 3 || !tables.dc[c.dc_table].filled) return Error(kJpegErrorMissingDcTable);
    if (c.ac_table > 3 || !tables.ac[c.ac_table].filled) return Error(kJpegErrorMissingAcTable);
  }
  // A scan of one component is not interleaved: one block per MCU, whatever its sampling
  // factors say (T.81 A.2.2).
  if (frame.components.size() == 1) {
    frame.components[0].h = frame.components[0].v = 1;
    frame.h_max = frame.v_max = 1;
  }
  CapturedFrame picture;
  picture.width = frame.width;
  picture.height = frame.height;
  picture.rgba.resize(size_t{frame.width} * frame.height * 4);

  ScanState s{frame, tables, BitReader(data, size), 8u * frame.h_max, 8u * frame.v_max, 0, 0, {}, {}, {}, {}, false,
              false, picture};
  s.mcus_across = std::max<uint32_t>(1, (frame.width + s.mcu_width - 1) / s.mcu_width);
  s.mcus_down = std::max<uint32_t>(1, (frame.height + s.mcu_height - 1) / s.mcu_height);
  const size_t count = frame.components.size();
  s.planes.resize(count);
  s.predictors.assign(count, 0);
  s.column_of.resize(count);
  s.gathered.resize(count);
  if (count == 3) {
    const int h0 = frame.components[0].h, h1 = frame.components[1].h, h2 = frame.components[2].h;
    s.half_chroma = h0 == frame.h_max && h1 == h2 && 2 * h1 == frame.h_max;
    s.gather = !s.half_chroma && !(h0 == frame.h_max && h1 == frame.h_max && h2 == frame.h_max);
  }
  for (size_t i = 0; i < count; ++i) {
    const Component& c = frame.components[i];
    // Whole groups of 16 pixels are converted at a time: the planes cover them.
    const size_t columns = size_t{s.mcus_across} * 8 * c.h + 16;
    s.planes[i].stride = columns;
    s.planes[i].samples.assign(columns * 8 * c.v, 0.0f);
    if (c.h != frame.h_max) {
      s.gathered[i].assign(size_t{s.mcus_across} * s.mcu_width + 16, 0.0f);
      for (uint32_t x = 0; x < frame.width; ++x) {
        s.column_of[i].push_back(x / s.mcu_width * 8 * c.h + x % s.mcu_width * c.h / frame.h_max);
      }
    }
  }

#if defined(__x86_64__)
  if (path == jpeg::VectorPath::kAvx2) {
    decode_mcus_avx2(s);
    return picture;
  }
#endif
  (void)path;
  decode_mcus_baseline(s);
  return picture;
}

Status read_frame_header(const uint8_t* p, size_t length, Frame& frame, bool& frame_seen) {
  if (length < 6) return Error(kJpegErrorSofTooShort);
  const uint32_t height = be16(p + 1), width = be16(p + 3);
  if (height == 0 || width == 0 || std::max(width, height) > kJpegMaxSide ||
      uint64_t{width} * height > kJpegMaxPixels) {
    return Error(kJpegErrorTooLarge);
  }
  if (frame_seen) return Error(kJpegErrorComponents);
  const int count = p[5];
  if (count != 1 && count != 3) return Error(kJpegErrorComponents);
  frame = Frame{};
  frame.width = width;
  frame.height = height;
  for (int i = 0; i < count; ++i) {
    const size_t at = 6 + 3 * size_t(i);
    if (at + 3 > length) return Error(kJpegErrorSofComponentOverrun);
    Component c;
    c.id = p[at];
    c.h = p[at + 1] >> 4;
    c.v = p[at + 1] & 15;
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return Error(kJpegErrorSampling);
    c.quantisation = std::min<int>(p[at + 2], 3);
    frame.h_max = std::max(frame.h_max, c.h);
    frame.v_max = std::max(frame.v_max, c.v);
    frame.components.push_back(c);
  }
  frame_seen = true;
  return Ok{};
}

Status read_huffman_tables(const uint8_t* p, size_t length, Tables& tables) {
  if (length <= 16) return Ok{};
  size_t at = 0;
  while (length - at >= 17) {
    const uint8_t class_and_id = p[at];
    const uint8_t* counts = p + at + 1;
    int total = 0;
    for (int i = 0; i < 16; ++i) total += counts[i];
    // A table holds at most 256 symbols; larger counts cannot be a real table.
    if (total > 256 || at + 17 + total > length) return Error(kJpegErrorHuffmanOverrun);
    const int id = class_and_id & 15;
    if (id < 4) {
      HuffmanSlot& slot = class_and_id < 16 ? tables.dc[id] : tables.ac[id];
      slot.build(counts, p + at + 17, total);
    }
    at += 17 + total;
  }
  return Ok{};
}

Status read_quantisation_tables(const uint8_t* p, size_t length, Tables& tables) {
  size_t at = 0;
  while (at < length) {
    const uint8_t precision_and_id = p[at++];
    const int id = precision_and_id & 15;
    if (id > 3) return Error(kJpegErrorQuantisationId);
    const bool two_bytes = precision_and_id >= 16;
    auto byte_at = [&](size_t i, uint32_t missing) { return i < length ? uint32_t{p[i]} : missing; };
    for (int k = 0; k < 64; ++k) {
      const uint32_t entry =
          two_bytes ? (byte_at(at + 2 * k, 0) << 8) | byte_at(at + 2 * k + 1, 0) : byte_at(at + k, 1);
      tables.quantisation[id][jpeg::kZigZag[k]] = static_cast<uint16_t>(entry < 2 ? 1 : entry);
    }
    at += two_bytes ? 128 : 64;
  }
  return Ok{};
}

}  // namespace

std::string_view jpeg_error_empty_sos() { return kJpegErrorEmptySos; }

Result<CapturedFrame> decode_jpeg(ByteView bytes) { return jpeg::decode_on_path(jpeg::decoder_path(), bytes); }

Result<CapturedFrame> jpeg::decode_on_path(VectorPath path, ByteView bytes) {
  const uint8_t* b = bytes.data();
  const size_t n = bytes.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return Error(kJpegErrorNoSoi);

  auto tables = std::make_unique<Tables>();
  for (auto& q : tables->quantisation) q.fill(1);
  Frame frame;
  bool frame_seen = false;
  bool progressive = false;
  uint32_t restart_interval = 0;
  size_t pos = 2;
  while (pos < n) {
    if (b[pos] != 0xFF) {
      ++pos;
      continue;
    }
    if (pos + 1 >= n) break;
    const uint8_t marker = b[pos + 1];
    if (marker == 0x01 || marker == 0xD8) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9) return Error(kJpegErrorNoImage);
    if (pos + 4 > n) return Error(kJpegErrorSegmentLengthMissing);
    const size_t length = be16(b + pos + 2);
    if (length < 2 || pos + 2 + length > n) return Error(kJpegErrorSegmentOverrun);
    const uint8_t* payload = b + pos + 4;
    const size_t payload_length = length - 2;
    switch (marker) {
      case 0xC0:
      case 0xC1:
        JX_TRY(read_frame_header(payload, payload_length, frame, frame_seen));
        break;
      case 0xC2:
        progressive = true;
        break;
      case 0xC4:
        JX_TRY(read_huffman_tables(payload, payload_length, *tables));
        break;
      case 0xDB:
        JX_TRY(read_quantisation_tables(payload, payload_length, *tables));
        break;
      case 0xDD:  // restart interval, in MCUs; 0 turns restarts off
        if (payload_length >= 2) restart_interval = be16(payload);
        break;
      case 0xDA: {
        if (!frame_seen) return Error(kJpegErrorSosBeforeSof);
        if (payload_length == 0) return Error(kJpegErrorEmptySos);
        const size_t scan_count = payload[0];
        if (scan_count > frame.components.size() || payload_length < 2 * scan_count + 4) {
          return Error(kJpegErrorSosComponentOverrun);
        }
        for (size_t i = 0; i < scan_count; ++i) {
          const uint8_t id = payload[1 + 2 * i], selectors = payload[2 + 2 * i];
          for (Component& c : frame.components) {
            if (c.id == id) {
              c.dc_table = (selectors >> 4) & 3;
              c.ac_table = selectors & 3;
              break;
            }
          }
        }
        if (progressive) {
          CapturedFrame grey;
          grey.width = std::max<uint32_t>(frame.width, 1);
          grey.height = std::max<uint32_t>(frame.height, 1);
          grey.rgba.assign(size_t{grey.width} * grey.height * 4, 128);
          return grey;
        }
        const size_t start = pos + 2 + length;
        frame.restart_interval = restart_interval;
        return decode_scan(path, frame, *tables, b + start, n - start);
      }
      default:
        break;
    }
    pos += 2 + length;
  }
  return Error(kJpegErrorNoSos);
}

void blit_tile(CapturedFrame& picture, const CapturedFrame& tile, uint32_t x, uint32_t y) {
  const uint64_t rows = std::min<uint64_t>(tile.height, picture.height > y ? picture.height - y : 0);
  const uint64_t columns = std::min<uint64_t>(tile.width, picture.width > x ? picture.width - x : 0);
  if (columns == 0) return;
  const uint64_t row_bytes = columns * 4;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t source = r * tile.width * 4;
    const uint64_t destination = ((y + r) * picture.width + x) * 4;
    if (source + row_bytes > tile.rgba.size() || destination + row_bytes > picture.rgba.size()) continue;
    std::memcpy(picture.rgba.data() + destination, tile.rgba.data() + source, row_bytes);
  }
}

}  // namespace jx
