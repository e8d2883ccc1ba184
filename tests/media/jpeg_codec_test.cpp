// Our encoder and decoder against libjpeg-turbo as an independent reference: our files decode
// with both decoders alike, and libjpeg-turbo's baseline files decode with ours.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/jpeg_decoder.h"
#include "media/jpeg_encoder.h"
#include "media/jpeg_path.h"
#include "media/libjpeg_reference.h"

namespace jx::jpeg_codec_test {
namespace {

// A picture with flat areas, text-like strokes, a gradient and a noisy patch.
Bytes mixed_picture(uint32_t w, uint32_t h) {
  Bytes rgba(size_t(w) * h * 4);
  // The fixed start value makes the noise, and with it every PSNR checked below, the same on each
  // run.
  uint32_t seed = 99;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
      // Stepped for every pixel, used or not, so the noise at a pixel depends only on its place in
      // row order. The unsigned arithmetic wraps by design.
      seed = seed * 1664525u + 1013904223u;
      // Tested first, so strokes lie over the flat area and the gradient alike: 2 columns in 9 and
      // 9 rows in 12, in the top third only. With h below 3 there are none.
      const bool stroke = (x % 9 < 2) && (y % 12 < 9) && y < h / 3;
      if (stroke) {
        p[0] = 30, p[1] = 30, p[2] = 40;
      } else if (x < w / 2 && y < h / 2) {
        p[0] = 236, p[1] = 238, p[2] = 240;
      } else if (x >= w / 2 && y >= h / 2) {
        // Taken from the high bits, as the low bits of such a generator repeat after short
        // periods. n is at most 31 and the ramps stay below 200, so the sums fit a byte.
        const uint8_t n = (seed >> 24) & 0x1F;
        p[0] = uint8_t(x * 200 / w + n), p[1] = uint8_t(y * 200 / h + n), p[2] = uint8_t(100 + n);
      } else {
        p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x + y) * 127 / (w + h));
      }
      p[3] = 255;
    }
  }
  return rgba;
}

using testing::psnr;

// An empty rgba marks a failed decode; width and height may still be set from a header that was
// read.
struct TurboDecoded {
  Bytes rgba;
  int width = 0, height = 0;
};

TurboDecoded turbo_decode(const Bytes& jpeg) {
  TurboDecoded out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  // The header is read first because the output buffer has to be sized before the pixels are
  // decoded.
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling, &colourspace) == 0) {
    out.rgba.resize(size_t(out.width) * out.height * 4);
    // Plain nearest-sample chroma and the accurate transform, as close to our decoder as it gets.
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgba.data(), out.width, 0, out.height, TJPF_RGBA,
                      TJFLAG_FASTUPSAMPLE | TJFLAG_ACCURATEDCT) != 0) {
      // A partly filled buffer must not pass for a picture: the sizes from the header would still
      // match.
      out.rgba.clear();
    }
  }
  tjDestroy(handle);
  return out;
}

// Returns an empty file when compression fails.
Bytes turbo_encode(const Bytes& rgba, int w, int h, int subsampling, int quality) {
  tjhandle handle = tjInitCompress();
  // Starting from null with size 0 leaves the allocation to the library, so the buffer has to go
  // back through tjFree.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  Bytes out;
  if (tjCompress2(handle, rgba.data(), w, 0, h, TJPF_RGBA, &buffer, &size, subsampling, quality, TJFLAG_ACCURATEDCT) ==
      0) {
    out.assign(buffer, buffer + size);
  }
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

// The source pixels of a rectangle, as a picture of its own.
Bytes crop(const Bytes& rgba, uint32_t pw, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  Bytes out;
  for (uint32_t r = 0; r < h; ++r) {
    // The rectangle must lie inside the picture; nothing is clipped here. With pw 300, x 37 and y
    // 21, the first row starts at byte (21 * 300 + 37) * 4 = 25348.
    auto row = rgba.begin() + ((size_t(y) + r) * pw + x) * 4;
    out.insert(out.end(), row, row + w * 4);
  }
  return out;
}

TEST(JpegCodecTest, OurFilesDecodeWithBothDecodersAlike) {
  struct Case {
    uint32_t pw, ph, x, y, w, h;
  };
  // The smallest picture, one a single pixel past whole 8x8 blocks (17 = 2 * 8 + 1, 9 = 8 + 1), a
  // large odd size, and a rectangle at an odd offset inside a wider picture.
  const Case cases[] = {
      {1, 1, 0, 0, 1, 1},
      {17, 9, 0, 0, 17, 9},
      {1365, 767, 0, 0, 1365, 767},
      {300, 200, 37, 21, 150, 101},
  };
  for (const Case& c : cases) {
    const Bytes picture = mixed_picture(c.pw, c.ph);
    const Bytes source = crop(picture, c.pw, c.x, c.y, c.w, c.h);
    for (uint8_t preset : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " preset " << int(preset));
      const Bytes file = encode_jpeg_file(picture, c.pw, c.x, c.y, c.w, c.h, preset);
      auto ours = decode_jpeg(file);
      ASSERT_TRUE(ours.ok()) << ours.error().text;
      ASSERT_EQ(ours->width, c.w);
      ASSERT_EQ(ours->height, c.h);
      const TurboDecoded theirs = turbo_decode(file);
      ASSERT_EQ(theirs.width, int(c.w));
      ASSERT_EQ(theirs.height, int(c.h));
      ASSERT_FALSE(theirs.rgba.empty());
      const double ours_vs_source = psnr(ours->rgba, source);
      const double theirs_vs_source = psnr(theirs.rgba, source);
      const double agreement = psnr(ours->rgba, theirs.rgba);
      RecordProperty("psnr_" + std::to_string(c.w) + "x" + std::to_string(c.h) + "_p" + std::to_string(preset),
                     std::to_string(ours_vs_source));
      std::printf("  %ux%u preset %d: ours %.2f dB, libjpeg-turbo %.2f dB, ours vs libjpeg-turbo %.2f dB\n", c.w, c.h,
                  preset, ours_vs_source, theirs_vs_source, agreement);
      // Sharp coloured strokes cost 4:2:0 the most; what matters is that our decode is as close
      // to the source as libjpeg-turbo's decode of the same file.
      EXPECT_GT(ours_vs_source, preset == 2 ? 33.0 : 24.0);
      // At most 0.5 dB behind the reference, capped so that a nearly perfect reference decode does
      // not raise the bar: 38.2 dB asks for more than 37.7, 50 dB only for more than 45.
      EXPECT_GT(ours_vs_source, std::min(theirs_vs_source - 0.5, 45.0));
      EXPECT_GT(agreement, 40.0);
      // JPEG carries no alpha, so the decoder has to fill it in as opaque.
      for (size_t i = 3; i < ours->rgba.size(); i += 4) ASSERT_EQ(ours->rgba[i], 255);
      // Every instruction path decodes to the same pixels.
      for (jpeg::VectorPath path : jpeg::available_paths()) {
        auto on_path = jpeg::decode_on_path(path, file);
        ASSERT_TRUE(on_path.ok());
        EXPECT_EQ(on_path->rgba, ours->rgba) << jpeg::path_name(path);
      }
    }
  }
}

TEST(JpegCodecTest, ReferenceBaselineFilesDecode) {
  // Neither side is a multiple of 8 or 16, so the last blocks are partial with each subsampling.
  const Bytes picture = mixed_picture(203, 131);
  for (int subsampling : {TJSAMP_420, TJSAMP_444, TJSAMP_GRAY}) {
    SCOPED_TRACE(subsampling);
    const Bytes file = turbo_encode(picture, 203, 131, subsampling, 85);
    ASSERT_FALSE(file.empty());
    auto ours = decode_jpeg(file);
    ASSERT_TRUE(ours.ok()) << ours.error().text;
    ASSERT_EQ(ours->width, 203u);
    ASSERT_EQ(ours->height, 131u);
    const TurboDecoded theirs = turbo_decode(file);
    // Measured against the reference decode, not the source, since the grey file has lost the
    // source's colour.
    EXPECT_GT(psnr(ours->rgba, theirs.rgba), 40.0);
    if (subsampling == TJSAMP_GRAY) {
      for (size_t i = 0; i < ours->rgba.size(); i += 4) {
        ASSERT_EQ(ours->rgba[i], ours->rgba[i + 1]);
        ASSERT_EQ(ours->rgba[i], ours->rgba[i + 2]);
      }
    }
  }
}

}  // namespace
}  // namespace jx::jpeg_codec_test
