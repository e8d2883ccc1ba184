#include "media/jpeg_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "media/jpeg_tables.h"

namespace jx {
namespace {

using jpeg::Float8;

// One Huffman table slot. Besides the per-length decoding tables it keeps, for every 9-bit
// prefix, the symbol and length its bit-by-bit decode would find (length 0: longer code).
struct HuffmanSlot {
  bool filled = false;
  int symbol_count = 0;
  std::array<uint8_t, 256> symbols{};
  int32_t max_code[17]{};
  int32_t first_code[17]{};
  int32_t first_index[17]{};
  std::array<uint16_t, 512> fast{};  // (length << 8) | symbol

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
    for (uint32_t prefix = 0; prefix < 512; ++prefix) {
      fast[prefix] = 0;
      int32_t c = prefix >> 8;
      for (int length = 1; length <= 9; ++length) {
        const int symbol = match(length, c);
        if (symbol >= 0) {
          fast[prefix] = static_cast<uint16_t>((length << 8) | symbol);
          break;
        }
        if (length < 9) c = c * 2 + ((prefix >> (8 - length)) & 1);
      }
    }
  }
};

// Reads the entropy-coded data: a 32-bit window of bits, left-aligned. 0xFF 0x00 gives 0xFF;
// any other 0xFF is passed over and ends the refill. Past the end, bits read as zero.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t bits(int count) {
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

  int decode(const HuffmanSlot& slot) {
    if (held_ >= 9) {
      const uint16_t entry = slot.fast[window_ >> 23];
      if (entry != 0) {
        const int length = entry >> 8;
        window_ <<= length;
        held_ -= length;
        return entry & 0xFF;
      }
    }
    int32_t code = static_cast<int32_t>(bits(1));
    for (int length = 1; length <= 16; ++length) {
      const int symbol = slot.match(length, code);
      if (symbol >= 0) return symbol;
      if (length < 16) code = code * 2 + static_cast<int32_t>(bits(1));
    }
    return 0;
  }

 private:
  void refill() {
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

inline int32_t extend(uint32_t value, int size) {
  if (size == 0) return 0;
  const int32_t v = static_cast<int32_t>(value);
  return v < (int32_t{1} << (size - 1)) ? v - (int32_t{1} << size) + 1 : v;
}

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
        const float k = u == 0 ? 0.35355339f : 0.5f;
        t.t[x][u] = static_cast<float>(std::cos((2 * x + 1) * u * std::numbers::pi / 16.0)) * k;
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
void decode_block(BitReader& reader, const HuffmanSlot& dc, const HuffmanSlot& ac, const uint16_t* quantisation,
                  int64_t& predictor, float* out, int stride) {
  // A DC size above 16 cannot be read (at most 16 bits at a time): it is read as 16.
  const int dc_size = std::min(reader.decode(dc), 16);
  predictor += extend(reader.bits(dc_size), dc_size);

  alignas(32) float coefficients[64];
  std::memset(coefficients, 0, sizeof coefficients);
  uint32_t nonzero_rows = 0;
  int index = 1;
  for (int n = 0; n < 640 && index <= 63; ++n) {
    const int symbol = reader.decode(ac);
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size > 0) {
      if (index + run > 63) break;
      const int natural = jpeg::kZigZag[index + run];
      const int64_t value = int64_t{extend(reader.bits(size), size)} * quantisation[natural];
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

Result<CapturedFrame> decode_scan(const Frame& frame, Tables& tables, const uint8_t* data, size_t size) {
  if (frame.width == 0 || frame.height == 0) return Error(kJpegErrorZeroSize);
  for (const Component& c : frame.components) {
    if (c.dc_table > 3 || !tables.dc[c.dc_table].filled) return Error(kJpegErrorMissingDcTable);
    if (c.ac_table > 3 || !tables.ac[c.ac_table].filled) return Error(kJpegErrorMissingAcTable);
  }
  const uint32_t mcu_width = 8 * frame.h_max, mcu_height = 8 * frame.v_max;
  const uint32_t mcus_across = std::max<uint32_t>(1, (frame.width + mcu_width - 1) / mcu_width);
  const uint32_t mcus_down = std::max<uint32_t>(1, (frame.height + mcu_height - 1) / mcu_height);

  CapturedFrame picture;
  picture.width = frame.width;
  picture.height = frame.height;
  picture.rgba.assign(size_t{frame.width} * frame.height * 4, 0);

  const size_t count = frame.components.size();
  std::vector<std::vector<float>> buffers(count);
  std::vector<int64_t> predictors(count, 0);
  // For each component, the buffer offset of every MCU column and row (nearest sample).
  std::vector<std::vector<uint32_t>> column_of(count), row_of(count);
  for (size_t i = 0; i < count; ++i) {
    const Component& c = frame.components[i];
    buffers[i].assign(size_t{64} * c.h * c.v, 0.0f);
    for (uint32_t l = 0; l < mcu_width; ++l) column_of[i].push_back(l * c.h / frame.h_max);
    for (uint32_t k = 0; k < mcu_height; ++k) row_of[i].push_back(k * c.v / frame.v_max * 8 * c.h);
  }

  BitReader reader(data, size);
  for (uint32_t my = 0; my < mcus_down; ++my) {
    for (uint32_t mx = 0; mx < mcus_across; ++mx) {
      for (size_t i = 0; i < count; ++i) {
        const Component& c = frame.components[i];
        const uint16_t* q = tables.quantisation[c.quantisation].data();
        for (int by = 0; by < c.v; ++by) {
          for (int bx = 0; bx < c.h; ++bx) {
            float* out = buffers[i].data() + static_cast<size_t>(by) * 64 * c.h + bx * 8;
            decode_block(reader, tables.dc[c.dc_table], tables.ac[c.ac_table], q, predictors[i], out, 8 * c.h);
          }
        }
      }
      const uint32_t x0 = mx * mcu_width, y0 = my * mcu_height;
      const uint32_t columns = std::min(mcu_width, frame.width - x0);
      const uint32_t rows = std::min(mcu_height, frame.height - y0);
      for (uint32_t k = 0; k < rows; ++k) {
        uint8_t* out = picture.rgba.data() + (size_t{y0 + k} * frame.width + x0) * 4;
        const float* luma = buffers[0].data() + row_of[0][k];
        if (count == 1) {
          for (uint32_t l = 0; l < columns; ++l) {
            const uint8_t v = static_cast<uint8_t>(std::clamp(luma[column_of[0][l]], 0.0f, 255.0f));
            out[4 * l] = out[4 * l + 1] = out[4 * l + 2] = v;
            out[4 * l + 3] = 255;
          }
          continue;
        }
        const float* blue = buffers[1].data() + row_of[1][k];
        const float* red = buffers[2].data() + row_of[2][k];
        for (uint32_t l = 0; l < columns; ++l) {
          const float y = luma[column_of[0][l]];
          const float cb = blue[column_of[1][l]] - 128.0f;
          const float cr = red[column_of[2][l]] - 128.0f;
          out[4 * l] = static_cast<uint8_t>(std::clamp(y + 1.402f * cr, 0.0f, 255.0f));
          out[4 * l + 1] = static_cast<uint8_t>(std::clamp(y - 0.344136f * cb - 0.714136f * cr, 0.0f, 255.0f));
          out[4 * l + 2] = static_cast<uint8_t>(std::clamp(y + 1.772f * cb, 0.0f, 255.0f));
          out[4 * l + 3] = 255;
        }
      }
    }
  }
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
