// Files written by libjpeg-turbo through its libjpeg interface, which our encoder never writes:
// restart intervals (DRI with RST0..RST7 markers, wrapping), one-component frames whose
// sampling factors are above 1, a damaged restart interval, and a marker inside a scan without
// restarts. Ours must match libjpeg-turbo's own floating-point decode without smooth chroma
// upsampling or block smoothing (the same arithmetic up to rounding) at 45 dB or better.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "media/jpeg_decoder.h"
#include "media/jpeg_path.h"
#include "media/libjpeg_reference.h"
#include "media/video_pictures.h"

namespace jx::jpeg_reference_files_test {
namespace {

using testing::psnr;
using testing::ReferenceDecoding;
using testing::ReferenceEncoding;

struct Layout {
  const char* name;
  int components;  // 1 or 3
  int luma_h, luma_v;
  int chroma_h, chroma_v;
};

constexpr Layout k420 = {"4:2:0", 3, 2, 2, 1, 1};
constexpr Layout k422 = {"4:2:2", 3, 2, 1, 1, 1};
constexpr Layout k444 = {"4:4:4", 3, 1, 1, 1, 1};
constexpr Layout kGrey = {"grey 1x1", 1, 1, 1, 0, 0};
constexpr Layout kGrey41 = {"grey 4x1", 1, 4, 1, 0, 0};
constexpr Layout kGrey22 = {"grey 2x2", 1, 2, 2, 0, 0};
constexpr Layout kGrey14 = {"grey 1x4", 1, 1, 4, 0, 0};

// Restarts every `interval` MCUs, or every `rows` MCU rows when `interval` is 0.
struct Restarts {
  unsigned interval = 0;
  int rows = 0;
};

// libjpeg-turbo's file of `picture`: quality 90, the layout's sampling, the restarts.
Bytes reference_encode(const CapturedFrame& picture, const Layout& layout, Restarts restarts) {
  ReferenceEncoding how;
  how.components = layout.components;
  how.luma_h = layout.luma_h;
  how.luma_v = layout.luma_v;
  how.chroma_h = layout.chroma_h;
  how.chroma_v = layout.chroma_v;
  how.restart_interval = restarts.interval;
  how.restart_rows = restarts.rows;
  return testing::reference_encode(picture, how);
}

Bytes reference_decode(const Bytes& file) { return testing::reference_decode(file, ReferenceDecoding::kLikeOurs); }

// The offsets of every marker of the given code range after the scan header.
std::vector<size_t> markers(const Bytes& file, uint8_t first, uint8_t last) {
  std::vector<size_t> found;
  for (size_t i = 0; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] >= first && file[i + 1] <= last) found.push_back(i);
  }
  return found;
}

// The sampling byte of the first frame component in the SOF0 segment.
uint8_t first_sampling(const Bytes& file) {
  const std::vector<size_t> sof = markers(file, 0xC0, 0xC0);
  return sof.empty() ? 0 : file[sof[0] + 11];
}

struct Case {
  Layout layout;
  uint32_t width, height;
  Restarts restarts;
};

TEST(JpegReferenceFiles, RestartIntervalsAndOneComponentSamplingDecodeLikeLibjpeg) {
  const Case cases[] = {
      {k420, 203, 131, {1, 0}},    {k420, 203, 131, {5, 0}},  {k420, 203, 131, {0, 1}},  {k422, 100, 37, {0, 2}},
      {k444, 64, 64, {7, 0}},      {k444, 61, 33, {1, 0}},    {kGrey, 77, 45, {3, 0}},   {kGrey41, 77, 45, {2, 0}},
      {kGrey41, 203, 131, {0, 0}}, {kGrey22, 50, 50, {0, 0}}, {kGrey14, 33, 70, {0, 1}}, {k420, 1, 1, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.layout.name << " " << c.width << "x" << c.height << " restart "
                                      << c.restarts.interval << " MCUs / " << c.restarts.rows << " rows");
    const CapturedFrame picture = testing::photo_picture(c.width, c.height, 9);
    const Bytes file = reference_encode(picture, c.layout, c.restarts);
    // The files have what they are meant to test.
    const bool restarting = c.restarts.interval != 0 || c.restarts.rows != 0;
    ASSERT_EQ(!markers(file, 0xDD, 0xDD).empty(), restarting);
    EXPECT_EQ(first_sampling(file), c.layout.luma_h * 16 + c.layout.luma_v);
    auto ours = decode_jpeg(file);
    ASSERT_TRUE(ours.ok()) << ours.error().text;
    ASSERT_EQ(ours->width, c.width);
    ASSERT_EQ(ours->height, c.height);
    const Bytes theirs = reference_decode(file);
    EXPECT_GE(psnr(ours->rgba, theirs), 45.0);
    for (jpeg::VectorPath path : jpeg::available_paths()) {
      auto on_path = jpeg::decode_on_path(path, file);
      ASSERT_TRUE(on_path.ok());
      EXPECT_TRUE(on_path->rgba == ours->rgba) << jpeg::path_name(path);
    }
  }
}

TEST(JpegReferenceFiles, LostRestartIntervalDamagesOnlyItsNeighbourhood) {
  // One MCU row (16 pixel rows) per interval; the data of interval 3 and the RST3 marker after
  // it are cut out. Interval 3 then decodes interval 4's data, interval 4 finds RST4 where RST3
  // was due and reads as zero bits, and from interval 5 (pixel row 80) on all is in place again.
  const CapturedFrame picture = testing::photo_picture(96, 160, 4);
  const Bytes file = reference_encode(picture, k420, {0, 1});
  const std::vector<size_t> restarts = markers(file, 0xD0, 0xD7);
  ASSERT_GE(restarts.size(), 6u);
  Bytes damaged(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(restarts[2] + 2));
  damaged.insert(damaged.end(), file.begin() + static_cast<std::ptrdiff_t>(restarts[3] + 2), file.end());
  auto ours = decode_jpeg(damaged);
  ASSERT_TRUE(ours.ok()) << ours.error().text;
  const Bytes theirs = reference_decode(file);
  EXPECT_GE(psnr(Bytes(ours->rgba.begin(), ours->rgba.begin() + 96 * 48 * 4), theirs), 45.0);
  EXPECT_GE(psnr(ours->rgba, theirs, 96 * 80 * 4), 45.0);
}

TEST(JpegReferenceFiles, MarkerInsideScanWithoutRestartsEndsItsData) {
  // Without restarts a marker inside the entropy-coded data ends it: what follows reads as zero
  // bits, exactly as if the file had been cut there.
  const CapturedFrame picture = testing::photo_picture(120, 80, 5);
  for (const Layout& layout : {k420, kGrey}) {
    const Bytes file = reference_encode(picture, layout, {});
    const std::vector<size_t> sos = markers(file, 0xDA, 0xDA);
    ASSERT_EQ(sos.size(), 1u);
    const size_t scan = sos[0] + 2 + (size_t(file[sos[0] + 2]) << 8 | file[sos[0] + 3]);
    size_t cut = scan + (file.size() - scan) / 2;
    while (file[cut - 1] == 0xFF) ++cut;  // not inside a stuffed 0xFF 0x00
    const Bytes truncated(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    for (const Bytes& marker : {Bytes{0xFF, 0xD9}, Bytes{0xFF, 0xD3}, Bytes{0xFF, 0xFF, 0xE1, 0x00, 0x02}}) {
      Bytes marked = truncated;
      marked.insert(marked.end(), marker.begin(), marker.end());
      marked.insert(marked.end(), file.begin() + static_cast<std::ptrdiff_t>(cut), file.end());
      auto a = decode_jpeg(marked);
      auto b = decode_jpeg(truncated);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(a->rgba == b->rgba) << layout.name << " marker " << int(marker[1]);
    }
  }
}

}  // namespace
}  // namespace jx::jpeg_reference_files_test
