#include "media/h264_slices.h"

#include <gtest/gtest.h>

#include <vector>

namespace jx::h264_slices_test {
namespace {

// Payloads that hold the byte patterns a start code could be read in, one after another in one
// stream: each comes back whole, with its header fields, though written with emulation
// prevention bytes; a payload ending in zeros is not one the stream can carry and is not tried.
TEST(H264Slices, NalUnitsComeBackWholeThroughTheByteStream) {
  const std::vector<Bytes> payloads = {
      {0x80},
      {0x00, 0x00, 0x01, 0x80},
      {0x00, 0x00, 0x00, 0x00, 0x03, 0x80},
      {0x12, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04},
      {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01},
  };
  Bytes stream;
  for (size_t n = 0; n < payloads.size(); ++n) {
    append_nal_unit(stream, static_cast<uint8_t>(n % 4), static_cast<uint8_t>(n + 1), payloads[n]);
  }
  size_t start_codes = 0;
  for (size_t i = 0; i + 2 < stream.size(); ++i) start_codes += stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1;
  EXPECT_EQ(start_codes, payloads.size()) << "a start code inside a payload";
  const std::vector<NalUnit> units = split_nal_units(stream);
  ASSERT_EQ(units.size(), payloads.size());
  for (size_t n = 0; n < payloads.size(); ++n) {
    EXPECT_EQ(units[n].ref_idc, n % 4);
    EXPECT_EQ(units[n].type, n + 1);
    EXPECT_EQ(units[n].payload, payloads[n]) << "unit " << n;
  }
}

// A skipped slice written for a stream reads back as what it was written as.
TEST(H264Slices, CopiedBitsLandWhereverTheWriterStands) {
  const Bytes source = {0xB3, 0x5C, 0x0F, 0xF0, 0x96, 0x69, 0xA5, 0x3C};
  auto bit_at = [](const Bytes& bytes, size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; };
  for (int lead = 0; lead <= 9; ++lead) {
    for (size_t first = 0; first < 16; ++first) {
      for (size_t count : {0u, 1u, 7u, 8u, 9u, 17u, 33u, 40u}) {
        SCOPED_TRACE(::testing::Message() << "lead " << lead << ", first " << first << ", count " << count);
        BitWriter out;
        out.bits(0x155u >> (9 - lead), lead);  // 1, 0, 1, ... from the top
        out.copy(source, first, count);
        const Bytes written = out.take();
        ASSERT_EQ(written.size(), (static_cast<size_t>(lead) + count + 7) / 8);
        for (int i = 0; i < lead; ++i) ASSERT_EQ(bit_at(written, static_cast<size_t>(i)), (i + 1) % 2) << i;
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(bit_at(written, static_cast<size_t>(lead) + i), bit_at(source, first + i)) << i;
        }
        for (size_t i = static_cast<size_t>(lead) + count; i < written.size() * 8; ++i) ASSERT_EQ(bit_at(written, i), 0);
      }
    }
  }
}

TEST(H264Slices, WrittenSliceHeadersParseBack) {
  struct Case {
    uint32_t poc_type, log2_frame_num, log2_poc, first_mb, frame_num, poc_lsb;
    bool deblocking;
  };
  const Case cases[] = {
      {0, 4, 6, 0, 15, 62, true},
      {0, 16, 16, 8159, 65535, 65534, false},
      {2, 5, 4, 37, 3, 0, true},
  };
  for (const Case& c : cases) {
    SliceStream stream;
    stream.sps.poc_type = c.poc_type;
    stream.sps.log2_max_frame_num = c.log2_frame_num;
    stream.sps.log2_max_poc_lsb = c.log2_poc;
    stream.pps.id = 0;
    stream.pps.pic_init_qp = 30;
    stream.pps.deblocking_control = c.deblocking;
    stream.frame_num = c.frame_num;
    stream.poc_lsb = c.poc_lsb;
    stream.ref_idc = 2;
    NalUnit nal;
    nal.ref_idc = stream.ref_idc;
    nal.type = kNalSlice;
    nal.payload = skipped_slice(stream, c.first_mb, 12);
    const std::optional<SliceHeader> header = parse_slice_header(nal, stream.sps, stream.pps);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->first_mb, c.first_mb);
    EXPECT_EQ(header->slice_type, 0u);
    EXPECT_EQ(header->frame_num, c.frame_num);
    EXPECT_EQ(header->poc_lsb, c.poc_type == 0 ? c.poc_lsb : 0);
    EXPECT_EQ(header->qp, 30);
  }
}

// P slice headers that name their references explicitly: the header is read past the list's
// changes to the slice data. The first is a header as OpenH264 wrote it on a 1080p desktop (its
// reference, the picture before, named in one change); the others are written here, with changes
// of each kind. A header with changes of an unknown kind, or with explicit reference marking,
// is refused.
TEST(H264Slices, HeadersWithReferenceListChangesAreReadToTheirSliceData) {
  SequenceParams sps;
  sps.log2_max_frame_num = 15;
  sps.poc_type = 0;
  sps.log2_max_poc_lsb = 16;
  PictureParams pps;
  pps.pic_init_qp = 26;
  pps.deblocking_control = true;
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> changes;  // (kind, value); a kind of 3 ends the list
    bool marking;
    bool parses;
  };
  const Case cases[] = {
      {"the picture before", {{0, 0}, {3, 0}}, false, true},
      {"several, of each kind", {{0, 4}, {1, 2}, {2, 1}, {3, 0}}, false, true},
      {"an unknown kind", {{4, 0}, {3, 0}}, false, false},
      {"explicit reference marking", {{0, 0}, {3, 0}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter out;
    out.ue(120);  // first_mb
    out.ue(5);    // P, every slice of the picture
    out.ue(0);    // pps id
    out.bits(77, 15);
    out.bits(154, 16);
    out.bits(1, 1);  // num_ref_idx_active_override
    out.ue(0);
    out.bits(1, 1);  // ref_pic_list_modification_flag_l0
    for (const auto& [kind, value] : c.changes) {
      out.ue(kind);
      if (kind != 3) out.ue(value);
    }
    out.bits(c.marking ? 1 : 0, 1);
    out.se(-3);  // slice_qp_delta
    out.ue(1);   // no deblocking
    out.bits(0xA5, 8);  // the first bits of the slice data
    out.trailing_bits();
    NalUnit nal;
    nal.ref_idc = 3;
    nal.type = kNalSlice;
    nal.payload = out.take();
    const std::optional<SliceHeader> header = parse_slice_header(nal, sps, pps);
    ASSERT_EQ(header.has_value(), c.parses);
    if (!header) continue;
    EXPECT_EQ(header->first_mb, 120u);
    EXPECT_EQ(header->frame_num, 77u);
    EXPECT_EQ(header->poc_lsb, 154u);
    EXPECT_EQ(header->qp, 23);
    ASSERT_EQ(nal.payload.size(), (header->data_bit + 8 + 1 + 7) / 8) << "slice data, stop bit and padding";
    uint32_t data = 0;
    for (size_t bit = header->data_bit; bit < header->data_bit + 8; ++bit) {
      data = (data << 1) | ((nal.payload[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    EXPECT_EQ(data, 0xA5u);
  }

  NalUnit library;
  library.ref_idc = 3;
  library.type = kNalSlice;
  library.payload = {0xe0, 0x00, 0x40, 0x00, 0xbe, 0x40, 0x8f, 0x37, 0xf9, 0x05};
  const std::optional<SliceHeader> header = parse_slice_header(library, sps, pps);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->first_mb, 0u);
  EXPECT_EQ(header->slice_type, 0u);
  EXPECT_EQ(header->frame_num, 1u);
  EXPECT_EQ(header->poc_lsb, 2u);
  EXPECT_EQ(header->qp, 30);
  EXPECT_EQ(header->data_bit, 55u);
}

}  // namespace
}  // namespace jx::h264_slices_test
