// Picture assembly on the viewer: frame checks, JPEG and H.264 decoding, tile placement on the
// background and the completion rule.

#include <gtest/gtest.h>

#include <algorithm>

#include "media/h264_decoder.h"
#include "media/h264_encoder.h"
#include "media/jpeg_decoder.h"
#include "session/viewer_video.h"
#include "viewer_test_support.h"

namespace jx::viewer_video_test {
namespace {

using testing::gradient_picture;
using testing::jpeg_video_frame;
using testing::psnr_rgb;
using testing::solid_picture;

struct ValidityCase {
  const char* name;
  uint32_t frame_width, frame_height, x, y, width, height;
  bool valid;
};

TEST(ViewerVideoTest, FrameValidity) {
  const ValidityCase cases[] = {
      {"8K frame at both limits", 7680, 4320, 0, 0, 7680, 4320, true},
      {"one column too wide", 7681, 4320, 0, 0, 16, 16, false},
      {"area just over the limit", 5760, 5761, 0, 0, 16, 16, false},
      {"area at the limit", 5760, 5760, 0, 0, 16, 16, true},
      {"zero frame width", 0, 100, 0, 0, 16, 16, false},
      {"zero frame height", 100, 0, 0, 0, 16, 16, false},
      {"zero tile width", 100, 100, 0, 0, 0, 16, false},
      {"zero tile height", 100, 100, 0, 0, 16, 0, false},
      {"tile at the right edge", 100, 100, 84, 0, 16, 16, true},
      {"tile one beyond the right edge", 100, 100, 85, 0, 16, 16, false},
      {"tile at the bottom edge", 100, 100, 0, 84, 16, 16, true},
      {"tile one beyond the bottom edge", 100, 100, 0, 85, 16, 16, false},
      {"x that would wrap", 100, 100, 0xFFFFFFF0u, 0, 32, 16, false},
      {"y that would wrap", 100, 100, 0, 0xFFFFFFF0u, 16, 32, false},
  };
  for (const ValidityCase& c : cases) {
    VideoFrame frame;
    frame.frame_width = c.frame_width;
    frame.frame_height = c.frame_height;
    frame.x = c.x;
    frame.y = c.y;
    frame.width = c.width;
    frame.height = c.height;
    EXPECT_EQ(video_frame_valid(frame), c.valid) << c.name;
  }
}

TEST(ViewerVideoTest, WholeJpegPictureBecomesThePictureAndCompletes) {
  ViewerVideo video(kCodecJpegTiles);
  SharedRemoteFrame shared;
  const CapturedFrame picture = gradient_picture(64, 48);
  ASSERT_EQ(video.handle(jpeg_video_frame(picture, 0, 0, 64, 48, true), shared, 1234), VideoOutcome::kCompleted);
  const RemoteFrame frame = rgba_snapshot(shared);
  EXPECT_EQ(frame.width, 64u);
  EXPECT_EQ(frame.height, 48u);
  EXPECT_EQ(frame.picture_serial, 1u);
  EXPECT_EQ(frame.frames_received, 1u);
  EXPECT_EQ(frame.key_frames, 1u);
  EXPECT_EQ(frame.last_picture_at, 1234);
  EXPECT_GT(psnr_rgb(frame.pixels, picture.rgba), 35.0);
}

TEST(ViewerVideoTest, FirstTileAndNewFrameSizeAreDrawnOnTheBackground) {
  ViewerVideo video(kCodecJpegTiles);
  SharedRemoteFrame shared;
  auto pixel = [&](uint32_t x, uint32_t y) {
    const RemoteFrame f = rgba_snapshot(shared);
    const uint8_t* p = &f.pixels[(static_cast<size_t>(y) * f.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> background{16, 18, 22, 255};

  ASSERT_NE(video.handle(jpeg_video_frame(solid_picture(16, 16, 255, 255, 255), 16, 8, 64, 32, false), shared, 0),
            VideoOutcome::kDropped);
  EXPECT_EQ(pixel(0, 0), background);
  EXPECT_EQ(pixel(63, 31), background);
  EXPECT_EQ(pixel(16, 8), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(31, 23), (std::array<int, 4>{255, 255, 255, 255}));

  // A tile of another frame size starts again from the background.
  ASSERT_NE(video.handle(jpeg_video_frame(solid_picture(8, 8, 255, 255, 255), 0, 0, 40, 20, false), shared, 0),
            VideoOutcome::kDropped);
  const RemoteFrame resized = rgba_snapshot(shared);
  EXPECT_EQ(resized.width, 40u);
  EXPECT_EQ(resized.height, 20u);
  EXPECT_EQ(resized.pixels.size(), 40u * 20u * 4u);
  EXPECT_EQ(pixel(39, 19), background);
  EXPECT_EQ(pixel(16, 8), background);
  EXPECT_EQ(pixel(7, 7), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(ViewerVideoTest, DecodedSizeMayExceedTheTileByOne) {
  struct Case {
    uint32_t decoded_width, decoded_height, tile_width, tile_height;
    bool kept;
  };
  const Case cases[] = {
      {1920, 1080, 1919, 1079, true},
      {1919, 1079, 1919, 1079, true},
      {1921, 1080, 1919, 1079, false},
      {1920, 1081, 1919, 1079, false},
      {1918, 1079, 1919, 1079, false},
  };
  for (const Case& c : cases) {
    ViewerVideo video(kCodecJpegTiles);
    SharedRemoteFrame shared;
    VideoFrame frame = jpeg_video_frame(solid_picture(c.decoded_width, c.decoded_height, 200, 100, 50), 0, 0,
                                        c.tile_width, c.tile_height, true);
    frame.width = c.tile_width;
    frame.height = c.tile_height;
    const VideoOutcome outcome = video.handle(frame, shared, 0);
    EXPECT_EQ(outcome != VideoOutcome::kDropped, c.kept) << c.decoded_width << "x" << c.decoded_height;
    EXPECT_EQ(rgba_snapshot(shared).frames_received, c.kept ? 1u : 0u);
  }
}

TEST(ViewerVideoTest, UndecodableFrameKeepsThePreviousPicture) {
  ViewerVideo video(kCodecJpegTiles);
  SharedRemoteFrame shared;
  ASSERT_EQ(video.handle(jpeg_video_frame(solid_picture(32, 32, 10, 200, 30), 0, 0, 32, 32, true), shared, 0),
            VideoOutcome::kCompleted);
  const Bytes before = rgba_snapshot(shared).pixels;

  VideoFrame garbage = jpeg_video_frame(solid_picture(32, 32, 0, 0, 0), 0, 0, 32, 32, true);
  garbage.data = {0x00, 0x00, 0x00, 0x01, 0x67};
  EXPECT_EQ(video.handle(garbage, shared, 0), VideoOutcome::kDropped);
  VideoFrame truncated_header = garbage;
  truncated_header.data = {0xFF, 0xD8, 0xFF};
  EXPECT_EQ(video.handle(truncated_header, shared, 0), VideoOutcome::kDropped);

  const RemoteFrame after = rgba_snapshot(shared);
  EXPECT_EQ(after.pixels, before);
  EXPECT_EQ(after.frames_received, 1u);
  EXPECT_EQ(after.key_frames, 1u);
}

// The completion rule: a key tile at the origin that does not cover the frame opens a pending
// picture that only the tile ending at the bottom-right corner completes.
TEST(ViewerVideoTest, TiledKeyPictureCompletesAtTheBottomRightTile) {
  ViewerVideo video(kCodecJpegTiles);
  SharedRemoteFrame shared;
  const CapturedFrame tile = solid_picture(32, 16, 90, 90, 90);
  struct Step {
    uint32_t x, y;
    bool key;
    VideoOutcome outcome;
  };
  const Step steps[] = {
      {0, 0, false, VideoOutcome::kCompleted},  // nothing pending: completes at once
      {0, 0, true, VideoOutcome::kStored},      // key tile at the origin, frame not covered
      {32, 0, false, VideoOutcome::kStored},    // pending, not the last tile
      {0, 16, false, VideoOutcome::kStored},
      {32, 16, false, VideoOutcome::kCompleted},  // bottom-right corner
      {32, 16, false, VideoOutcome::kCompleted},  // nothing pending again
      {32, 0, true, VideoOutcome::kCompleted},    // key tile elsewhere completes at once
  };
  uint64_t completed = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(video.handle(jpeg_video_frame(tile, s.x, s.y, 64, 32, s.key), shared, 0), s.outcome) << "step " << i;
    if (s.outcome == VideoOutcome::kCompleted) ++completed;
    EXPECT_EQ(rgba_snapshot(shared).picture_serial, completed) << "step " << i;
  }
  EXPECT_EQ(rgba_snapshot(shared).key_frames, 2u);
}

// An H.264 encoder for pictures of width × height at `bitrate` bit/s.
Result<std::unique_ptr<H264Encoder>> encoder_for(uint32_t width, uint32_t height, uint32_t bitrate) {
  H264EncoderConfig config;
  config.width = width;
  config.height = height;
  config.bitrate = bitrate;
  return H264Encoder::create(config);
}

// A frame carrying one H.264 access unit that covers the whole width × height picture.
VideoFrame whole_h264_frame(const Bytes& unit, uint32_t width, uint32_t height, bool key) {
  VideoFrame frame;
  frame.width = frame.frame_width = width;
  frame.height = frame.frame_height = height;
  frame.data = unit;
  frame.key = key;
  return frame;
}

// Encodes `count` pictures of width x height (an odd size is padded by the encoder) and feeds
// them to an H.264 viewer; returns the last picture sent.
CapturedFrame feed_h264(ViewerVideo& video, SharedRemoteFrame& shared, uint32_t width, uint32_t height, int count) {
  auto encoder = encoder_for((width + 1) & ~1u, (height + 1) & ~1u, 4'000'000);
  EXPECT_TRUE(encoder.ok());
  CapturedFrame picture;
  for (int i = 0; i < count; ++i) {
    picture = gradient_picture(width, height, static_cast<uint32_t>(i) * 3);
    auto unit = encoder.value()->encode(picture.rgba, width, height, i == 0);
    EXPECT_TRUE(unit.ok());
    VideoFrame frame;
    frame.width = frame.frame_width = width;
    frame.height = frame.frame_height = height;
    frame.data = std::move(unit).value();
    frame.key = i == 0;
    EXPECT_EQ(video.handle(frame, shared, 0), VideoOutcome::kCompleted) << "picture " << i;
  }
  return picture;
}

// Even and odd sizes: an odd picture is encoded one larger and clipped back to the frame.
TEST(ViewerVideoTest, H264PicturesDecodeCloseToTheSource) {
  const struct {
    uint32_t width, height;
    int pictures;
  } cases[] = {{320, 240, 4}, {101, 75, 2}};
  for (const auto& c : cases) {
    ViewerVideo video(kCodecH264);
    ASSERT_TRUE(video.has_h264_decoder());
    SharedRemoteFrame shared;
    const CapturedFrame last = feed_h264(video, shared, c.width, c.height, c.pictures);
    const RemoteFrame frame = rgba_snapshot(shared);
    ASSERT_EQ(frame.width, c.width);
    ASSERT_EQ(frame.height, c.height);
    EXPECT_EQ(frame.frames_received, static_cast<uint64_t>(c.pictures));
    EXPECT_EQ(frame.key_frames, 1u);
    EXPECT_GT(psnr_rgb(frame.pixels, last.rgba), 30.0) << c.width << "x" << c.height;
  }
}

TEST(ViewerVideoTest, H264SessionDecodesJpegDataAsJpeg) {
  ViewerVideo video(kCodecH264);
  ASSERT_TRUE(video.has_h264_decoder());
  SharedRemoteFrame shared;
  const CapturedFrame picture = solid_picture(48, 32, 40, 160, 220);
  EXPECT_EQ(video.handle(jpeg_video_frame(picture, 0, 0, 48, 32, true), shared, 0), VideoOutcome::kCompleted);
  EXPECT_GT(psnr_rgb(rgba_snapshot(shared).pixels, picture.rgba), 35.0);
}

// The shared picture is written in place, under its lock (the window copies it at any time
// under the lock): every picture must be exactly what a decoder with fresh memory gives, also
// after a JPEG tile was drawn into the picture (which turns planes into RGBA) and the next whole
// H.264 picture turned it back into planes.
TEST(ViewerVideoTest, ReusedPictureMemoryNeverChangesTheSharedPicture) {
  constexpr uint32_t kWidth = 64, kHeight = 48;
  auto encoder = encoder_for(kWidth, kHeight, 4'000'000);
  ASSERT_TRUE(encoder.ok());
  auto reference = H264Decoder::create();
  ASSERT_TRUE(reference.ok());
  ViewerVideo video(kCodecH264);
  ASSERT_TRUE(video.has_h264_decoder());
  SharedRemoteFrame shared;

  Bytes expected;
  for (int step = 0; step < 8; ++step) {
    SCOPED_TRACE(step);
    if (step == 3 || step == 6) {
      // A tile drawn over part of the picture: the rest stays as it was.
      const CapturedFrame tile = solid_picture(16, 8, 200, static_cast<uint8_t>(step * 20), 30);
      ASSERT_EQ(video.handle(jpeg_video_frame(tile, 16, 8, kWidth, kHeight, false), shared, 0),
                VideoOutcome::kCompleted);
      CapturedFrame picture{expected, kWidth, kHeight};
      blit_tile(picture, decode_jpeg(jpeg_video_frame(tile, 16, 8, kWidth, kHeight, false).data).value(), 16, 8);
      expected = picture.rgba;
      EXPECT_TRUE(rgba_snapshot(shared).pixels == expected);
      continue;
    }
    const CapturedFrame source = gradient_picture(kWidth, kHeight, static_cast<uint32_t>(step) * 5);
    auto unit = encoder.value()->encode(source.rgba, kWidth, kHeight, step == 0);
    ASSERT_TRUE(unit.ok());
    ASSERT_EQ(video.handle(whole_h264_frame(*unit, kWidth, kHeight, step == 0), shared, 0), VideoOutcome::kCompleted);
    auto fresh = reference.value()->decode(*unit);
    ASSERT_TRUE(fresh.has_value());
    expected = fresh->rgba;
    shared.with([&](RemoteFrame& remote) {
      EXPECT_TRUE(picture_rgba(remote) == expected);
      // A whole H.264 picture is kept as planes alone.
      EXPECT_TRUE(remote.planar());
      EXPECT_EQ(remote.pixels.capacity(), 0u);
    });
  }
}

// Between frames the assembly keeps no picture memory of its own: JPEG tiles decode into memory
// of their own, whole H.264 pictures are written straight into the shared planes. The shared
// record holds the picture once: as planes after a whole H.264 picture, as RGBA after a tile.
TEST(ViewerVideoTest, KeepsNoPictureMemoryThatNoLaterFrameReuses) {
  constexpr uint32_t kWidth = 64, kHeight = 48;
  const CapturedFrame tile = solid_picture(16, 8, 200, 40, 30);
  {
    SCOPED_TRACE("JPEG session");
    ViewerVideo video(kCodecJpegTiles);
    SharedRemoteFrame shared;
    for (int step = 0; step < 3; ++step) {
      const CapturedFrame whole = gradient_picture(kWidth, kHeight, static_cast<uint32_t>(step) * 7);
      ASSERT_EQ(video.handle(jpeg_video_frame(whole, 0, 0, kWidth, kHeight, step == 0), shared, 0),
                VideoOutcome::kCompleted);
      EXPECT_EQ(video.kept_bytes(), 0u);
      ASSERT_EQ(video.handle(jpeg_video_frame(tile, 16, 8, kWidth, kHeight, false), shared, 0),
                VideoOutcome::kCompleted);
      EXPECT_EQ(video.kept_bytes(), 0u);
    }
  }
  {
    SCOPED_TRACE("H.264 session");
    auto encoder = encoder_for(kWidth, kHeight, 4'000'000);
    ASSERT_TRUE(encoder.ok());
    ViewerVideo video(kCodecH264);
    ASSERT_TRUE(video.has_h264_decoder());
    SharedRemoteFrame shared;
    for (int step = 0; step < 6; ++step) {
      const bool tile_step = step % 3 == 2;
      if (tile_step) {
        ASSERT_EQ(video.handle(jpeg_video_frame(tile, 16, 8, kWidth, kHeight, false), shared, 0),
                  VideoOutcome::kCompleted);
      } else {
        const CapturedFrame source = gradient_picture(kWidth, kHeight, static_cast<uint32_t>(step) * 9);
        auto unit = encoder.value()->encode(source.rgba, kWidth, kHeight, step == 0);
        ASSERT_TRUE(unit.ok());
        ASSERT_EQ(video.handle(whole_h264_frame(*unit, kWidth, kHeight, step == 0), shared, 0),
                  VideoOutcome::kCompleted);
      }
      EXPECT_EQ(video.kept_bytes(), 0u) << "step " << step;
      shared.with([&](RemoteFrame& remote) {
        EXPECT_EQ(remote.planar(), !tile_step) << "step " << step;
        EXPECT_EQ(remote.pixels.capacity() == 0, !tile_step) << "step " << step;
      });
    }
  }
}

// After the host's picture became smaller, the kept buffers shrink with it instead of holding
// the larger size's memory for the rest of the session; JPEG tiles of the new size in between.
TEST(ViewerVideoTest, KeptMemoryFollowsAPictureThatBecameSmaller) {
  struct Size {
    uint32_t width, height;
  };
  const Size sizes[] = {{128, 96}, {48, 32}};
  ViewerVideo video(kCodecH264);
  ASSERT_TRUE(video.has_h264_decoder());
  SharedRemoteFrame shared;
  for (const Size& size : sizes) {
    SCOPED_TRACE(size.width);
    auto encoder = encoder_for(size.width, size.height, 4'000'000);
    ASSERT_TRUE(encoder.ok());
    for (int step = 0; step < 4; ++step) {
      if (step == 2) {
        const CapturedFrame tile = solid_picture(16, 8, 200, 40, 30);
        ASSERT_EQ(video.handle(jpeg_video_frame(tile, 16, 8, size.width, size.height, false), shared, 0),
                  VideoOutcome::kCompleted);
        continue;
      }
      const CapturedFrame source = gradient_picture(size.width, size.height, static_cast<uint32_t>(step) * 11);
      auto unit = encoder.value()->encode(source.rgba, size.width, size.height, step == 0);
      ASSERT_TRUE(unit.ok());
      ASSERT_EQ(video.handle(whole_h264_frame(*unit, size.width, size.height, step == 0), shared, 0),
                VideoOutcome::kCompleted);
    }
    const size_t picture = size_t{size.width} * size.height * 4;
    const size_t planes = size_t{size.width} * size.height * 3 / 2;
    EXPECT_LE(video.kept_bytes(), picture + planes);
    EXPECT_LE(shared.with([](RemoteFrame& remote) { return remote.pixels.capacity(); }), picture);
    EXPECT_LE(shared.with([](RemoteFrame& remote) { return remote.planes.capacity(); }), planes);
  }
}

// What a stored frame changed is recorded for the window: every changed pixel lies in the
// recorded parts (or the whole picture is recorded), and a small change records a small part,
// for whole H.264 pictures (found by comparing with the picture before) as for JPEG tiles.
TEST(ViewerVideoTest, RecordedDamageCoversEveryChangedPixel) {
  constexpr uint32_t kWidth = 160, kHeight = 96;
  constexpr int kSettle = 4;  // pictures of the still screen first: H.264 refines them
  auto encoder = encoder_for(kWidth, kHeight, 8'000'000);
  ASSERT_TRUE(encoder.ok());
  // A flat screen with a 16 × 16 box that moves 8 pixels a step once the screen has settled.
  auto box_left = [](int step) { return 8 + 8 * static_cast<uint32_t>(std::max(0, step - kSettle)); };
  auto scene = [&](int step) {
    CapturedFrame picture = solid_picture(kWidth, kHeight, 60, 80, 100);
    for (uint32_t y = 40; y < 56; ++y) {
      for (uint32_t x = box_left(step); x < box_left(step) + 16; ++x) {
        uint8_t* p = &picture.rgba[(size_t{y} * kWidth + x) * 4];
        p[0] = 250, p[1] = 20, p[2] = 20;
      }
    }
    return picture;
  };
  for (const uint8_t codec : {kCodecH264, kCodecJpegTiles}) {
    SCOPED_TRACE(codec == kCodecH264 ? "H.264" : "JPEG");
    ViewerVideo video(codec);
    SharedRemoteFrame shared;
    Bytes before;
    for (int step = 0; step < kSettle + 5; ++step) {
      const CapturedFrame picture = scene(step);
      VideoFrame frame;
      if (codec == kCodecH264) {
        auto unit = encoder.value()->encode(picture.rgba, kWidth, kHeight, step == 0);
        ASSERT_TRUE(unit.ok());
        frame.width = frame.frame_width = kWidth;
        frame.height = frame.frame_height = kHeight;
        frame.data = *unit;
        frame.key = step == 0;
      } else if (step == 0) {
        frame = jpeg_video_frame(picture, 0, 0, kWidth, kHeight, true);
      } else {
        // The box's old and new place.
        const uint32_t left = box_left(step - 1);
        CapturedFrame tile = solid_picture(32, 16, 0, 0, 0);
        for (uint32_t y = 0; y < 16; ++y) {
          std::copy_n(&picture.rgba[((40 + y) * size_t{kWidth} + left) * 4], 32 * 4, &tile.rgba[size_t{y} * 32 * 4]);
        }
        frame = jpeg_video_frame(tile, left, 40, kWidth, kHeight, false);
      }
      ASSERT_EQ(video.handle(frame, shared, 0), VideoOutcome::kCompleted);
      shared.with([&](RemoteFrame& remote) {
        const Bytes now = picture_rgba(remote);
        if (step == 0) {
          EXPECT_TRUE(remote.damage.whole());
        } else if (!remote.damage.whole()) {
          for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
              const size_t at = (size_t{y} * kWidth + x) * 4;
              if (std::equal(&before[at], &before[at] + 4, &now[at])) continue;
              const bool recorded = std::any_of(remote.damage.rects().begin(), remote.damage.rects().end(),
                                                [&](const PictureRect& r) {
                                                  return x >= r.x && x < r.right() && y >= r.y && y < r.bottom();
                                                });
              ASSERT_TRUE(recorded) << "step " << step << ": pixel " << x << "," << y;
            }
          }
        }
        if (step > kSettle) {
          ASSERT_FALSE(remote.damage.whole()) << step;
          uint64_t area = 0;
          for (const PictureRect& r : remote.damage.rects()) area += uint64_t{r.width} * r.height;
          EXPECT_LE(area, uint64_t{kWidth} * kHeight / 4) << step;
        }
        before = now;
        remote.damage.clear();  // as the window's upload takes it
      });
    }
  }
}

// A picture that changed in a few places is written only there, and every picture still equals
// exactly what a fresh decoder gives (cut to the frame's size), on odd and even sizes, also
// after JPEG tiles were drawn over the picture between two H.264 pictures.
TEST(ViewerVideoTest, PartlyChangedPicturesEqualAFreshDecodeExactly) {
  struct Size {
    uint32_t width;
    uint32_t height;
  };
  for (const Size size : {Size{160, 96}, Size{161, 97}, Size{70, 34}}) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    const uint32_t even_width = (size.width + 1) & ~1u;
    const uint32_t even_height = (size.height + 1) & ~1u;
    auto encoder = encoder_for(even_width, even_height, 8'000'000);
    ASSERT_TRUE(encoder.ok());
    auto reference = H264Decoder::create();
    ASSERT_TRUE(reference.ok());
    ViewerVideo video(kCodecH264);
    SharedRemoteFrame shared;
    for (int step = 0; step < 10; ++step) {
      SCOPED_TRACE(step);
      // A flat screen with a 16 × 16 box moving 5 pixels a step, its right edge at the picture's.
      CapturedFrame picture = solid_picture(size.width, size.height, 60, 80, 100);
      const uint32_t left = std::min<uint32_t>(5 * static_cast<uint32_t>(step), size.width - 16);
      for (uint32_t y = 10; y < 26; ++y) {
        for (uint32_t x = left; x < left + 16; ++x) {
          uint8_t* p = &picture.rgba[(size_t{y} * size.width + x) * 4];
          p[0] = 250, p[1] = static_cast<uint8_t>(20 * step), p[2] = 20;
        }
      }
      auto unit = encoder.value()->encode(picture.rgba, size.width, size.height, step == 0);
      ASSERT_TRUE(unit.ok());
      VideoFrame frame;
      frame.width = frame.frame_width = size.width;
      frame.height = frame.frame_height = size.height;
      frame.data = *unit;
      frame.key = step == 0;
      ASSERT_EQ(video.handle(frame, shared, 0), VideoOutcome::kCompleted);
      auto fresh = reference.value()->decode(*unit);
      ASSERT_TRUE(fresh.has_value());
      Bytes expected(size_t{size.width} * size.height * 4);
      for (uint32_t y = 0; y < size.height; ++y) {
        std::copy_n(&fresh->rgba[size_t{y} * fresh->width * 4], size_t{size.width} * 4,
                    &expected[size_t{y} * size.width * 4]);
      }
      ASSERT_TRUE(rgba_snapshot(shared).pixels == expected);
      if (step == 4 || step == 7) {
        // A tile drawn over the picture: the next H.264 picture must replace it as well.
        const CapturedFrame tile = solid_picture(16, 8, 200, 0, 200);
        ASSERT_EQ(video.handle(jpeg_video_frame(tile, 8, 16, size.width, size.height, false), shared, 0),
                  VideoOutcome::kCompleted);
      }
      shared.with([](RemoteFrame& remote) { remote.damage.clear(); });
    }
  }
}

}  // namespace
}  // namespace jx::viewer_video_test
