#include "media/jpeg_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "media/jpeg_tables.h"

namespace jx {
namespace {

using jpeg::Float8;
using jpeg::Int8;
using jpeg::Uint8x32;

// The signed value of `size` bits read after a Huffman symbol.
JX_JPEG_INLINE int32_t extend(uint32_t value, int size) {
  if (size == 0) return 0;
  const int32_t v = static_cast<int32_t>(value);
  return v < (int32_t{1} << (size - 1)) ? v - (int32_t{1} << size) + 1 : v;
}

// Codes of up to this many bits are decoded by one table lookup.
constexpr int kFastBits = 10;

// One Huffman table slot. Besides the per-length decoding tables it keeps, for every prefix of
// kFastBits bits, the symbol and length its bit-by-bit decode would find (0: a longer code).
struct HuffmanSlot {
  bool filled = false;
  int symbol_count = 0;
  std::array<uint8_t, 256> symbols{};
  int32_t max_code[17]{};
  int32_t first_code[17]{};
  int32_t first_index[17]{};
  // Per prefix: symbol (bits 0-7), code length (8-11, 0: none within the prefix), and when
  // the size's value bits follow within the prefix too, code plus value length (12-16) and the
  // extended value (17 and up, signed).
  std::array<uint32_t, 1 << kFastBits> fast{};

  // Symbol for `code` of `length` bits, or -1 when no code of that length matches.
  int match(int length, int32_t code) const {
    if (max_code[length] < code) return -1;
    const int32_t index = first_index[length] + code - first_code[length];
    return index >= 0 && index < symbol_count ? symbols[index] : 0;
  }

  void build(const uint8_t* counts, const uint8_t* list, int count) {
    filled = true;
    symbol_count = count;
    std::copy(list, list + count, symbols.begin());
    int32_t code = 0;
    int32_t index = 0;
    for (int length = 1; length <= 16; ++length) {
      const int n = counts[length - 1];
      if (n == 0) {
        max_code[length] = -1;
      } else {
        first_index[length] = index;
        first_code[length] = code;
        code += n;
        index += n;
        max_code[length] = code - 1;
      }
      code <<= 1;
    }
    for (uint32_t prefix = 0; prefix < fast.size(); ++prefix) {
      fast[prefix] = 0;
      int32_t c = prefix >> (kFastBits - 1);
      for (int length = 1; length <= kFastBits; ++length) {
        const int symbol = match(length, c);
        if (symbol >= 0) {
          uint32_t entry = static_cast<uint32_t>(symbol) | static_cast<uint32_t>(length) << 8;
          const int size = symbol & 15;
          if (size > 0 && length + size <= kFastBits) {
            const uint32_t bits = (prefix >> (kFastBits - length - size)) & ((1u << size) - 1);
            entry |= static_cast<uint32_t>(length + size) << 12 | static_cast<uint32_t>(extend(bits, size)) << 17;
          }
          fast[prefix] = entry;
          break;
        }
        if (length < kFastBits) c = c * 2 + ((prefix >> (kFastBits - 1 - length)) & 1);
      }
    }
  }
};

// Reads the entropy-coded data: a 32-bit window of bits, left-aligned. 0xFF 0x00 gives 0xFF;
// any other 0xFF is passed over and ends the refill. Past the end, bits read as zero.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  JX_JPEG_INLINE uint32_t bits(int count) {
    if (count == 0) return 0;
    if (held_ < count) refill();
    const uint32_t value = window_ >> (32 - count);
    if (held_ < count) {
      window_ = 0;
      held_ = 0;
    } else {
      window_ <<= count;
      held_ -= count;
    }
    return value;
  }

  // The slot's table entry for the bits at the top of the window (see HuffmanSlot::fast).
  JX_JPEG_INLINE uint32_t peek(const HuffmanSlot& slot) const { return slot.fast[window_ >> (32 - kFastBits)]; }
  int held() const { return held_; }
  // Drops `count` bits the caller knows are held.
  JX_JPEG_INLINE void skip(int count) {
    window_ <<= count;
    held_ -= count;
  }

  JX_JPEG_INLINE int decode(const HuffmanSlot& slot) {
    // A code found in the first kFastBits bits of the window, all of them bits held, is what the
    // bit-by-bit walk below would find: that walk refills only once the window is empty.
    const uint32_t entry = peek(slot);
    const int code_length = (entry >> 8) & 15;
    if (code_length != 0 && code_length <= held_) {
      skip(code_length);
      return entry & 0xFF;
    }
    return decode_bit_by_bit(slot);
  }

  int decode_bit_by_bit(const HuffmanSlot& slot) {
    int32_t code = static_cast<int32_t>(bits(1));
    for (int length = 1; length <= 16; ++length) {
      const int symbol = slot.match(length, code);
      if (symbol >= 0) return symbol;
      if (length < 16) code = code * 2 + static_cast<int32_t>(bits(1));
    }
    return 0;
  }

 private:
  JX_JPEG_INLINE void refill() {
    // The common case: the bytes that bring the window above 24 bits hold no 0xFF.
    const size_t wanted = static_cast<size_t>((24 - held_) / 8 + 1);
    if (position_ + wanted <= size_) {
      const uint8_t* at = data_ + position_;
      bool plain = true;
      for (size_t i = 0; i < wanted; ++i) plain = plain && at[i] != 0xFF;
      if (plain) {
        for (size_t i = 0; i < wanted; ++i, held_ += 8) window_ |= uint32_t{at[i]} << (24 - held_);
        position_ += wanted;
        return;
      }
    }
    while (held_ <= 24 && position_ < size_) {
      const uint8_t byte = data_[position_];
      if (byte == 0xFF) {
        if (position_ + 1 < size_ && data_[position_ + 1] == 0x00) {
          position_ += 2;
        } else {
          position_ += 1;
          return;
        }
      } else {
        position_ += 1;
      }
      window_ |= uint32_t{byte} << (24 - held_);
      held_ += 8;
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  uint32_t window_ = 0;
  int held_ = 0;
};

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
};

struct Tables {
  std::array<std::array<uint16_t, 64>, 4> quantisation;
  HuffmanSlot dc[4];
  HuffmanSlot ac[4];
};

inline uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Decodes one block into `out` (8 x 8 samples written with a row stride of `stride` floats).
JX_JPEG_INLINE void decode_block(BitReader& reader, const HuffmanSlot& dc, const HuffmanSlot& ac,
                                 const uint16_t* quantisation, int64_t& predictor, float* out, int stride) {
  // A DC size above 16 cannot be read (at most 16 bits at a time): it is read as 16.
  const int dc_size = std::min(reader.decode(dc), 16);
  predictor += extend(reader.bits(dc_size), dc_size);

  alignas(32) float coefficients[64];
  std::memset(coefficients, 0, sizeof coefficients);
  uint32_t nonzero_rows = 0;
  int index = 1;
  for (int n = 0; n < 640 && index <= 63; ++n) {
    // One lookup usually gives the symbol and the value bits after it.
    const uint32_t entry = reader.peek(ac);
    const int code_length = (entry >> 8) & 15;
    int symbol;
    bool value_known = false;
    if (code_length != 0 && code_length <= reader.held()) {
      reader.skip(code_length);
      symbol = entry & 0xFF;
      value_known = ((entry >> 12) & 31) != 0;
    } else {
      symbol = reader.decode_bit_by_bit(ac);
    }
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size > 0) {
      if (index + run > 63) break;
      const int natural = jpeg::kZigZag[index + run];
      int32_t coefficient;
      if (value_known && size <= reader.held()) {
        coefficient = static_cast<int32_t>(entry) >> 17;
        reader.skip(size);
      } else {
        coefficient = extend(reader.bits(size), size);
      }
      // At most 15 bits times a 16-bit entry: within 32 bits.
      const int32_t value = coefficient * int32_t{quantisation[natural]};
      coefficients[natural] = static_cast<float>(value);
      nonzero_rows |= value != 0 ? 1u << (natural >> 3) : 0u;
      index += run + 1;
    } else if (run == 15) {
      index += 16;
    } else {
      break;
    }
  }

  const float dc_value = static_cast<float>(predictor * quantisation[0]);
  if (nonzero_rows == 0) {
    const float sample = dc_value * 0.125f + 128.0f;
    for (int y = 0; y < 8; ++y) std::fill(out + y * stride, out + y * stride + 8, sample);
    return;
  }
  coefficients[0] = dc_value;
  nonzero_rows |= 1;

  const IdctTables& t = idct_tables();
  // Rows: tmp[v][x] = sum_u t[x][u] F[v][u]; an all-zero row stays zero.
  Float8 tmp[8];
  for (int v = 0; v < 8; ++v) {
    if ((nonzero_rows & (1u << v)) == 0) continue;
    const float* row = coefficients + v * 8;
    Float8 acc = t.t_by_u[0] * row[0];
    for (int u = 1; u < 8; ++u) acc += t.t_by_u[u] * row[u];
    tmp[v] = acc;
  }
  // Columns: out[y][x] = sum_v t[y][v] tmp[v][x] + 128, skipping the zero rows.
  for (int y = 0; y < 8; ++y) {
    Float8 acc{};
    for (int v = 0; v < 8; ++v) {
      if (nonzero_rows & (1u << v)) acc += tmp[v] * t.t[y][v];
    }
    acc += 128.0f;
    std::memcpy(out + y * stride, &acc, sizeof acc);
  }
}

// Everything the MCU loop needs, set up before it runs.
struct ScanState {
  const Frame& frame;
  Tables& tables;
  BitReader reader;
  uint32_t mcu_width, mcu_height, mcus_across, mcus_down;
  std::vector<std::vector<float>> buffers;  // per component: 8 H columns x 8 V rows
  std::vector<int64_t> predictors;
  // Per component, the buffer column of every MCU column and the buffer offset of every MCU
  // row (nearest sample, integer division).
  std::vector<std::vector<uint32_t>> column_of, row_of;
  std::vector<uint32_t> band;  // one MCU row of finished pixels
  CapturedFrame& picture;
};

using jpeg::kAlphaShift;
using jpeg::kBlueShift;
using jpeg::kGreenShift;
using jpeg::kRedShift;

JX_JPEG_INLINE void clamp_to_bytes(Float8& v) {
  const Float8 zero{}, top = zero + 255.0f;
  v = v < zero ? zero : v;
  v = v > top ? top : v;
}

// Converts row k of the decoded MCU at column x0 of the picture into `columns` RGBA pixels.
JX_JPEG_INLINE void convert_mcu_row(ScanState& s, uint32_t k, uint32_t columns, uint32_t* out) {
  const size_t count = s.frame.components.size();
  alignas(32) float samples[3][32];
  for (size_t i = 0; i < count; ++i) {
    const float* row = s.buffers[i].data() + s.row_of[i][k];
    const int h = s.frame.components[i].h;
    if (h == s.frame.h_max) {  // full resolution: the buffer row itself
      std::memcpy(samples[i], row, s.mcu_width * sizeof(float));
    } else if (2 * h == s.frame.h_max) {  // half resolution: every sample twice
      for (uint32_t l = 0; l < s.mcu_width / 2; ++l) samples[i][2 * l] = samples[i][2 * l + 1] = row[l];
    } else {
      const uint32_t* column = s.column_of[i].data();
      for (uint32_t l = 0; l < s.mcu_width; ++l) samples[i][l] = row[column[l]];
    }
  }
  alignas(32) uint32_t pixels[32];
  for (uint32_t l = 0; l < columns; l += 8) {
    Float8 y, r, g, b;
    std::memcpy(&y, samples[0] + l, sizeof y);
    if (count == 1) {
      r = g = b = y;
    } else {
      Float8 cb, cr;
      std::memcpy(&cb, samples[1] + l, sizeof cb);
      std::memcpy(&cr, samples[2] + l, sizeof cr);
      cb -= 128.0f;
      cr -= 128.0f;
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
    std::memcpy(pixels + l, &rgba, sizeof rgba);
  }
  std::memcpy(out, pixels, columns * 4);
}

JX_JPEG_INLINE void decode_mcus(ScanState& s) {
  const Frame& frame = s.frame;
  const size_t count = frame.components.size();
  for (uint32_t my = 0; my < s.mcus_down; ++my) {
    const uint32_t y0 = my * s.mcu_height;
    const uint32_t rows = std::min(s.mcu_height, frame.height - y0);
    for (uint32_t mx = 0; mx < s.mcus_across; ++mx) {
      for (size_t i = 0; i < count; ++i) {
        const Component& c = frame.components[i];
        const uint16_t* q = s.tables.quantisation[c.quantisation].data();
        for (int by = 0; by < c.v; ++by) {
          for (int bx = 0; bx < c.h; ++bx) {
            float* out = s.buffers[i].data() + static_cast<size_t>(by) * 64 * c.h + bx * 8;
            decode_block(s.reader, s.tables.dc[c.dc_table], s.tables.ac[c.ac_table], q, s.predictors[i], out, 8 * c.h);
          }
        }
      }
      const uint32_t x0 = mx * s.mcu_width;
      const uint32_t columns = std::min(s.mcu_width, frame.width - x0);
      for (uint32_t k = 0; k < rows; ++k) convert_mcu_row(s, k, columns, s.band.data() + size_t{k} * frame.width + x0);
    }
    const auto* band = reinterpret_cast<const uint8_t*>(s.band.data());
    s.picture.rgba.insert(s.picture.rgba.end(), band, band + size_t{rows} * frame.width * 4);
  }
}

// The MCU loop compiled twice: for processors with AVX2 and for any x86-64, with the same
// single-precision operations in the same order, so the pictures are identical.
#if defined(__x86_64__)
[[gnu::target("avx2")]] void decode_mcus_avx2(ScanState& s) { decode_mcus(s); }
#endif
void decode_mcus_baseline(ScanState& s) { decode_mcus(s); }

Result<CapturedFrame> decode_scan(const Frame& frame, Tables& tables, const uint8_t* data, size_t size) {
  if (frame.width == 0 || frame.height == 0) return Error(kJpegErrorZeroSize);
  for (const Component& c : frame.components) {
    if (c.dc_table > 3 || !tables.dc[c.dc_table].filled) return Error(kJpegErrorMissingDcTable);
    if (c.ac_table > 3 || !tables.ac[c.ac_table].filled) return Error(kJpegErrorMissingAcTable);
  }
  CapturedFrame picture;
  picture.width = frame.width;
  picture.height = frame.height;
  picture.rgba.reserve(size_t{frame.width} * frame.height * 4);

  ScanState s{frame, tables, BitReader(data, size), 8u * frame.h_max, 8u * frame.v_max, 0, 0, {}, {}, {}, {},
              {},    picture};
  s.mcus_across = std::max<uint32_t>(1, (frame.width + s.mcu_width - 1) / s.mcu_width);
  s.mcus_down = std::max<uint32_t>(1, (frame.height + s.mcu_height - 1) / s.mcu_height);
  const size_t count = frame.components.size();
  s.buffers.resize(count);
  s.predictors.assign(count, 0);
  s.column_of.resize(count);
  s.row_of.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const Component& c = frame.components[i];
    s.buffers[i].assign(size_t{64} * c.h * c.v, 0.0f);
    for (uint32_t l = 0; l < s.mcu_width; ++l) s.column_of[i].push_back(l * c.h / frame.h_max);
    for (uint32_t k = 0; k < s.mcu_height; ++k) s.row_of[i].push_back(k * c.v / frame.v_max * 8 * c.h);
  }
  // The band is as wide as the picture plus the MCU that may stick out on the right.
  s.band.resize(size_t{s.mcus_across} * s.mcu_width * s.mcu_height);

#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !jpeg::baseline_instructions_forced()) {
    decode_mcus_avx2(s);
    return picture;
  }
#endif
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

Result<CapturedFrame> decode_jpeg(ByteView bytes) {
  const uint8_t* b = bytes.data();
  const size_t n = bytes.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return Error(kJpegErrorNoSoi);

  auto tables = std::make_unique<Tables>();
  for (auto& q : tables->quantisation) q.fill(1);
  Frame frame;
  bool frame_seen = false;
  bool progressive = false;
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
        return decode_scan(frame, *tables, b + start, n - start);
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
