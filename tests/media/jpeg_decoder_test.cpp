// The decoder on hand-built and damaged files: every error text, the size limits, tables that
// are ignored or out of range, and the tile copy.
#include "media/jpeg_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/jpeg_encoder.h"

namespace jx::jpeg_decoder_test {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};

// The length field counts its own two bytes but not the marker, so a 3-byte payload is written as
// 5. It holds 16 bits, so payloads must stay at or below 65533 bytes.
Bytes segment(uint8_t marker, const Bytes& payload) {
  const size_t length = payload.size() + 2;
  return cat({{0xFF, marker, uint8_t(length >> 8), uint8_t(length)}, payload});
}

struct Component {
  uint8_t id, sampling, table;
};

// The header stores height before width, each as a big-endian 16-bit value, while the parameters
// come width first. The component count is taken from the list, so a header whose count and
// contents disagree has to be built by hand with segment().
Bytes frame(uint32_t w, uint32_t h, std::vector<Component> components, uint8_t marker = 0xC0) {
  Bytes p = {8, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), uint8_t(components.size())};
  for (auto c : components) p.insert(p.end(), {c.id, c.sampling, c.table});
  return segment(marker, p);
}

// A Huffman table with a single one-bit code "0" for `symbol`.
Bytes one_code_table(uint8_t class_and_id, uint8_t symbol) {
  // One identifier byte and sixteen per-length counts make 17 bytes. The count for 1-bit codes is
  // 1 and resize() zeroes the other fifteen; the lone symbol follows.
  Bytes p = {class_and_id, 1};
  p.resize(17, 0);
  p.push_back(symbol);
  return segment(0xC4, p);
}

// Each pair is a component id and a table byte, with the DC table in the high half and the AC
// table in the low half. Only the header is built here; a test appends the entropy-coded bytes
// after it, or leaves them out to get an empty scan.
Bytes scan(std::vector<std::pair<uint8_t, uint8_t>> components) {
  Bytes p = {uint8_t(components.size())};
  for (auto [id, tables] : components) p.insert(p.end(), {id, tables});
  p.insert(p.end(), {0, 63, 0});
  return segment(0xDA, p);
}

// Tables whose only codes are DC size 0 and end-of-block: zero bits decode to grey.
const Bytes kGreyTables = cat({one_code_table(0x00, 0), one_code_table(0x10, 0x00)});

std::string error_of(const Bytes& file) {
  auto result = decode_jpeg(file);
  return result.ok() ? std::string("ok") : result.error().text;
}

TEST(JpegDecoderTest, MalformedFilesGiveTheirErrorTexts) {
  const Bytes grey_frame = frame(8, 8, {{1, 0x11, 0}});
  const Bytes grey_scan = scan({{1, 0x00}});
  // The counts 255 + 2 announce 257 symbols and all 257 bytes are supplied, so the segment is long
  // enough and only the limit of 256 symbols can reject it.
  Bytes many_symbols = {0x00, 255, 2};
  many_symbols.resize(17, 0);
  many_symbols.resize(17 + 257, 0);
  struct Case {
    const char* name;
    Bytes file;
    std::string expected;
  };
  // Each file is valid up to the one fault it names, because the decoder reports a single text.
  // 7680 x 4321 keeps both sides within 7680, so it is the area limit that refuses it. The
  // three-component header needs 6 + 9 = 15 bytes and has 14. Table id 5 must be dropped rather
  // than masked: reduced to its low bits it would become table 1, which the scan asks for, and the
  // missing-table error would not appear.
  const Case cases[] = {
      {"empty", {}, "不是 JPEG（缺 SOI）"},
      {"three bytes", {0xFF, 0xD8, 0xFF}, "不是 JPEG（缺 SOI）"},
      {"no start marker", {0xFF, 0xD9, 0xFF, 0xD8}, "不是 JPEG（缺 SOI）"},
      {"end before a scan", cat({kSoi, {0x00, 0xFF, 0x01, 0xFF, 0xD8}, kEoi}), "没有找到图像数据"},
      {"marker without length", cat({kSoi, {0x00, 0xFF, 0xE0, 0x00}}), "段长度缺失"},
      {"length below 2", cat({kSoi, {0xFF, 0xE0, 0x00, 0x01, 0, 0}}), "段长度越界"},
      {"segment past the end", cat({kSoi, {0xFF, 0xE0, 0x00, 0x10, 0, 0}}), "段长度越界"},
      {"short frame header", cat({kSoi, segment(0xC0, {8, 0, 8, 0, 8})}), "SOF 段太短"},
      {"width 7681", cat({kSoi, frame(7681, 1, {{1, 0x11, 0}})}), "JPEG 尺寸超出视频上限"},
      {"height 7681", cat({kSoi, frame(1, 7681, {{1, 0x11, 0}})}), "JPEG 尺寸超出视频上限"},
      {"too many pixels", cat({kSoi, frame(7680, 4321, {{1, 0x11, 0}})}), "JPEG 尺寸超出视频上限"},
      {"width 0", cat({kSoi, frame(0, 8, {{1, 0x11, 0}})}), "JPEG 尺寸超出视频上限"},
      {"second frame header", cat({kSoi, grey_frame, grey_frame}), "不支持的 JPEG 分量"},
      {"two components", cat({kSoi, frame(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}})}), "不支持的 JPEG 分量"},
      {"component past the header", cat({kSoi, segment(0xC0, {8, 0, 8, 0, 8, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11})}),
       "SOF 分量越界"},
      {"sampling 5", cat({kSoi, frame(8, 8, {{1, 0x51, 0}})}), "JPEG 采样系数越界"},
      {"sampling 0", cat({kSoi, frame(8, 8, {{1, 0x10, 0}})}), "JPEG 采样系数越界"},
      {"huffman symbols past the segment",
       cat({kSoi, segment(0xC4, {0x00, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2})}), "Huffman 表越界"},
      {"huffman counts above 256 symbols", cat({kSoi, segment(0xC4, many_symbols)}), "Huffman 表越界"},
      {"quantisation id 4", cat({kSoi, segment(0xDB, {0x04})}), "量化表编号越界"},
      {"scan before frame", cat({kSoi, kGreyTables, grey_scan}), "SOS 出现在 SOF 之前"},
      {"progressive frame only", cat({kSoi, frame(8, 8, {{1, 0x11, 0}}, 0xC2), kGreyTables, grey_scan}),
       "SOS 出现在 SOF 之前"},
      {"empty scan header", cat({kSoi, grey_frame, kGreyTables, segment(0xDA, {})}), "SOS 段为空"},
      {"more scan components than frame components", cat({kSoi, grey_frame, kGreyTables, scan({{1, 0}, {2, 0}})}),
       "SOS 分量越界"},
      {"short scan header", cat({kSoi, grey_frame, kGreyTables, segment(0xDA, {1, 1, 0, 0, 63})}), "SOS 分量越界"},
      {"no scan", cat({kSoi, grey_frame, kGreyTables}), "JPEG 数据不完整（找不到 SOS）"},
      {"lone 0xFF at the end", cat({kSoi, grey_frame, {0xFF}}), "JPEG 数据不完整（找不到 SOS）"},
      {"table id 5 is ignored",
       cat({kSoi, grey_frame, one_code_table(0x05, 0), one_code_table(0x15, 0), scan({{1, 0x11}})}), "缺少 DC 表"},
      {"no AC table", cat({kSoi, grey_frame, one_code_table(0x01, 0), scan({{1, 0x11}})}), "缺少 AC 表"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.file), c.expected) << c.name;
  EXPECT_EQ(jpeg_error_empty_sos(), "SOS 段为空");
}

TEST(JpegDecoderTest, AcceptedEdgeFiles) {
  // The largest picture the limits allow decodes from an empty scan (missing bits are zeros).
  auto largest = decode_jpeg(cat({kSoi, frame(7680, 4320, {{1, 0x11, 0}}), kGreyTables, scan({{1, 0x00}})}));
  // ASSERT rather than EXPECT, since the lines below dereference the result, which holds no
  // picture after a failure.
  ASSERT_TRUE(largest.ok()) << largest.error().text;
  EXPECT_EQ(largest->width, 7680u);
  EXPECT_EQ(largest->height, 4320u);
  EXPECT_EQ(largest->rgba[0], 128);
  // The last byte is an alpha value, so a decoded picture is opaque; the 128 checked before it is
  // a colour value.
  EXPECT_EQ(largest->rgba.back(), 255);

  // A progressive mark gives a picture of the frame size in which every byte is 128.
  auto progressive = decode_jpeg(cat({kSoi, segment(0xC2, {}), frame(5, 3, {{1, 0x11, 0}}), scan({{1, 0x00}})}));
  ASSERT_TRUE(progressive.ok());
  EXPECT_EQ(progressive->width, 5u);
  EXPECT_EQ(progressive->rgba, Bytes(5 * 3 * 4, 128));

  // Exactly 256 symbols is a table; unmatched scan ids are ignored.
  Bytes full = {0x00, 0, 0, 0, 0, 0, 0, 0, 255, 1};
  full.resize(17, 0);
  full.resize(17 + 256, 0);
  // The scan names component 9, which the frame lacks, with tables 3 that do not exist. If the
  // entry were applied to component 1, a missing-table error would replace "ok".
  EXPECT_EQ(error_of(cat(
                {kSoi, frame(8, 8, {{1, 0x11, 0}}), segment(0xC4, full), one_code_table(0x10, 0), scan({{9, 0x33}})})),
            "ok");
}

TEST(JpegDecoderTest, QuantisationEntriesOutOfRange) {
  // An entry 0 acts as 1; a two-byte table cut short reads only the bytes there are (missing
  // ones as 0, so the entry becomes 1).
  const Bytes dc_four = one_code_table(0x00, 4);  // "0" = DC size 4
  const Bytes data = {0x79, 0xEF};                // "0 1111 0" twice, padded with 1 bits: DC 15, then 30
  // The frame is 16 x 8, two blocks side by side, so the second block shows the DC predictor at
  // work: 15 + 15 = 30. Only the quantisation segment differs between calls.
  auto decode_with = [&](const Bytes& table) {
    return decode_jpeg(cat({kSoi, segment(0xDB, table), frame(16, 8, {{1, 0x11, 0}}), dc_four, one_code_table(0x10, 0),
                            scan({{1, 0}}), data}));
  };
  Bytes ones(65, 1);
  ones[0] = 0x00;
  auto reference = decode_with(ones);
  ASSERT_TRUE(reference.ok());
  // The fraction is dropped, not rounded: 15 / 8 = 1.875 gives 129, and 30 / 8 = 3.75 gives 131.
  // The second check reads pixel 8 of the top row, the first one of the second block.
  EXPECT_EQ(reference->rgba[0], 129);      // 128 + 15 / 8
  EXPECT_EQ(reference->rgba[8 * 4], 131);  // 128 + 30 / 8
  Bytes doubled = ones;
  // Byte 0 is the table id, so byte 1 is the DC entry. This guards the loop below: a decoder that
  // ignored quantisation tables altogether would pass the equality checks but fail here.
  doubled[1] = 2;
  EXPECT_NE(decode_with(doubled)->rgba, reference->rgba);
  Bytes zeros(65, 0);
  // A high half of 1 in the id byte selects two-byte entries. The second table holds half of its
  // first entry and the third holds no entry at all, yet each must act like the table of ones.
  for (const Bytes& table : {zeros, Bytes{0x10, 0x00}, Bytes{0x10}}) {
    auto other = decode_with(table);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->rgba, reference->rgba);
  }
}

TEST(JpegDecoderTest, OversizedDcValuesStayInRange) {
  // DC size symbols of 16 and 200 with every data bit 1 and a quantisation entry of 65535: the
  // predictor and its product grow far past 32 bits and must saturate white, not wrap.
  Bytes table = {0x10};
  for (int i = 0; i < 64; ++i) table.insert(table.end(), {0xFF, 0xFF});
  for (uint8_t size : {16, 200}) {
    // Per block: the DC code "0", sixteen 1 bits, the end-of-block code "0".
    std::string bits;
    // A block takes 1 + 16 + 1 = 18 bits, so 64 blocks fill 1152 bits or exactly 144 bytes before
    // stuffing. At size 16 each block adds 65535 to the predictor.
    for (int block = 0; block < 64; ++block) bits += "0" + std::string(16, '1') + "0";
    Bytes data;
    for (size_t i = 0; i < bits.size(); i += 8) {
      data.push_back(uint8_t(std::stoi((bits.substr(i, 8) + "11111111").substr(0, 8), nullptr, 2)));
      // Without the stuffed zero a 0xFF data byte would be read as the start of a marker and end
      // the scan. Sixteen 1 bits in a row cover at least one aligned byte, so this happens in each
      // block.
      if (data.back() == 0xFF) data.push_back(0x00);
    }
    auto picture = decode_jpeg(cat({kSoi, segment(0xDB, table), frame(64, 64, {{1, 0x11, 0}}),
                                    one_code_table(0x00, size), one_code_table(0x10, 0), scan({{1, 0}}), data}));
    ASSERT_TRUE(picture.ok());
    for (size_t i = 0; i < picture->rgba.size(); ++i) ASSERT_EQ(picture->rgba[i], 255) << int(size) << " " << i;
  }
}

TEST(JpegDecoderTest, TruncatedScanStillDecodes) {
  Bytes rgba(64 * 48 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 7 + i / 256);
  const Bytes file = encode_jpeg_file(rgba, 64, 0, 0, 64, 48, 1);
  auto whole = decode_jpeg(file);
  ASSERT_TRUE(whole.ok());
  // The encoder's headers take 623 bytes, a size that the encoder's layout test pins. If they
  // change, this number must follow, or the cuts land inside the headers.
  const size_t scan_start = 623;
  // The cuts leave no scan data, half of it, and all of it without the two-byte end marker. Width
  // and height must survive each cut because they come from the frame header.
  for (size_t keep : {size_t{0}, (file.size() - scan_start) / 2, file.size() - scan_start - 2}) {
    auto cut = decode_jpeg(Bytes(file.begin(), file.begin() + scan_start + keep));
    ASSERT_TRUE(cut.ok()) << keep;
    EXPECT_EQ(cut->width, 64u);
    EXPECT_EQ(cut->height, 48u);
    if (keep > 0) {  // the first MCU's pixels came from bytes that are there
      // Preset 1 codes 16 x 16 pixel units, so the comparison covers the top row of the first unit
      // only; later units may lie past the cut.
      EXPECT_TRUE(std::equal(cut->rgba.begin(), cut->rgba.begin() + 16 * 4, whole->rgba.begin()));
    }
  }
}

// All four channels get the same value, alpha included, so a test can recognise a copied pixel by
// its first byte.
CapturedFrame solid(uint32_t w, uint32_t h, uint8_t value) {
  return CapturedFrame{Bytes(size_t(w) * h * 4, value), w, h};
}

TEST(JpegBlitTileTest, ClipsToThePictureAndItsBuffers) {
  struct Case {
    const char* name;
    CapturedFrame tile;
    uint32_t x, y;
    size_t expected_copied_pixels;
  };
  CapturedFrame short_buffer = solid(4, 4, 7);
  short_buffer.rgba.resize(4 * 4 * 2 + 8);  // two rows and a half
  // The picture is 40 x 40. A 16-wide tile at x = 30 keeps 10 columns, and 10 x 2 rows = 20
  // pixels; at y = 38 two rows of four remain, 8 pixels. The short buffer also gives 8: its two
  // complete rows are copied and the half row is dropped.
  const Case cases[] = {
      {"inside", solid(4, 3, 7), 2, 2, 12},
      {"ten columns from the right edge", solid(16, 2, 7), 30, 0, 20},
      {"past the bottom", solid(4, 4, 7), 0, 38, 8},
      {"below the picture", solid(4, 4, 7), 0, 40, 0},
      {"right of the picture", solid(4, 4, 7), 40, 0, 0},
      {"height 0", CapturedFrame{{}, 4, 0}, 0, 0, 0},
      {"source buffer shorter than its size", short_buffer, 0, 0, 8},
  };
  for (const Case& c : cases) {
    CapturedFrame picture = solid(40, 40, 0);
    blit_tile(picture, c.tile, c.x, c.y);
    size_t copied = 0;
    for (size_t i = 0; i < picture.rgba.size(); i += 4) copied += picture.rgba[i] == 7;
    EXPECT_EQ(copied, c.expected_copied_pixels) << c.name;
  }
  // A destination buffer shorter than its size is never written past.
  CapturedFrame picture = solid(4, 4, 0);
  // Sixteen bytes hold one row of four pixels although the picture still claims four rows. The row
  // that fits must be copied in full, and the vector must keep its size.
  picture.rgba.resize(4 * 4);
  blit_tile(picture, solid(4, 4, 7), 0, 0);
  EXPECT_EQ(picture.rgba, Bytes(16, 7));
}

}  // namespace
}  // namespace jx::jpeg_decoder_test
