#include "media/frame_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/files.h"
#include "media/h264_encoder.h"
#include "media/jpeg_decoder.h"
#include "media/video_pictures.h"
#include "support/test_env.h"

namespace jx::frame_encoder_test {
namespace {

bool is_jpeg(const VideoFrame& frame) { return frame.data.size() >= 2 && frame.data[0] == 0xFF && frame.data[1] == 0xD8; }

struct Rect {
  uint32_t x, y, width, height;
  bool key;
  bool operator==(const Rect&) const = default;
};

std::vector<Rect> rects_of(const std::vector<VideoFrame>& frames) {
  std::vector<Rect> out;
  for (const VideoFrame& f : frames) out.push_back({f.x, f.y, f.width, f.height, f.key});
  return out;
}

void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << "," << r.y << " " << r.width << "x" << r.height << (r.key ? " key}" : "}");
}

FrameEncoder jpeg_encoder() { return FrameEncoder(kCodecJpegTiles); }

TEST(FrameEncoder, ScalesToThePresetsSizes) {
  struct Case {
    uint32_t width, height;
    uint8_t preset;
    uint8_t codec;
    uint32_t frame_width, frame_height;
  };
  const Case cases[] = {
      {3840, 2160, 1, kCodecH264, 1920, 1080},
      {3840, 2160, 0, kCodecH264, 1280, 720},
      {7680, 4320, 2, kCodecH264, 3840, 2160},
      {1366, 768, 2, kCodecJpegTiles, 1366, 768},
      {1365, 767, 2, kCodecH264, 1365, 767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " preset " << int{c.preset});
    FrameEncoder encoder(c.codec);
    encoder.preset = c.preset;
    const auto frames = encode_video_frame(encoder, testing::desktop_picture(c.width, c.height), false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame_width, c.frame_width);
    EXPECT_EQ(frames[0].frame_height, c.frame_height);
    EXPECT_EQ(rects_of(frames), (std::vector<Rect>{{0, 0, c.frame_width, c.frame_height, true}}));
    EXPECT_EQ(is_jpeg(frames[0]), c.codec == kCodecJpegTiles);
    if (c.codec == kCodecH264) {
      // The encoder runs at the even size; the frame keeps the picture's own.
      ASSERT_NE(encoder.h264, nullptr);
      EXPECT_EQ(encoder.h264->config().width, c.frame_width + (c.frame_width & 1));
      EXPECT_EQ(encoder.h264->config().height, c.frame_height + (c.frame_height & 1));
    }
  }
}

TEST(FrameEncoder, DropsPicturesWhoseSizeDoesNotAddUp) {
  FrameEncoder encoder = jpeg_encoder();
  CapturedFrame short_by_a_pixel = testing::solid_picture(10, 10, 1, 1, 1);
  short_by_a_pixel.rgba.resize(short_by_a_pixel.rgba.size() - 4);
  CapturedFrame empty;
  empty.width = 0;
  empty.height = 4;
  CapturedFrame trailing_bytes = testing::solid_picture(10, 10, 1, 1, 1);
  trailing_bytes.rgba.resize(trailing_bytes.rgba.size() + 3);  // still 100 pixels: accepted
  EXPECT_TRUE(encode_video_frame(encoder, short_by_a_pixel, true).empty());
  EXPECT_TRUE(encode_video_frame(encoder, empty, true).empty());
  EXPECT_EQ(encoder.seq, 0u);
  EXPECT_EQ(encode_video_frame(encoder, trailing_bytes, true).size(), 1u);
}

TEST(FrameEncoder, UnchangedPictureSendsNothingUntilAKeyIsForced) {
  for (const uint8_t codec : {kCodecJpegTiles, kCodecH264}) {
    SCOPED_TRACE(::testing::Message() << "codec " << int{codec});
    FrameEncoder encoder(codec);
    const CapturedFrame picture = testing::desktop_picture(320, 200);
    ASSERT_EQ(encode_video_frame(encoder, picture, false).size(), 1u);
    EXPECT_TRUE(encode_video_frame(encoder, picture, false).empty());
    EXPECT_TRUE(encode_video_frame(encoder, picture, false).empty());
    const auto forced = encode_video_frame(encoder, picture, true);
    EXPECT_EQ(rects_of(forced), (std::vector<Rect>{{0, 0, 320, 200, true}}));
    EXPECT_EQ(forced[0].seq, 2u);
    // Clearing `previous` (as the capture loop does) also yields a complete picture in JPEG mode.
    encoder.previous.reset();
    const auto after_clear = encode_video_frame(encoder, picture, false);
    if (codec == kCodecJpegTiles) {
      EXPECT_EQ(rects_of(after_clear), (std::vector<Rect>{{0, 0, 320, 200, true}}));
    } else {
      EXPECT_EQ(after_clear.size(), 1u);
    }
  }
}

// Pixels the encoder no longer reads are handed to the capturer, which fills the next picture
// into them. They must never be the picture kept for comparison: a capture written into that
// would make every new picture look unchanged, and nothing would be sent. In both codecs, with
// and without a reduction (whose source pixels are freed at once).
TEST(FrameEncoder, FreedPixelsNeverHoldThePictureKeptForComparison) {
  struct Case {
    uint8_t codec;
    bool reduced;
  };
  for (const Case c :
       {Case{kCodecH264, false}, Case{kCodecJpegTiles, false}, Case{kCodecH264, true}, Case{kCodecJpegTiles, true}}) {
    SCOPED_TRACE(::testing::Message() << "codec " << int{c.codec} << (c.reduced ? " reduced" : ""));
    FrameEncoder encoder(c.codec);
    if (c.reduced) encoder.custom = CustomVideo{240, 4000};  // 320 x 200 becomes 240 x 150
    const CapturedFrame a = testing::desktop_picture(320, 200);
    CapturedFrame b = a;
    for (size_t i = 0; i < b.rgba.size(); i += 4) b.rgba[i] = static_cast<uint8_t>(255 - b.rgba[i]);
    Bytes spare;
    // (picture, whether frames go out): a repeated picture sends nothing.
    const std::pair<const CapturedFrame*, bool> steps[] = {{&a, true}, {&b, true}, {&b, false}, {&a, true},
                                                           {&b, true}, {&a, true}, {&a, false}, {&b, true}};
    int step = 0;
    for (const auto& [source, sent] : steps) {
      SCOPED_TRACE(step++);
      CapturedFrame captured{std::move(spare), source->width, source->height};  // as a capturer fills it
      captured.rgba.resize(source->rgba.size());
      std::copy(source->rgba.begin(), source->rgba.end(), captured.rgba.begin());
      EXPECT_EQ(encode_video_frame(encoder, std::move(captured), false).empty(), !sent);
      ASSERT_TRUE(encoder.previous.has_value());
      if (!c.reduced) {
        EXPECT_TRUE(encoder.previous->rgba == source->rgba);
      }
      spare = std::exchange(encoder.spare_pixels, Bytes{});
      // Only the first picture, kept and not reduced, frees nothing.
      EXPECT_EQ(spare.empty(), step == 1 && !c.reduced);
      EXPECT_NE(spare.data(), encoder.previous->rgba.data());
      EXPECT_NE(encoder.reduced_spare.data(), encoder.previous->rgba.data());
    }
  }
}

// The frame encoder converts only the rows that changed since the picture its H.264 encoder
// last got, which is not always the one it keeps for comparison (a picture the library skips
// is not kept). Its frames must equal those of the library fed every changed picture whole,
// with the rule that decides which pictures are encoded and which are kept.
TEST(FrameEncoder, H264FramesEqualWholeConversionsOfEveryChangedPicture) {
  constexpr uint32_t kWidth = 320, kHeight = 240;
  FrameEncoder encoder(kCodecH264);
  encoder.custom = CustomVideo{1920, 500};  // a low rate, so that the library skips pictures
  // The frame encoder never asks the library to skip; one that does anyway (the library may
  // yield nothing for a picture) is made to.
  encoder.make_h264 = [](const H264EncoderConfig& config) {
    H264EncoderConfig skipping = config;
    skipping.custom = true;
    return H264Encoder::create(skipping);
  };
  auto reference = create_h264_encoder(kWidth, kHeight, 1, 30, 500'000, true);
  ASSERT_TRUE(reference.ok());
  std::optional<CapturedFrame> kept;  // the reference's `previous`
  const CapturedFrame desktop = testing::desktop_picture(kWidth, kHeight);
  int skipped = 0;
  for (uint32_t step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    CapturedFrame picture = step % 7 == 3 ? testing::busy_picture(kWidth, kHeight, step) : desktop;
    if (step % 5 == 4) picture = kept.value_or(picture);  // now and then an unchanged picture
    // A band across the picture: too large a change to be coded on its own, so the library
    // encodes every picture.
    for (uint32_t y = 60; y < 90; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) testing::set_pixel(picture, x, y, 255, 255, static_cast<uint8_t>(step * 7));
    }
    std::vector<VideoFrame> frames = encode_video_frame(encoder, picture, step == 0);

    Bytes expected;
    if (step == 0 || !kept || kept->rgba != picture.rgba) {
      auto out = encode_h264(*reference.value(), picture.rgba, kWidth, kHeight, step == 0);
      ASSERT_TRUE(out.ok());
      expected = std::move(out).value();
      if (expected.empty()) {
        ++skipped;
      } else {
        kept = picture;
      }
    }
    ASSERT_EQ(frames.size(), expected.empty() ? 0u : 1u);
    if (!frames.empty()) {
      EXPECT_TRUE(frames.front().data == expected);
    }
  }
  EXPECT_GT(skipped, 0) << "the library skipped no picture: the case is not exercised";
}

TEST(FrameEncoder, SmallJpegChangesGoAsChangedRectangles) {
  FrameEncoder encoder = jpeg_encoder();
  CapturedFrame picture = testing::desktop_picture(100, 50);
  ASSERT_EQ(encode_video_frame(encoder, picture, false).size(), 1u);

  testing::set_pixel(picture, 99, 49, 1, 2, 3);
  testing::set_pixel(picture, 5, 5, 1, 2, 3);
  const auto frames = encode_video_frame(encoder, picture, false);
  EXPECT_EQ(rects_of(frames), (std::vector<Rect>{{0, 0, 16, 16, false}, {96, 48, 4, 2, false}}));
  for (const VideoFrame& f : frames) {
    EXPECT_EQ(f.frame_width, 100u);
    EXPECT_EQ(f.frame_height, 50u);
    ASSERT_TRUE(is_jpeg(f));
    const auto tile = decode_jpeg(f.data);
    ASSERT_TRUE(tile.ok()) << tile.error().text;
    EXPECT_EQ(tile->width, f.width);
    EXPECT_EQ(tile->height, f.height);
  }
  EXPECT_EQ(frames[0].seq, 2u);
  EXPECT_EQ(frames[1].seq, 3u);
  ASSERT_TRUE(encoder.previous.has_value());
  EXPECT_TRUE(encoder.previous->rgba == picture.rgba);
  EXPECT_TRUE(encode_video_frame(encoder, picture, false).empty());

  // Five separate spots give the whole picture, without the key flag.
  for (uint32_t x : {0u, 40u, 80u}) testing::set_pixel(picture, x, 0, 9, 9, 9);
  for (uint32_t x : {0u, 40u}) testing::set_pixel(picture, x, 40, 9, 9, 9);
  EXPECT_EQ(rects_of(encode_video_frame(encoder, picture, false)), (std::vector<Rect>{{0, 0, 100, 50, false}}));

  // A new size is always sent whole, as a key picture.
  EXPECT_EQ(rects_of(encode_video_frame(encoder, testing::desktop_picture(96, 50), false)),
            (std::vector<Rect>{{0, 0, 96, 50, true}}));
}

TEST(FrameEncoder, SequenceNumbersCountEveryFrameAndWrap) {
  FrameEncoder encoder = jpeg_encoder();
  encoder.seq = 0xFFFFFFFE;
  CapturedFrame picture = testing::desktop_picture(64, 64);
  const auto first = encode_video_frame(encoder, picture, false);
  testing::set_pixel(picture, 0, 0, 1, 1, 1);
  testing::set_pixel(picture, 63, 63, 1, 1, 1);
  const auto second = encode_video_frame(encoder, picture, false);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].seq, 0xFFFFFFFFu);
  EXPECT_EQ(second[0].seq, 0u);
  EXPECT_EQ(second[1].seq, 1u);
}

TEST(FrameEncoder, CustomModeCutsLargeJpegPicturesIntoTiles) {
  FrameEncoder encoder(kCodecH264);
  encoder.custom = CustomVideo{7680, 20'000};
  CapturedFrame picture = testing::solid_picture(5120, 2880, 40, 90, 160);
  const auto frames = encode_video_frame(encoder, picture, false);
  std::vector<Rect> expected;
  for (uint32_t y : {0u, 1080u, 2160u}) {
    for (uint32_t x : {0u, 2048u, 4096u}) {
      expected.push_back({x, y, x == 4096 ? 1024u : 2048u, y == 2160 ? 720u : 1080u, x == 0 && y == 0});
    }
  }
  EXPECT_EQ(rects_of(frames), expected);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(is_jpeg(frames[i]));
    EXPECT_EQ(frames[i].seq, i + 1);
    EXPECT_EQ(frames[i].frame_width, 5120u);
  }
  EXPECT_EQ(encoder.codec, kCodecH264) << "an oversized picture does not give up H.264";
  EXPECT_EQ(encoder.h264, nullptr);

  // A changed rectangle above 2048 x 1080 is tiled as well, none of its tiles a key.
  for (uint32_t y = 0; y < 1100; ++y) {
    for (uint32_t x = 0; x < 2100; ++x) testing::set_pixel(picture, x, y, 200, 0, 0);
  }
  const auto changed = encode_video_frame(encoder, picture, false);
  EXPECT_EQ(rects_of(changed), (std::vector<Rect>{{0, 0, 2048, 1080, false},
                                                  {2048, 0, 64, 1080, false},
                                                  {0, 1080, 2048, 24, false},
                                                  {2048, 1080, 64, 24, false}}));

  // In preset mode the same rectangle of the (reduced) picture is one JPEG.
  FrameEncoder preset_mode = jpeg_encoder();
  preset_mode.preset = 2;
  EXPECT_EQ(encode_jpeg_tiles(preset_mode, picture, 0, 0, 5120, 2880, true).size(), 1u);
}

TEST(FrameEncoder, SwitchingFromH264ToJpegSendsAWholeKeyPicture) {
  FrameEncoder encoder(kCodecH264);
  encoder.custom = CustomVideo{7680, 8'000};
  const auto h264 = encode_video_frame(encoder, testing::desktop_picture(1920, 1080), false);
  ASSERT_EQ(h264.size(), 1u);
  EXPECT_FALSE(is_jpeg(h264[0]));
  ASSERT_NE(encoder.h264, nullptr);
  EXPECT_EQ(encoder.h264->config().bitrate, 8'000'000u);

  const CapturedFrame wide = testing::solid_picture(4000, 1000, 7, 7, 7);
  const auto jpeg = encode_video_frame(encoder, wide, false);
  EXPECT_EQ(rects_of(jpeg), (std::vector<Rect>{{0, 0, 2048, 1000, true}, {2048, 0, 1952, 1000, false}}));
  EXPECT_EQ(encoder.h264, nullptr);
  EXPECT_TRUE(encode_video_frame(encoder, wide, false).empty());
}

TEST(FrameEncoder, H264EncoderIsKeptOrRecreatedAsSettingsChange) {
  FrameEncoder encoder(kCodecH264);
  CapturedFrame picture = testing::desktop_picture(320, 240, 1);
  ASSERT_EQ(encode_video_frame(encoder, picture, false).size(), 1u);
  const H264Encoder* first = encoder.h264.get();

  picture = testing::desktop_picture(320, 240, 2);
  auto frames = encode_video_frame(encoder, picture, false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].key);
  EXPECT_EQ(encoder.h264.get(), first);

  struct Change {
    const char* name;
    void (*apply)(FrameEncoder&);
  };
  const Change changes[] = {
      {"fps", [](FrameEncoder& e) { e.fps = 15; }},
      {"preset", [](FrameEncoder& e) { e.preset = 2; }},
      {"custom rate", [](FrameEncoder& e) { e.custom = CustomVideo{1920, 3000}; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(encoder);
    // An unchanged picture on a new encoder is still sent, as a key frame.
    frames = encode_video_frame(encoder, picture, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(encoder.h264->config().fps, encoder.fps);
    EXPECT_EQ(encoder.h264->config().preset, encoder.preset);
  }
  EXPECT_EQ(encoder.h264->config().bitrate, 3'000'000u);
  // Custom mode too keeps every picture: the capture loop holds the bit rate.
  EXPECT_FALSE(encoder.h264->config().custom);
}

Result<std::unique_ptr<H264Encoder>> failing_factory(const H264EncoderConfig&) {
  return Error("创建编码器失败：OpenH264 错误码 1");
}

std::string startup_log(const testing::ScopedLocalAppData&) {
  auto text = read_file(startup_log_dir() / "启动日志.txt");
  return text.ok() ? *text : std::string();
}

TEST(FrameEncoder, H264StartFailureFallsBackToJpegOnlyInCustomMode) {
  testing::ScopedLocalAppData app_data;
  const CapturedFrame picture = testing::desktop_picture(320, 240);

  FrameEncoder custom(kCodecH264);
  custom.custom = CustomVideo{1920, 2000};
  custom.make_h264 = &failing_factory;
  const auto fallback = encode_video_frame(custom, picture, false);
  EXPECT_EQ(rects_of(fallback), (std::vector<Rect>{{0, 0, 320, 240, true}}));
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(is_jpeg(fallback[0]));
  EXPECT_EQ(custom.codec, kCodecJpegTiles);
  EXPECT_TRUE(encode_video_frame(custom, picture, false).empty());
  custom.make_h264 = &H264Encoder::create;  // JPEG for good, even once H.264 could start
  const auto later = encode_video_frame(custom, testing::desktop_picture(320, 240, 3), true);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(is_jpeg(later[0]));
  EXPECT_NE(startup_log(app_data).find("H.264 编码器启动失败（创建编码器失败：OpenH264 错误码 1），本帧退回 JPEG"),
            std::string::npos);

  FrameEncoder preset(kCodecH264);
  preset.make_h264 = &failing_factory;
  EXPECT_TRUE(encode_video_frame(preset, picture, false).empty());
  EXPECT_EQ(preset.codec, kCodecH264);
  EXPECT_EQ(preset.seq, 0u);
  EXPECT_NE(startup_log(app_data).find("H.264 编码器启动失败：创建编码器失败：OpenH264 错误码 1"), std::string::npos);
  preset.make_h264 = &H264Encoder::create;  // the next picture tries again
  const auto retried = encode_video_frame(preset, picture, false);
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_TRUE(retried[0].key);
  EXPECT_FALSE(is_jpeg(retried[0]));
}

TEST(FrameEncoder, H264BitRates) {
  struct Case {
    uint32_t width, height;
    uint8_t preset;
    std::optional<CustomVideo> custom;
    uint32_t bitrate;
  };
  const Case cases[] = {
      {1920, 1080, 0, std::nullopt, 1'200'000},  {1920, 1080, 1, std::nullopt, 2'500'000},
      {1920, 1080, 2, std::nullopt, 5'000'000},  {640, 360, 0, std::nullopt, 400'000},
      {1366, 768, 2, std::nullopt, 2'529'629},   {3840, 2160, 2, std::nullopt, 20'000'000},
      {1920, 1080, 2, CustomVideo{1920, 500}, 500'000},
      {1920, 1080, 0, CustomVideo{1920, 4'294'968}, 4'294'967'295u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h264_bitrate(c.width, c.height, c.preset, c.custom), c.bitrate)
        << c.width << "x" << c.height << " preset " << int{c.preset};
  }
}

}  // namespace
}  // namespace jx::frame_encoder_test
