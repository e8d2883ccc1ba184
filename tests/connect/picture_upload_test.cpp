// Remote picture upload: scaling to the texture limit, colour conversion, texture reuse.

#include "connect/picture_upload.h"

#include <gtest/gtest.h>

#include "connect_test_util.h"

namespace jx {
namespace {

// Builds a tightly packed RGBA picture, four bytes per pixel with no row padding. The count is
// widened to 64 bits before multiplying so that large sides cannot overflow.
Bytes solid(uint32_t width, uint32_t height, std::array<uint8_t, 4> pixel) {
  Bytes bytes;
  for (uint64_t i = 0; i < uint64_t{width} * height; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
  return bytes;
}

TEST(TexturePicture, ShrinksToTheLimitWithRoundedSides) {
  struct Case {
    uint32_t width, height, limit, out_width, out_height;
  };
  // The longer side is brought down to the limit and the other follows in proportion: 2160 * 2048
  // / 3840 = 1152. A side never drops below 1, so 100x1 at limit 16 keeps height 1 although 0.16
  // would round to 0, and a limit of 0 still gives 1x1. A picture exactly at the limit keeps its
  // size.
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
  // Output column x reads source column (x + 0.5) * 4 / 2, hence 1 and 3. Colour is multiplied by
  // alpha: 40 * 128 / 255 gives 20.
  CapturedFrame picture = texture_picture(row, 4, 1, 2);
  ASSERT_EQ(picture.width, 2u);
  EXPECT_EQ(picture.rgba, (Bytes{20, 0, 0, 255, 20, 25, 30, 128}));

  // A limit above the width leaves the size alone, but alpha is still applied: the fully
  // transparent third pixel loses its red of 30.
  CapturedFrame unscaled = texture_picture(row, 4, 1, 8);
  EXPECT_EQ(unscaled.rgba, (Bytes{10, 0, 0, 255, 20, 0, 0, 255, 0, 0, 0, 0, 20, 25, 30, 128}));
}

TEST(UploadRemotePicture, SerialDecidesAndNewSizeLoadsNewTexture) {
  testing::RecordingGui gui;
  SharedRemoteFrame frame;
  UploadedPicture uploaded;
  const auto publish = [&](uint32_t width, uint32_t height, uint64_t serial) {
    frame.with([&](RemoteFrame& remote) {
      remote.pixels = solid(width, height, {9, 9, 9, 255});
      remote.width = width;
      remote.height = height;
      remote.picture_serial = serial;
    });
  };

  upload_remote_picture(frame, uploaded, gui);  // no picture yet
  EXPECT_TRUE(gui.uploads.empty());

  publish(4, 2, 1);
  upload_remote_picture(frame, uploaded, gui);
  ASSERT_EQ(gui.uploads.size(), 1u);
  EXPECT_FALSE(gui.uploads[0].replaced);

  // Pixels are not compared, so a writer must change the serial for new content to be uploaded.
  frame.with([](RemoteFrame& remote) { remote.pixels[0] = 200; });  // changed in place, same serial
  upload_remote_picture(frame, uploaded, gui);
  EXPECT_EQ(gui.uploads.size(), 1u);

  // A new serial at the same size refills the existing texture.
  publish(4, 2, 2);
  upload_remote_picture(frame, uploaded, gui);
  ASSERT_EQ(gui.uploads.size(), 2u);
  EXPECT_TRUE(gui.uploads[1].replaced);
  EXPECT_EQ(gui.uploads[1].texture, gui.uploads[0].texture);

  // A texture is reused only at its own size; the wider picture needs another one.
  publish(8, 2, 3);
  upload_remote_picture(frame, uploaded, gui);
  ASSERT_EQ(gui.uploads.size(), 3u);
  EXPECT_FALSE(gui.uploads[2].replaced);
  EXPECT_NE(gui.uploads[2].texture, gui.uploads[0].texture);
  EXPECT_EQ(uploaded.width, 8u);

  UiState ui;
  ui.session_info = SessionInfo{};
  SessionStats stats;
  // The rate is carried in tenths, so 295 shows as 29.5.
  stats.fps_x10 = 295;
  stats.kbps = 1200;
  update_session_statistics(stats, uploaded, 17, ui);
  EXPECT_FLOAT_EQ(ui.session_info->fps, 29.5f);
  EXPECT_FLOAT_EQ(ui.session_info->kbps, 1200.0f);
  EXPECT_EQ(ui.session_info->frames, 17u);
  EXPECT_TRUE(ui.session_info->picture_shown);
}

}  // namespace
}  // namespace jx
