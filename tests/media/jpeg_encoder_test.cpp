// The encoder's tables, bit writer and block coding, and a byte-for-byte comparison of whole
// files against a plain scalar encoder that follows the prescribed arithmetic step by step.
#pragma GCC optimize("fp-contract=off")

#include "media/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "media/jpeg_path.h"
#include "media/jpeg_tables.h"

namespace jx::jpeg_encoder_test {
namespace {

// Writes the code from its highest bit down, the order in which it enters the stream. A symbol
// without a code has length 0 and gives an empty string.
std::string bits_of(const JpegHuffmanCode& code) {
  std::string s;
  for (int i = code.length - 1; i >= 0; --i) s += ((code.code >> i) & 1) ? '1' : '0';
  return s;
}

JpegHuffmanCodeTable table_of(const jpeg::HuffmanSpec& spec) {
  return build_huffman_codes(spec.counts, std::span<const uint8_t>(spec.symbols, spec.symbol_count));
}

// Packs a string of '0'/'1' into bytes the way the bit writer must: 0xFF stuffing, 1-padding.
Bytes pack(const std::string& bits) {
  // Padding comes before the split into bytes, so a last byte that becomes 0xFF through padding is
  // stuffed as well: "1" packs to 0xFF 0x00.
  Bytes out;
  std::string padded = bits;
  while (padded.size() % 8 != 0) padded += '1';
  for (size_t i = 0; i < padded.size(); i += 8) {
    uint8_t byte = static_cast<uint8_t>(std::stoi(padded.substr(i, 8), nullptr, 2));
    out.push_back(byte);
    if (byte == 0xFF) out.push_back(0);
  }
  return out;
}

TEST(JpegQuantisationTest, EntriesPerPreset) {
  struct Case {
    uint8_t preset;
    bool chroma;
    int index;
    int expected;
  };
  // The index is in row order, not zig-zag order: entry 2 of the luminance table comes from 10,
  // the third value of the first row. Results round to nearest, so 16 x 0.18 = 2.88 gives 3 and 99
  // x 0.35 = 34.65 gives 35.
  const Case cases[] = {
      {2, false, 0, 3},  {2, false, 1, 2},    {2, false, 2, 2}, {2, false, 3, 3},   // 16 11 10 16 x 0.18
      {0, true, 63, 54}, {0, true, 4, 54},                                          // 99 x 0.55 = 54.45
      {1, false, 0, 6},  {1, false, 1, 4},    {1, true, 0, 6},  {1, true, 63, 35},  // x 0.35
      {0, false, 0, 9},  {0, false, 63, 54},                                        // 16 x 0.55 = 8.8
      {7, false, 0, 6},  {255, true, 63, 35},                                       // unknown presets act as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpeg_quantisation_table(c.preset, c.chroma)[c.index], c.expected)
        << "preset " << int(c.preset) << " chroma " << c.chroma << " index " << c.index;
  }
  // Coefficients are divided by these entries, so an entry of 0 would mean a division by zero.
  // Preset 3 takes the fallback for unknown presets.
  for (uint8_t preset = 0; preset < 4; ++preset) {
    for (bool chroma : {false, true}) {
      for (uint8_t entry : jpeg_quantisation_table(preset, chroma)) EXPECT_GE(entry, 1);
    }
  }
}

TEST(JpegHuffmanTest, TypicalTablesGiveTheirWellKnownCodes) {
  // The tables are indexed by symbol. For AC the high half is the number of zeros skipped and the
  // low half the bit size of the value, so 0x41 is four zeros and then a 1-bit value; 0x00 ends
  // the block and 0xF0 stands for sixteen zeros.
  const auto dc = table_of(jpeg::kDcLuminance);
  const auto ac = table_of(jpeg::kAcLuminance);
  const auto dc_chroma = table_of(jpeg::kDcChrominance);
  EXPECT_EQ(bits_of(dc[0]), "00");
  EXPECT_EQ(bits_of(dc[1]), "010");
  EXPECT_EQ(bits_of(dc[6]), "1110");
  EXPECT_EQ(bits_of(dc[11]), "111111110");
  EXPECT_EQ(bits_of(dc_chroma[0]), "00");
  EXPECT_EQ(bits_of(dc_chroma[11]), "11111111110");
  EXPECT_EQ(bits_of(ac[0x00]), "1010");
  EXPECT_EQ(bits_of(ac[0x01]), "00");
  EXPECT_EQ(bits_of(ac[0x41]), "111011");
  EXPECT_EQ(bits_of(ac[0xF0]), "11111111001");
  EXPECT_EQ(bits_of(ac[0xFA]), "1111111111111110");
  EXPECT_EQ(ac[0x0B].length, 0);  // not in the table
}

TEST(JpegBitWriterTest, StuffsAndPads) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, int>> puts;
    Bytes expected;
  };
  // Only the low `count` bits may reach the stream: 0xF0 with count 4 gives 0000, padded to 0x0F.
  // In the long run the last three bits 101 are padded to 10111111, or 0xBF. Some cases put more
  // than 32 bits in total, so a writer that collects bits in a wider word has to carry them over
  // correctly.
  const Case cases[] = {
      {"whole 0xFF byte", {{0xFF, 8}}, {0xFF, 0x00}},
      {"padding with ones", {{0, 1}}, {0x7F}},
      {"padded last byte becomes 0xFF", {{1, 1}}, {0xFF, 0x00}},
      {"nothing pending", {}, {}},
      {"high bits of value ignored", {{0xF0, 4}}, {0x0F}},
      {"0xFF inside a long run",
       {{0x12, 8}, {0xFFFF, 16}, {0x34, 8}, {0x5, 3}},
       {0x12, 0xFF, 0x00, 0xFF, 0x00, 0x34, 0xBF}},
      {"word without 0xFF", {{0x1234, 16}, {0x5678, 16}, {0x9A, 8}}, {0x12, 0x34, 0x56, 0x78, 0x9A}},
  };
  for (const Case& c : cases) {
    Bytes out;
    JpegBitWriter writer(out);
    for (auto [value, count] : c.puts) writer.put_bits(value, count);
    // finish() must run before the comparison, since the bits of an incomplete last byte get their
    // padding there.
    writer.finish();
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(JpegCoefficientsTest, RunsEndOfBlockAndSigns) {
  const auto dc = table_of(jpeg::kDcLuminance);
  const auto ac = table_of(jpeg::kAcLuminance);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int32_t>> coefficients;  // zig-zag index, value
    int32_t predictor;
    std::string expected;
  };
  const std::string eob = bits_of(ac[0x00]), zrl = bits_of(ac[0xF0]);
  // Index 21 leaves twenty zeros after the DC value: one sixteen-zero code, then run 4 with size
  // 1, symbol 0x41. Index 63 leaves 62 = 3 x 16 + 14, hence symbol 0xE1. A negative value is sent
  // as v + 2^size - 1, so -3 with size 2 becomes 0, written "00".
  const Case cases[] = {
      {"twenty zeros then one", {{21, 1}}, 0, "00" + zrl + "111011" + "1" + eob},
      {"dc only", {{0, 5}}, 0, bits_of(dc[3]) + "101" + eob},
      {"dc difference to predictor", {{0, 5}}, 7, bits_of(dc[2]) + "01" + eob},  // -2: 2 + 3 - 2... = 01
      {"negative ac", {{1, -3}}, 0, "00" + bits_of(ac[0x02]) + "00" + eob},
      {"last coefficient set: no end of block", {{63, 1}}, 0, "00" + zrl + zrl + zrl + bits_of(ac[0xE1]) + "1"},
      {"exactly sixteen zeros", {{17, -1}}, 0, "00" + zrl + bits_of(ac[0x01]) + "0" + eob},
  };
  for (const Case& c : cases) {
    std::array<int32_t, 64> zigzag{};
    for (auto [index, value] : c.coefficients) zigzag[index] = value;
    Bytes out;
    JpegBitWriter writer(out);
    int32_t predictor = c.predictor;
    jpeg_write_coefficients(zigzag, dc, ac, predictor, writer);
    writer.finish();
    EXPECT_EQ(out, pack(c.expected)) << c.name;
    // The predictor must end as the block's own DC value, not as the difference that was written;
    // the next block of the component is coded against it.
    EXPECT_EQ(predictor, zigzag[0]) << c.name;
  }
}

TEST(JpegWriteScanTest, FlatBlocksRoundTiesAwayFromZero) {
  const auto dc = table_of(jpeg::kDcLuminance);
  const auto ac = table_of(jpeg::kAcLuminance);
  std::array<uint8_t, 64> quantisation;
  quantisation.fill(6);
  // 8 x 0.375 / 6 = 0.5 exactly: away from zero gives +-1 where half-to-even would give 0.
  for (float v : {0.375f, -0.375f}) {
    // A constant block has only a DC coefficient, eight times its value. 0.375 and 3 / 6 are exact
    // in binary, so the quotient is a true tie and not a value near one.
    std::vector<float> block(64, v);
    Bytes out;
    JpegBitWriter writer(out);
    int32_t predictor = 0;
    jpeg_write_scan(block.data(), quantisation, dc, ac, predictor, writer);
    writer.finish();
    EXPECT_EQ(predictor, v > 0 ? 1 : -1);
    // "010" is the DC code for size 1, then one bit for the value (1 for +1, 0 for -1), then
    // "1010" for end of block.
    EXPECT_EQ(out, pack("010" + std::string(v > 0 ? "1" : "0") + "1010")) << v;
  }
}

// ---- Whole files against a plain scalar encoder ----------------------------------------------

struct Reference {
  Bytes out;
  int pending_bits = 0;
  uint8_t pending = 0;
  // Works one bit at a time, highest first, so stuffing is decided on each finished byte and bits
  // of `value` above `count` never get in. An incomplete byte stays in `pending`; the caller has
  // to pad it.
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      pending = static_cast<uint8_t>((pending << 1) | ((value >> i) & 1));
      if (++pending_bits == 8) {
        out.push_back(pending);
        if (pending == 0xFF) out.push_back(0);
        pending_bits = 0;
        pending = 0;
      }
    }
  }
  void code(const JpegHuffmanCode& c) { put(c.code, c.length); }
};

// The number of bits in the magnitude: 0 gives 0, 5 gives 3 and -3 gives 2. It serves both as the
// DC symbol and as the low half of an AC symbol.
int category_of(int32_t v) {
  int n = 0;
  for (uint32_t m = static_cast<uint32_t>(std::abs(v)); m != 0; m >>= 1) ++n;
  return n;
}

void reference_block(const float in[64], const std::array<uint8_t, 64>& q, const JpegHuffmanCodeTable& dc,
                     const JpegHuffmanCodeTable& ac, int32_t& predictor, Reference& w) {
  float coefficient[64] = {};
  bool flat = true;
  for (int i = 0; i < 64; ++i) flat = flat && in[i] == in[0];
  // A constant block skips the transform: summing rounded float cosines could leave small residues
  // in coefficients that should be zero, or shift the DC value in its last bit. The encoder's
  // output is compared byte for byte, so the shortcut belongs to the arithmetic and is not a mere
  // saving.
  if (flat) {
    coefficient[0] = 8 * in[0];
  } else {
    float c[8][8];
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x) c[u][x] = static_cast<float>(std::cos((2 * x + 1) * u * std::numbers::pi / 16.0));
    // The factors are the square roots of 1/8 and 2/8, which make the transform orthonormal. For a
    // constant input they give 0.35355339 x 0.35355339 x 64 = 8 times the value, in line with the
    // shortcut above.
    auto k = [](int u) { return u == 0 ? 0.35355339f : 0.5f; };
    float rows[64];
    for (int r = 0; r < 8; ++r)
      for (int u = 0; u < 8; ++u) {
        float sum = 0;
        for (int x = 0; x < 8; ++x) sum += in[r * 8 + x] * c[u][x];
        rows[r * 8 + u] = k(u) * sum;
      }
    // The second pass works down the columns of the row results. Swapping the passes is equal on
    // paper but rounds differently. Coefficients end in row order, with the vertical frequency v
    // selecting the row.
    for (int u = 0; u < 8; ++u)
      for (int v = 0; v < 8; ++v) {
        float sum = 0;
        for (int y = 0; y < 8; ++y) sum += rows[y * 8 + u] * c[v][y];
        coefficient[v * 8 + u] = k(v) * sum;
      }
  }
  int32_t zz[64];
  for (int i = 0; i < 64; ++i) {
    // kZigZag turns a zig-zag position into a row-order index, and both the coefficient and its
    // divisor are looked up with it. std::round takes ties away from zero, whatever the current
    // rounding mode.
    const float n = std::round(coefficient[jpeg::kZigZag[i]] / q[jpeg::kZigZag[i]]);
    // 2147483520 is the largest float below 2^31. Clamping to 2147483647 would round up to 2^31,
    // and converting that to int32_t is undefined, as is converting a NaN.
    zz[i] = std::isnan(n) ? 0 : static_cast<int32_t>(std::clamp(n, -2147483648.0f, 2147483520.0f));
  }
  auto put_value = [&](int32_t v, int category) { w.put(v < 0 ? v + (1 << category) - 1 : v, category); };
  // The difference must be taken before the predictor is replaced. Its size goes out as a Huffman
  // code first, then that many bits of the value; a difference of 0 has size 0 and adds no value
  // bits.
  const int32_t diff = zz[0] - predictor;
  predictor = zz[0];
  w.code(dc[category_of(diff)]);
  put_value(diff, category_of(diff));
  int run = 0;
  for (int i = 1; i < 64; ++i) {
    if (zz[i] == 0) {
      ++run;
      continue;
    }
    // Sixteen-zero codes are written only once a nonzero coefficient turns up, so zeros at the
    // tail of a block cost nothing but the end-of-block code. For a run of 20 this writes one such
    // code and leaves 4 for the symbol.
    for (; run >= 16; run -= 16) w.code(ac[0xF0]);
    w.code(ac[run * 16 + category_of(zz[i])]);
    put_value(zz[i], category_of(zz[i]));
    run = 0;
  }
  // A nonzero coefficient at position 63 already fills the block, and a decoder would read an
  // extra end-of-block code as part of the next block.
  if (zz[63] == 0) w.code(ac[0x00]);
}

// The entropy-coded data of a rectangle, written the plain way.
Bytes reference_scan(const Bytes& rgba, uint32_t pw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t preset) {
  // Preset 2 keeps chroma at full resolution, with 8 x 8 units of three blocks. The other presets
  // halve it both ways, with 16 x 16 units of four luminance and two chroma blocks.
  const bool sub = preset != 2;
  const int mcu = sub ? 16 : 8;
  const auto ql = jpeg_quantisation_table(preset, false), qc = jpeg_quantisation_table(preset, true);
  const auto dcl = table_of(jpeg::kDcLuminance), acl = table_of(jpeg::kAcLuminance);
  const auto dcc = table_of(jpeg::kDcChrominance), acc = table_of(jpeg::kAcChrominance);
  Reference out;
  // One predictor per component, zeroed once for the whole rectangle, as there are no restart
  // intervals. The two chroma components share their tables but not their predictors.
  int32_t pred[3] = {};
  for (uint32_t my = 0; my < h; my += mcu) {
    for (uint32_t mx = 0; mx < w; mx += mcu) {
      float y[4][64] = {}, cb[64] = {}, cr[64] = {};
      for (int r = 0; r < mcu; ++r) {
        for (int c = 0; c < mcu; ++c) {
          // Units that stick out repeat the last row and column of the rectangle, not of the
          // picture, so pixels just outside the rectangle never influence the result.
          const uint32_t row = std::min<uint32_t>(my + r, h - 1), col = std::min<uint32_t>(mx + c, w - 1);
          const uint8_t* p = &rgba[((size_t(y0) + row) * pw + x0 + col) * 4];
          const float R = p[0], G = p[1], B = p[2];
          // Luminance blocks are numbered left to right, then down: row 9, column 3 falls in block
          // 2.
          const int block = sub ? (r / 8) * 2 + c / 8 : 0;
          // Only luminance is shifted by 128; the chroma weights sum to zero, so those values are
          // already centred on 0.
          y[block][(r % 8) * 8 + c % 8] = 0.299f * R + 0.587f * G + 0.114f * B - 128;
          // With halved chroma, four neighbouring pixels add into one cell, and the sum is divided
          // by 4 after the unit has been read. Row 5, column 9 goes to 2 x 8 + 4 = 20.
          const int at = sub ? (r / 2) * 8 + c / 2 : r * 8 + c;
          cb[at] += -0.168736f * R - 0.331264f * G + 0.5f * B;
          cr[at] += 0.5f * R - 0.418688f * G - 0.081312f * B;
        }
      }
      for (int i = 0; i < 64; ++i) {
        cb[i] /= sub ? 4.0f : 1.0f;
        cr[i] /= sub ? 4.0f : 1.0f;
      }
      for (int b = 0; b < (sub ? 4 : 1); ++b) reference_block(y[b], ql, dcl, acl, pred[0], out);
      reference_block(cb, qc, dcc, acc, pred[1], out);
      reference_block(cr, qc, dcc, acc, pred[2], out);
    }
  }
  // The last byte is filled with 1 bits through put(), so it is stuffed as well if it turns into
  // 0xFF. With 3 bits pending, 5 ones are added.
  if (out.pending_bits > 0) out.put(0xFF, 8 - out.pending_bits);
  return out.out;
}

// The pictures depend only on size and kind, as the unsigned seed wraps the same way on each
// platform. The pinned hashes further down are taken over kinds 0 and 1, so a change to those
// breaks them although the encoder is unchanged.
Bytes test_picture(uint32_t w, uint32_t h, int kind) {
  Bytes rgba(size_t(w) * h * 4);
  uint32_t seed = 12345 + kind;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
      seed = seed * 1664525u + 1013904223u;
      if (kind == 0) {  // noise
        p[0] = seed >> 24, p[1] = seed >> 16, p[2] = seed >> 8;
      } else if (kind == 1) {  // flat areas, sharp text-like strokes and a gradient
        const bool stroke = ((x / 3) % 7 == 0) && ((y / 2) % 5 != 0) && x < w / 2;
        p[0] = stroke ? 20 : (x < w / 2 ? 240 : uint8_t(x * 255 / w));
        p[1] = stroke ? 20 : (y < h / 2 ? 240 : uint8_t(y * 255 / h));
        p[2] = stroke ? 30 : 200;
      } else {  // saturated colours that drive samples to the ends of their range
        p[0] = (x & 1) ? 255 : 0, p[1] = (y & 1) ? 255 : 0, p[2] = ((x + y) & 2) ? 255 : 0;
      }
      // Alpha varies from pixel to pixel, so an encoder that mixed it into the colours would
      // differ from the reference.
      p[3] = seed & 0xFF;  // alpha is ignored
    }
  }
  return rgba;
}

TEST(JpegEncoderTest, FilesMatchThePlainEncoderByteForByte) {
  struct Case {
    uint32_t pw, ph, x, y, w, h;
    int kind;
  };
  // The columns are picture size, rectangle origin, rectangle size and kind. A 17 x 9 picture
  // spills one column into a second unit. The 37 x 29 rectangle lies inside a larger picture, so
  // edge repetition that used the picture's pixels instead would show.
  const Case cases[] = {
      {1, 1, 0, 0, 1, 1, 0},         {17, 9, 0, 0, 17, 9, 0},      {17, 9, 0, 0, 17, 9, 1},
      {64, 48, 5, 3, 37, 29, 0},     {64, 48, 0, 0, 64, 48, 1},    {64, 48, 16, 16, 32, 32, 2},
      {200, 120, 0, 0, 200, 120, 1}, {133, 71, 60, 10, 73, 61, 0}, {40, 40, 0, 0, 40, 40, 2},
  };
  // Every instruction path must give the same bytes.
  for (jpeg::VectorPath path : jpeg::available_paths()) {
    for (const Case& c : cases) {
      const Bytes rgba = test_picture(c.pw, c.ph, c.kind);
      for (uint8_t preset : {0, 1, 2}) {
        const Bytes file = jpeg::encode_on_path(path, rgba, c.pw, c.x, c.y, c.w, c.h, preset);
        // An empty rectangle yields no scan data, so this file's size less the 2-byte end marker
        // is the offset at which the scan begins in the full file.
        const Bytes headers = jpeg::encode_on_path(path, rgba, c.pw, 0, 0, 0, 0, preset);  // headers and EOI only
        ASSERT_GE(file.size(), headers.size());
        const Bytes expected = reference_scan(rgba, c.pw, c.x, c.y, c.w, c.h, preset);
        const Bytes scan(file.begin() + (headers.size() - 2), file.end() - 2);
        EXPECT_EQ(scan, expected) << c.w << "x" << c.h << " kind " << c.kind << " preset " << int(preset) << " "
                                  << jpeg::path_name(path);
        // Everything before the scan does not depend on the pixels, only on size and preset.
        EXPECT_TRUE(std::equal(headers.begin(), headers.begin() + 163, file.begin()));
      }
    }
  }
}

uint64_t fnv1a(const Bytes& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

TEST(JpegEncoderTest, GoldenFilesPerPreset) {
  // Pinned output: any change to the arithmetic (rounding, summation order, conversion) shows.
  const Bytes rgba = test_picture(61, 37, 1);
  const Bytes noise = test_picture(61, 37, 0);
  struct Case {
    uint8_t preset;
    const Bytes* picture;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, &rgba, 469379856010634318ull},    {1, &rgba, 14093505327305678771ull}, {2, &rgba, 4299959123529638972ull},
      {0, &noise, 12168108992443837991ull}, {1, &noise, 6804203449609995137ull}, {2, &noise, 2086591174728966043ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fnv1a(encode_jpeg_file(*c.picture, 61, 0, 0, 61, 37, c.preset)), c.expected)
        << "preset " << int(c.preset) << (c.picture == &noise ? " noise" : " mixed");
  }
}

TEST(JpegEncoderTest, FileLayout) {
  const Bytes pixel = {10, 20, 30, 255};
  const Bytes file = encode_jpeg_file(pixel, 1, 0, 0, 1, 1, 1);
  const Bytes start = {
      0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0,    1, 1, 0,
      0,    1,    0,    1,    0,    0,    0xFF, 0xDB, 0x00, 0x43, 0x00, 6, 4, 4};  // 16 11 12 x 0.35 in zig-zag order
  ASSERT_GT(file.size(), 623u);
  EXPECT_TRUE(std::equal(start.begin(), start.end(), file.begin()));
  EXPECT_EQ(file[20 + 69], 0xFF);
  EXPECT_EQ(file[20 + 69 + 4], 0x01);  // chrominance table id
  // A quantisation segment takes 69 bytes: 2 for the marker, 2 for the length, 1 for the id and 64
  // entries. Two of them follow the 20 bytes of start marker and JFIF segment, which puts the
  // frame header at 158.
  const size_t sof = 20 + 2 * 69;
  const Bytes sof_expected = {0xFF, 0xC0, 0, 17, 8, 0, 1, 0, 1, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
  EXPECT_TRUE(std::equal(sof_expected.begin(), sof_expected.end(), file.begin() + sof));
  size_t at = sof + 19;
  for (auto [id, symbols] : {std::pair{0x00, 12}, {0x10, 162}, {0x01, 12}, {0x11, 162}}) {
    EXPECT_EQ(file[at + 1], 0xC4);
    // The length covers its own 2 bytes, the id, 16 counts and the symbols, so 19 + symbols; the
    // marker adds 2 more when stepping on. The four tables take 432 bytes, which moves `at` from
    // 177 to 609, and the 14-byte scan header ends at 623.
    EXPECT_EQ(file[at + 2] * 256 + file[at + 3], 19 + symbols);
    EXPECT_EQ(file[at + 4], id);
    at += 2 + 19 + symbols;
  }
  const Bytes sos = {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  EXPECT_TRUE(std::equal(sos.begin(), sos.end(), file.begin() + at));
  EXPECT_EQ(at + sos.size(), 623u);
  EXPECT_EQ(file[file.size() - 2], 0xFF);
  EXPECT_EQ(file.back(), 0xD9);
  // No restart interval, and no marker inside the entropy-coded data.
  for (size_t i = 623; i + 2 < file.size(); ++i) {
    if (file[i] == 0xFF) {
      EXPECT_EQ(file[i + 1], 0x00) << i;
    }
  }

  // 4:4:4 for preset 2; a zero side is written as 1.
  const Bytes fine = encode_jpeg_file(pixel, 1, 0, 0, 0, 0, 2);
  EXPECT_EQ(fine[sof + 11], 0x11);
  EXPECT_EQ(fine[sof + 5] * 256 + fine[sof + 6], 1);
  EXPECT_EQ(fine[sof + 7] * 256 + fine[sof + 8], 1);
  // 623 header bytes and the 2-byte end marker: a side written as 1 in the header still produces
  // no scan data.
  EXPECT_EQ(fine.size(), 625u);

  // A rectangle outside the picture gives nothing.
  EXPECT_TRUE(encode_jpeg_file(pixel, 1, 0, 0, 2, 1, 1).empty());
  EXPECT_TRUE(encode_jpeg_file(pixel, 1, 0, 1, 1, 1, 1).empty());
  EXPECT_TRUE(encode_jpeg_file(pixel, 1, 1, 0, 1, 1, 1).empty());
  EXPECT_TRUE(encode_jpeg_file(pixel, 70000, 0, 0, 70000, 0, 1).empty());  // too wide for the header
}

TEST(JpegEncoderTest, OnePixelIsOneFlatMcu) {
  const Bytes pixel = {10, 20, 30, 255};
  const Bytes file = encode_jpeg_file(pixel, 1, 0, 0, 1, 1, 1);
  const Bytes scan(file.begin() + 623, file.end() - 2);
  // Four luminance blocks and two chroma blocks, each a DC code, its bits and one end-of-block
  // code: far fewer than 8 bytes.
  EXPECT_LE(scan.size(), 8u);
  EXPECT_EQ(scan, reference_scan(pixel, 1, 0, 0, 1, 1, 1));
}

}  // namespace
}  // namespace jx::jpeg_encoder_test
