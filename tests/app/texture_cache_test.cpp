// The window's textures: scaling to the texture limit, colour conversion, reuse and release.

#include "app/texture_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "connect/session_statistics.h"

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

  cache.show_remote_picture(1, &frame);  // no picture yet
  EXPECT_TRUE(gui.loads.empty());
  EXPECT_FALSE(cache.remote_texture());

  publish(frame, 4, 2, 1);
  cache.show_remote_picture(1, &frame);
  ASSERT_EQ(gui.loads.size(), 1u);
  EXPECT_EQ(gui.loads[0].first, "remote-screen");
  const TextureId first = *cache.remote_texture();

  frame.with([](RemoteFrame& remote) { remote.pixels[0] = 200; });  // changed in place, same serial
  cache.show_remote_picture(1, &frame);
  EXPECT_EQ(gui.loads.size(), 1u);
  EXPECT_TRUE(gui.replaces.empty());

  publish(frame, 4, 2, 2);
  cache.show_remote_picture(1, &frame);
  ASSERT_EQ(gui.replaces.size(), 1u);
  EXPECT_EQ(gui.replaces[0].first, first);

  publish(frame, 8, 2, 3);
  cache.show_remote_picture(1, &frame);
  ASSERT_EQ(gui.loads.size(), 2u);
  EXPECT_NE(*cache.remote_texture(), first);
  EXPECT_EQ(cache.picture_width(), 8u);
  EXPECT_EQ(gui.live_textures(), 1) << "the old size's texture is freed";

  // A short buffer is never uploaded.
  frame.with([](RemoteFrame& remote) {
    remote.pixels.resize(10);
    remote.picture_serial = 4;
  });
  cache.show_remote_picture(1, &frame);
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
      cache.show_remote_picture(session, &frame);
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

TEST(SessionStatistics, CopiesTheCountersIntoTheSessionInfo) {
  UiState ui;
  ui.session_info = SessionInfo{};
  SessionStats stats;
  stats.fps_x10 = 295;
  stats.kbps = 1200;
  update_session_statistics(stats, 17, ui);
  EXPECT_FLOAT_EQ(ui.session_info->fps, 29.5f);
  EXPECT_FLOAT_EQ(ui.session_info->kbps, 1200.0f);
  EXPECT_EQ(ui.session_info->frames, 17u);
}

}  // namespace
}  // namespace jx::texture_cache_test
