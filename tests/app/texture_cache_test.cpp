// The window's textures: scaling to the texture limit, colour conversion, reuse and release.

#include "app/texture_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "connect/session_statistics.h"
#include "media/h264_encoder.h"
#include "media/jpeg_encoder.h"
#include "media/video_pictures.h"
#include "session/viewer_video.h"

namespace jx::texture_cache_test {
namespace {

Bytes solid(uint32_t width, uint32_t height, std::array<uint8_t, 4> pixel) {
  Bytes bytes;
  for (uint64_t i = 0; i < uint64_t{width} * height; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
  return bytes;
}

TEST(TexturePicture, ShrinksToTheLimitWithRoundedSides) {
  struct Case {
    uint32_t width, height, limit, out_width, out_height;
  };
  const Case cases[] = {
      {3840, 2160, 2048, 2048, 1152},
      {100, 1, 16, 16, 1},
      {1, 100, 16, 1, 16},
      {640, 480, 640, 640, 480},
      {5, 3, 0, 1, 1},
  };
  for (const Case& c : cases) {
    CapturedFrame picture = texture_picture(solid(c.width, c.height, {1, 2, 3, 255}), c.width, c.height, c.limit);
    EXPECT_EQ(picture.width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(picture.height, c.out_height) << c.width << "x" << c.height;
    EXPECT_EQ(picture.rgba.size(), uint64_t{c.out_width} * c.out_height * 4);
  }
}

TEST(TexturePicture, SamplesPixelCentresAndConvertsAlpha) {
  // Four columns shrunk to two take columns 1 and 3.
  const Bytes row = {10, 0, 0, 255, 20, 0, 0, 255, 30, 0, 0, 0, 40, 50, 60, 128};
  CapturedFrame picture = texture_picture(row, 4, 1, 2);
  ASSERT_EQ(picture.width, 2u);
  EXPECT_EQ(picture.rgba, (Bytes{20, 0, 0, 255, 20, 25, 30, 128}));

  CapturedFrame unscaled = texture_picture(row, 4, 1, 8);
  EXPECT_EQ(unscaled.rgba, (Bytes{10, 0, 0, 255, 20, 0, 0, 255, 0, 0, 0, 0, 20, 25, 30, 128}));
}

// Counts every texture call and the textures alive.
class CountingGui final : public NullGuiContext {
 public:
  TextureId load_texture(std::string_view name, const CapturedFrame& picture) override {
    loads.emplace_back(std::string(name), picture);
    return NullGuiContext::load_texture(name, picture);
  }
  void replace_texture(TextureId texture, const CapturedFrame& picture) override {
    replaces.emplace_back(texture, picture);
  }
  std::vector<std::pair<std::string, CapturedFrame>> loads;
  std::vector<std::pair<TextureId, CapturedFrame>> replaces;
};

// A frame the test keeps, handed to the cache without a share of its ownership.
std::shared_ptr<SharedRemoteFrame> unowned(SharedRemoteFrame& frame) {
  return std::shared_ptr<SharedRemoteFrame>(std::shared_ptr<SharedRemoteFrame>(), &frame);
}

void publish(SharedRemoteFrame& frame, uint32_t width, uint32_t height, uint64_t serial) {
  frame.with([&](RemoteFrame& remote) {
    remote.pixels = solid(width, height, {9, 9, 9, 255});
    remote.width = width;
    remote.height = height;
    remote.picture_serial = serial;
  });
}

TEST(TextureCache, SerialDecidesAndANewSizeReplacesTheTexture) {
  CountingGui gui;
  TextureCache cache(gui);
  SharedRemoteFrame frame;

  cache.show_remote_picture(1, unowned(frame));  // no picture yet
  EXPECT_TRUE(gui.loads.empty());
  EXPECT_FALSE(cache.remote_texture());

  publish(frame, 4, 2, 1);
  cache.show_remote_picture(1, unowned(frame));
  ASSERT_EQ(gui.loads.size(), 1u);
  EXPECT_EQ(gui.loads[0].first, "remote-screen");
  const TextureId first = *cache.remote_texture();

  frame.with([](RemoteFrame& remote) { remote.pixels[0] = 200; });  // changed in place, same serial
  cache.show_remote_picture(1, unowned(frame));
  EXPECT_EQ(gui.loads.size(), 1u);
  EXPECT_TRUE(gui.replaces.empty());

  publish(frame, 4, 2, 2);
  cache.show_remote_picture(1, unowned(frame));
  ASSERT_EQ(gui.replaces.size(), 1u);
  EXPECT_EQ(gui.replaces[0].first, first);

  publish(frame, 8, 2, 3);
  cache.show_remote_picture(1, unowned(frame));
  ASSERT_EQ(gui.loads.size(), 2u);
  EXPECT_NE(*cache.remote_texture(), first);
  EXPECT_EQ(cache.picture_width(), 8u);
  EXPECT_EQ(gui.live_textures(), 1) << "the old size's texture is freed";

  // A short buffer is never uploaded.
  frame.with([](RemoteFrame& remote) {
    remote.pixels.resize(10);
    remote.picture_serial = 4;
  });
  cache.show_remote_picture(1, unowned(frame));
  EXPECT_EQ(gui.loads.size(), 2u);
}

TEST(TextureCache, LiveTexturesStayFlatAcrossSessionsAndSizeChanges) {
  CountingGui gui;
  TextureCache cache(gui);
  int64_t most = 0;
  for (uint64_t session = 1; session <= 20; ++session) {
    SharedRemoteFrame frame;
    for (uint64_t serial = 1; serial <= 4; ++serial) {
      publish(frame, 8 + static_cast<uint32_t>(serial % 2) * 8, 4 + static_cast<uint32_t>(session % 3), serial);
      cache.show_remote_picture(session, unowned(frame));
      ASSERT_TRUE(cache.upload_cursor("session-cursor", Bytes(16, 255), 2, 2).has_value());
      most = std::max(most, gui.live_textures());
    }
    cache.show_remote_picture(0, nullptr);  // the session ended
    EXPECT_EQ(gui.live_textures(), 0) << "session " << session;
  }
  EXPECT_LE(most, 2);
  EXPECT_GE(gui.loads.size(), 20u * 4u);
}

TEST(TextureCache, CursorPicturesConvertToTheToolkitColourAndReuseTheirTexture) {
  CountingGui gui;
  TextureCache cache(gui);
  // Transparent, opaque, half-covered and an inverting pixel left transparent.
  const Bytes straight = {9, 9, 9, 0, 10, 20, 30, 255, 200, 100, 50, 128, 0, 0, 0, 0};
  std::optional<TextureId> first = cache.upload_cursor("session-cursor", straight, 2, 2);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(gui.loads.size(), 1u);
  EXPECT_EQ(gui.loads[0].first, "session-cursor");
  EXPECT_EQ(gui.loads[0].second.rgba, (Bytes{0, 0, 0, 0, 10, 20, 30, 255, 100, 50, 25, 128, 0, 0, 0, 0}));

  // A changed picture for the same name replaces the old texture's picture.
  EXPECT_EQ(cache.upload_cursor("session-cursor", Bytes(4 * 4, 255), 4, 1), first);
  EXPECT_EQ(gui.loads.size(), 1u);
  ASSERT_EQ(gui.replaces.size(), 1u);
  EXPECT_EQ(gui.replaces[0].second.width, 4u);

  // Pictures whose bytes do not cover their size give no texture and touch none.
  struct Bad {
    Bytes rgba;
    uint32_t w;
    uint32_t h;
  };
  for (const Bad& bad : {Bad{Bytes(15), 2, 2}, Bad{Bytes(16), 0, 4}, Bad{Bytes(16), 4, 0},
                         Bad{Bytes(16), 0x80000000u, 0x80000000u}}) {
    EXPECT_FALSE(cache.upload_cursor("session-cursor", bad.rgba, bad.w, bad.h).has_value());
  }
  EXPECT_EQ(gui.loads.size(), 1u);
  EXPECT_EQ(gui.replaces.size(), 1u);
  cache.clear();
  EXPECT_EQ(gui.live_textures(), 0);
}

// A GUI that keeps every texture's texels, written as the renderer writes them: whole, or only
// the parts asked for.
class TexelGui final : public NullGuiContext {
 public:
  TextureId load_texture(std::string_view name, const CapturedFrame& picture) override {
    const TextureId id = NullGuiContext::load_texture(name, picture);
    texels[id] = picture;
    written += uint64_t{picture.width} * picture.height;
    return id;
  }
  void replace_texture(TextureId texture, const CapturedFrame& picture) override {
    texels[texture] = picture;
    written += uint64_t{picture.width} * picture.height;
  }
  void update_texture(TextureId texture, PictureView picture, std::span<const PictureRect> parts) override {
    CapturedFrame& stored = texels.at(texture);
    ASSERT_EQ(stored.width, picture.width);
    ASSERT_EQ(stored.height, picture.height);
    const PictureRect whole{0, 0, picture.width, picture.height};
    for (const PictureRect& part : parts.empty() ? std::span<const PictureRect>(&whole, 1) : parts) {
      ASSERT_LE(part.right(), picture.width);
      ASSERT_LE(part.bottom(), picture.height);
      Bytes row_pixels(size_t{picture.width} * 4);
      for (uint32_t row = part.y; row < part.bottom(); ++row) {
        picture.read_rows(row, 1, row_pixels.data());
        const size_t at = (size_t{row} * picture.width + part.x) * 4;
        std::copy_n(row_pixels.data() + size_t{part.x} * 4, size_t{part.width} * 4, stored.rgba.data() + at);
      }
      written += uint64_t{part.width} * part.height;
    }
  }
  std::map<TextureId, CapturedFrame> texels;
  uint64_t written = 0;  // texels written, all textures together
};

// The texture follows the session's pictures through partial uploads: after each picture it
// holds exactly the shared picture, while a small change writes only about its own size.
TEST(TextureCache, PartialUploadsKeepTheTextureEqualToThePicture) {
  constexpr uint32_t kWidth = 320, kHeight = 240;
  // A still desktop with a 24 × 24 box at a place that moves along the picture.
  auto screen = [](int step) {
    CapturedFrame picture = testing::desktop_picture(kWidth, kHeight);
    for (uint32_t y = 100; y < 124; ++y) {
      for (uint32_t x = 20 + 12 * static_cast<uint32_t>(step); x < 44 + 12 * static_cast<uint32_t>(step); ++x) {
        testing::set_pixel(picture, x, y, 200, 30, 30);
      }
    }
    return picture;
  };
  struct Stream {
    std::string name;
    uint8_t codec;
  };
  for (const Stream& stream : {Stream{"JPEG tiles", kCodecJpegTiles}, Stream{"H.264", kCodecH264}}) {
    SCOPED_TRACE(stream.name);
    TexelGui gui;
    TextureCache cache(gui);
    SharedRemoteFrame frame;
    ViewerVideo video(stream.codec);
    H264EncoderConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.bitrate = 8'000'000;
    auto h264 = H264Encoder::create(config);
    ASSERT_TRUE(h264.ok());
    for (int step = 0; step < 6; ++step) {
      const CapturedFrame picture = screen(step);
      // The whole picture first, then only the box's old and new place (JPEG), or every
      // picture whole (H.264).
      VideoFrame message;
      message.frame_width = kWidth;
      message.frame_height = kHeight;
      message.key = step == 0;
      PictureRect part{0, 0, kWidth, kHeight};
      if (stream.codec == kCodecJpegTiles && step > 0) part = PictureRect{8 + 12 * static_cast<uint32_t>(step), 96, 48, 32};
      message.x = part.x;
      message.y = part.y;
      message.width = part.width;
      message.height = part.height;
      if (stream.codec == kCodecJpegTiles) {
        message.data = encode_jpeg_file(picture.rgba, kWidth, part.x, part.y, part.width, part.height, 2);
      } else {
        auto unit = h264.value()->encode(picture.rgba, kWidth, kHeight, step == 0);
        ASSERT_TRUE(unit.ok());
        message.data = *unit;
      }
      ASSERT_EQ(video.handle(message, frame, 0), VideoOutcome::kCompleted) << step;
      const uint64_t written_before = gui.written;
      cache.show_remote_picture(1, unowned(frame));
      ASSERT_TRUE(cache.remote_texture());
      const Bytes shared = rgba_snapshot(frame).pixels;
      EXPECT_TRUE(gui.texels.at(*cache.remote_texture()).rgba == shared) << "step " << step;
      // Tiles are what changed; an H.264 picture is compared with the one before, which the
      // encoder may still be refining everywhere.
      if (step > 0 && stream.codec == kCodecJpegTiles) {
        EXPECT_LT(gui.written - written_before, uint64_t{kWidth} * kHeight / 4) << "step " << step;
      }
    }
  }
}

TEST(SessionStatistics, CopiesTheCountersIntoTheSessionInfo) {
  UiState ui;
  ui.connection.session_info = SessionInfo{};
  SessionStats stats;
  stats.fps_x10 = 295;
  stats.kbps = 1200;
  update_session_statistics(stats, 17, ui.connection);
  EXPECT_FLOAT_EQ(ui.connection.session_info->fps, 29.5f);
  EXPECT_FLOAT_EQ(ui.connection.session_info->kbps, 1200.0f);
  EXPECT_EQ(ui.connection.session_info->frames, 17u);
}

}  // namespace
}  // namespace jx::texture_cache_test
