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

}  // namespace
}  // namespace jx::h264_slices_test
