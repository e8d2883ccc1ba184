#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "media/frame_encoder.h"
#include "media/h264_decoder.h"
#include "media/h264_encoder.h"
#include "media/video_pictures.h"

namespace jx::h264_test {
namespace {

// The nal_unit_type of every NAL unit in an Annex B byte stream.
std::vector<int> nal_types(const Bytes& stream) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      types.push_back(stream[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

// Whether a picture holds an intra slice outside an IDR picture: the library codes its own
// pictures, the first one aside, as P slices; the host's changed rows are intra slices. The
// parameter sets are those of the stream so far, taken from the picture first.
size_t intra_slice_count(const Bytes& stream, std::optional<SequenceParams>& sps, std::optional<PictureParams>& pps) {
  size_t count = 0;
  for (const NalUnit& nal : split_nal_units(stream)) {
    if (nal.type == kNalSps) sps = parse_sequence_params(nal.payload);
    if (nal.type == kNalPps) pps = parse_picture_params(nal.payload);
    if (nal.type != kNalSlice || !sps || !pps) continue;
    const std::optional<SliceHeader> header = parse_slice_header(nal, *sps, *pps);
    count += header && header->slice_type == 2 ? 1 : 0;
  }
  return count;
}

bool holds_intra_slice(const Bytes& stream, std::optional<SequenceParams>& sps, std::optional<PictureParams>& pps) {
  return intra_slice_count(stream, sps, pps) > 0;
}

bool has_idr(const Bytes& stream) {
  for (int type : nal_types(stream)) {
    if (type == 5) return true;
  }
  return false;
}

std::unique_ptr<H264Encoder> make_encoder(uint32_t width, uint32_t height, uint8_t preset = 1) {
  auto created = create_h264_encoder(width, height, preset, 30, 2'500'000, false);
  EXPECT_TRUE(created.ok());
  return created.ok() ? std::move(created).value() : nullptr;
}

// Mean absolute difference of the colour channels of two RGBA pictures of the same size.
double mean_error(const CapturedFrame& a, const CapturedFrame& b) {
  uint64_t total = 0;
  uint64_t count = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) total += static_cast<uint64_t>(std::abs(int{a.rgba[i + c]} - int{b.rgba[i + c]}));
    count += 3;
  }
  return static_cast<double>(total) / static_cast<double>(count);
}

// The same mean over the pixels of one rectangle of `a`; `b` may be wider or taller.
double mean_error_in(const CapturedFrame& a, const CapturedFrame& b, uint32_t x0, uint32_t y0, uint32_t width,
                     uint32_t height) {
  uint64_t total = 0;
  uint64_t count = 0;
  for (uint32_t y = y0; y < std::min(y0 + height, a.height); ++y) {
    for (uint32_t x = x0; x < std::min(x0 + width, a.width); ++x) {
      const size_t i = (size_t{y} * a.width + x) * 4;
      const size_t j = (size_t{y} * b.width + x) * 4;
      for (size_t c = 0; c < 3; ++c) total += static_cast<uint64_t>(std::abs(int{a.rgba[i + c]} - int{b.rgba[j + c]}));
      count += 3;
    }
  }
  return count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count);
}

TEST(H264, NewEncoderSendsExactlyOneIdrAndForcedKeysAreIdrToo) {
  constexpr uint32_t kPictures = 12;
  constexpr uint32_t kForced = 9;
  for (uint8_t preset = 0; preset <= 2; ++preset) {
    SCOPED_TRACE(::testing::Message() << "preset " << int{preset});
    auto encoder = make_encoder(320, 240, preset);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->complexity_mode(), -1);
    std::vector<Bytes> outputs;
    for (uint32_t i = 0; i < kPictures; ++i) {
      const CapturedFrame picture = testing::desktop_picture(320, 240, i + 1);
      auto encoded = encode_h264(*encoder, picture.rgba, 320, 240, i == kForced);
      ASSERT_TRUE(encoded.ok()) << encoded.error().text;
      outputs.push_back(*encoded);
    }
    // The complexity of the preset holds from the first picture on.
    EXPECT_EQ(encoder->complexity_mode(), int{preset});
    ASSERT_FALSE(outputs[0].empty());
    const auto first_types = nal_types(outputs[0]);
    EXPECT_NE(std::find(first_types.begin(), first_types.end(), 7), first_types.end()) << "SPS";
    EXPECT_NE(std::find(first_types.begin(), first_types.end(), 8), first_types.end()) << "PPS";
    // One IDR starts the stream; the next comes only when asked for.
    for (uint32_t i = 0; i < kPictures; ++i) EXPECT_EQ(has_idr(outputs[i]), i == 0 || i == kForced) << "picture " << i;
  }
}

// Told which rows changed since the last picture, the encoder converts only those and must
// give the library the same picture, so the same bytes come out as from an encoder that
// converts every picture whole. Covers a moving box, a change in the last row of an odd
// picture (the padding row repeats it), an unchanged picture with a forced key, and a change
// across the whole picture.
TEST(H264, ChangedRowsGiveTheSameBytesAsWholeConversions) {
  for (const auto& [width, height] : {std::pair{320u, 240u}, std::pair{321u, 241u}}) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    const uint32_t even_width = (width + 1) & ~1u;
    const uint32_t even_height = (height + 1) & ~1u;
    auto told = create_h264_encoder(even_width, even_height, 1, 30, 2'500'000, false);
    auto whole = create_h264_encoder(even_width, even_height, 1, 30, 2'500'000, false);
    ASSERT_TRUE(told.ok() && whole.ok());
    const CapturedFrame desktop = testing::desktop_picture(width, height);
    CapturedFrame last;
    for (uint32_t step = 0; step < 12; ++step) {
      CapturedFrame picture = desktop;
      for (uint32_t y = 100; y < 140; ++y) {
        for (uint32_t x = 10 + step * 16; x < 50 + step * 16; ++x) testing::set_pixel(picture, x, y, 250, 20, 20);
      }
      if (step == 5) testing::set_pixel(picture, width - 1, height - 1, 1, 2, 3);
      if (step == 6) picture = last;
      if (step == 9) picture = testing::photo_picture(width, height, 3);
      const bool key = step == 0 || step == 6;
      std::optional<RowSpan> changed;
      if (step > 0) changed = changed_rows(last.rgba, picture.rgba, size_t{width} * 4, height).value_or(RowSpan{});
      auto a = encode_h264(*told.value(), picture.rgba, width, height, key, changed);
      auto b = encode_h264(*whole.value(), picture.rgba, width, height, key);
      ASSERT_TRUE(a.ok() && b.ok()) << step;
      EXPECT_TRUE(a.value() == b.value()) << "step " << step;
      last = picture;
    }
  }
}

TEST(H264, ChangesFarApartGiveTheLibraryTheSamePictureAsAWholeConversion) {
  // Two boxes, one moving down and one moving up, change rows too far apart to be coded here:
  // the library gets the picture converted over an older one, with every row the change left
  // alone taken from the picture before, at both ends and at odd rows.
  const uint32_t width = 641, height = 1081;
  auto told = create_h264_encoder(width + 1, height + 1, 1, 30, 2'500'000, false);
  auto whole = create_h264_encoder(width + 1, height + 1, 1, 30, 2'500'000, false);
  ASSERT_TRUE(told.ok() && whole.ok());
  const CapturedFrame desktop = testing::desktop_picture(width, height);
  CapturedFrame last;
  for (uint32_t step = 0; step < 8; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    CapturedFrame picture = desktop;
    for (uint32_t x = 30; x < 300; ++x) {
      for (uint32_t y = 20 + 7 * step; y < 31 + 7 * step; ++y) testing::set_pixel(picture, x, y, 250, 20, 40 * step);
      for (uint32_t y = 900 - 5 * step; y < 911 - 5 * step; ++y) testing::set_pixel(picture, x, y, 20, 30 * step, 250);
    }
    auto a = step == 0 ? encode_h264(*told.value(), picture.rgba, width, height, true)
                       : told.value()->encode_change(picture.rgba, width, height,
                                                     *changed_rows(last.rgba, picture.rgba, size_t{width} * 4, height));
    auto b = encode_h264(*whole.value(), picture.rgba, width, height, step == 0);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(a.value() == b.value());
    last = picture;
  }
}

TEST(H264, OddPictureOnEvenEncoderDecodesAtTheEvenSize) {
  auto encoder = make_encoder(1366, 768);
  ASSERT_NE(encoder, nullptr);
  CapturedFrame picture = testing::desktop_picture(1365, 767);
  // A bright last column and row, so that their repetition shows in the decoded picture.
  for (uint32_t y = 0; y < 767; ++y) testing::set_pixel(picture, 1364, y, 250, 40, 40);
  for (uint32_t x = 0; x < 1365; ++x) testing::set_pixel(picture, x, 766, 250, 40, 40);
  auto encoded = encode_h264(*encoder, picture.rgba, 1365, 767, true);
  ASSERT_TRUE(encoded.ok()) << encoded.error().text;

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder.ok()) << decoder.error().text;
  const auto decoded = (*decoder)->decode(*encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 1366u);
  EXPECT_EQ(decoded->height, 768u);
  ASSERT_EQ(decoded->rgba.size(), 1366u * 768 * 4);
  auto red_at = [&](uint32_t x, uint32_t y) { return decoded->rgba[(static_cast<size_t>(y) * 1366 + x) * 4]; };
  EXPECT_GT(red_at(1365, 300), 200) << "extra column repeats the last one";
  EXPECT_GT(red_at(600, 767), 200) << "extra row repeats the last one";
  EXPECT_GT(red_at(1365, 767), 200);
}

TEST(H264, RoundTripKeepsThePicture) {
  struct Case {
    uint8_t preset;
    uint32_t bitrate;
  };
  for (const Case c : {Case{0, 1'200'000}, Case{2, 5'000'000}}) {
    auto created = create_h264_encoder(640, 360, c.preset, 30, c.bitrate, false);
    ASSERT_TRUE(created.ok());
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.ok());
    for (uint32_t i = 0; i < 3; ++i) {
      const CapturedFrame picture = testing::desktop_picture(640, 360, 7);
      auto encoded = encode_h264(**created, picture.rgba, 640, 360, false);
      ASSERT_TRUE(encoded.ok()) << encoded.error().text;
      if (encoded->empty()) continue;
      const auto decoded = (*decoder)->decode(*encoded);
      ASSERT_TRUE(decoded.has_value()) << "preset " << int{c.preset} << " picture " << i;
      EXPECT_LT(mean_error(picture, *decoded), 6.0) << "preset " << int{c.preset} << " picture " << i;
    }
  }
}

TEST(H264, EncoderErrorsCarryTheirTexts) {
  struct Case {
    uint32_t width;
    uint32_t height;
    const char* expected;
  };
  const Case cases[] = {
      {3842, 1080, "编码失败：Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"},
      {1080, 3842, "编码失败：Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"},
      {2162, 2162, "编码失败：Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"},
  };
  for (const Case& c : cases) {
    auto encoder = make_encoder(c.width, c.height);
    ASSERT_NE(encoder, nullptr);
    const CapturedFrame picture = testing::solid_picture(c.width, c.height, 1, 2, 3);
    auto encoded = encode_h264(*encoder, picture.rgba, c.width, c.height, true);
    ASSERT_FALSE(encoded.ok()) << c.width << "x" << c.height;
    EXPECT_EQ(encoded.error().text, c.expected);
  }
  // 2160 x 3840 (portrait) is within the limits.
  auto portrait = make_encoder(2160, 3840);
  const CapturedFrame tall = testing::solid_picture(2160, 3840, 9, 9, 9);
  EXPECT_TRUE(encode_h264(*portrait, tall.rgba, 2160, 3840, true).ok());

  // A library failure is reported with its code after the prefix.
  auto zero = make_encoder(0, 0);
  const auto failed = encode_h264(*zero, ByteView{}, 0, 0, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.rfind(std::string(kH264EncodeFailed), 0), 0u) << failed.error().text;

  // A picture that is not the encoder's size (or one less) is refused before it is read.
  auto small = make_encoder(64, 64);
  const CapturedFrame wrong = testing::solid_picture(60, 64, 0, 0, 0);
  EXPECT_FALSE(encode_h264(*small, wrong.rgba, 60, 64, false).ok());
}

TEST(H264, DecoderDropsWhatIsNotAPicture) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder.ok()) << decoder.error().text;
  const Bytes garbage = testing::busy_picture(64, 4).rgba;
  EXPECT_FALSE((*decoder)->decode(garbage).has_value());
  EXPECT_FALSE((*decoder)->decode(Bytes{0, 0, 0, 1, 0x67}).has_value());
  EXPECT_FALSE((*decoder)->decode(Bytes{}).has_value());

  // The decoder still works afterwards.
  auto encoder = make_encoder(64, 48);
  const CapturedFrame picture = testing::solid_picture(64, 48, 255, 255, 255);
  auto encoded = encode_h264(*encoder, picture.rgba, 64, 48, true);
  ASSERT_TRUE(encoded.ok());
  const auto decoded = (*decoder)->decode(*encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_GE(decoded->rgba[0], 250);
}

}  // namespace
}  // namespace jx::h264_test

namespace jx::h264_test {
namespace {

// A small change is coded on its own and the rest of the picture repeats the one before; the
// viewer's decoder must still show the source. Each case is a sequence of pictures through the
// frame encoder, one decoder following it: a box moving (across the right and bottom edges of
// pictures whose sides are no multiple of 16), a caret blinking, the whole picture changing
// between small changes, and a new size. Every small change comes without an IDR picture; the
// first whole picture after small ones is one (the library's reference is not the viewer's).
TEST(H264, SmallChangesDecodeAsTheSourceAroundWholeChangesAndSizeChanges) {
  struct Step {
    enum Kind { kBox, kCaret, kWhole, kResize } kind;
    uint32_t x = 0, y = 0;
  };
  struct Case {
    const char* name;
    uint32_t width, height;
    uint32_t box;  // side of the moving box
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"1080p box, whole, box",
       1920,
       1080,
       96,
       {{Step::kBox, 100, 700},
        {Step::kBox, 116, 700},
        {Step::kBox, 133, 707},
        {Step::kCaret, 300, 200},
        {Step::kWhole},
        {Step::kBox, 1850, 1010},
        {Step::kBox, 1830, 1000},
        {Step::kCaret, 300, 200}}},
      {"a whole change the library codes on its own reference, then a box",
       1920,
       1080,
       96,
       {{Step::kWhole}, {Step::kWhole}, {Step::kBox, 400, 300}, {Step::kBox, 416, 300}, {Step::kWhole},
        {Step::kBox, 432, 300}}},
      {"odd sides, edges, new size",
       321,
       241,
       24,
       {{Step::kBox, 250, 180},
        {Step::kBox, 270, 200},
        {Step::kBox, 300, 220},
        {Step::kResize},
        {Step::kBox, 10, 10},
        {Step::kBox, 0, 0},
        {Step::kWhole},
        {Step::kBox, 40, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameEncoder encoder(kCodecH264);
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.ok()) << decoder.error().text;
    uint32_t width = c.width, height = c.height, seed = 1;
    CapturedFrame background = testing::desktop_picture(width, height, seed);
    CapturedFrame picture = background;
    bool whole_before = true;  // the last picture was coded whole
    std::optional<SequenceParams> sps;
    std::optional<PictureParams> pps;
    for (size_t n = 0; n <= c.steps.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "step " << n);
      bool small = n > 0;
      uint32_t x0 = 0, y0 = 0, area = 0;
      if (n > 0) {
        const Step& step = c.steps[n - 1];
        if (step.kind == Step::kWhole || step.kind == Step::kResize) {
          small = false;
          if (step.kind == Step::kResize) width = width * 3 / 2 + 1, height = height * 3 / 2 + 1;
          background = testing::desktop_picture(width, height, ++seed);
          picture = background;
        } else if (step.kind == Step::kBox) {
          picture = background;
          x0 = step.x, y0 = step.y, area = c.box;
          for (uint32_t y = y0; y < std::min(y0 + area, height); ++y) {
            for (uint32_t x = x0; x < std::min(x0 + area, width); ++x) {
              testing::set_pixel(picture, x, y, 200, static_cast<uint8_t>(x * 2), static_cast<uint8_t>(y + n * 40));
            }
          }
        } else {
          x0 = step.x, y0 = step.y, area = 18;
          for (uint32_t y = y0; y < y0 + area; ++y) {
            for (uint32_t x = x0; x < x0 + 2; ++x) testing::set_pixel(picture, x, y, 250, 250, 250);
          }
        }
      }
      const auto frames = encode_video_frame(encoder, picture, n == 0);
      ASSERT_EQ(frames.size(), 1u);
      const auto types = nal_types(frames[0].data);
      const bool intra = holds_intra_slice(frames[0].data, sps, pps);
      if (small) {
        EXPECT_FALSE(has_idr(frames[0].data));
        EXPECT_GT(types.size(), 1u) << "a small change is coded in slices of its own";
        EXPECT_TRUE(intra) << "its changed rows are intra slices";
      } else if (n > 0 && !whole_before) {
        EXPECT_TRUE(has_idr(frames[0].data)) << "the first whole picture after small changes";
      }
      whole_before = !small;
      const auto decoded = (*decoder)->decode(frames[0].data);
      ASSERT_TRUE(decoded.has_value());
      ASSERT_EQ(decoded->width, (width + 1) & ~1u);
      ASSERT_EQ(decoded->height, (height + 1) & ~1u);
      EXPECT_LT(mean_error_in(picture, *decoded, 0, 0, width, height), 6.0);
      if (area > 0) {
        EXPECT_LT(mean_error_in(picture, *decoded, x0, y0, area, area), 8.0);
      }
    }
  }
}

// The slice NAL units of a picture outside IDR pictures: the library codes a picture in one, a
// picture put together here takes more (its changed rows are slices of their own).
size_t slice_count(const Bytes& stream) {
  size_t count = 0;
  for (int type : nal_types(stream)) count += type == 1 ? 1 : 0;
  return count;
}

TEST(H264, ScrolledPicturesDecodeAsTheSource) {
  struct Step {
    enum Kind { kScroll, kJump, kBox, kBar } kind;
    int32_t rows = 0;  // kScroll: how far down the page; kJump: the page's new top
  };
  struct Case {
    const char* name;
    uint32_t width, height;
    std::vector<Step> steps;
    bool moves;  // the scrolled pictures are put together from the ones before
    double bytes_share = 0.25;  // at most this share of the first picture's bytes, then
    // When set, the macroblock rows coded anew in each scrolled picture: those of the counter
    // and of the rows that came in, not the rows around them an area encoder's size takes in.
    size_t intra_rows = 0;
    bool coloured = false;  // the page's words in colour
    // Coloured strokes a pixel or two wide lose some of their colour to the chroma's half size.
    double max_error = 6.0;
  };
  const std::vector<Case> cases = {
      {"1080p, down the page 8 rows a picture",
       1920, 1080, {{Step::kScroll, 8}, {Step::kScroll, 8}, {Step::kScroll, 8}, {Step::kScroll, 8}}, true, 0.04, 4},
      {"1080p, a page in colour, down and back up", 1920, 1080,
       {{Step::kScroll, 8}, {Step::kScroll, 24}, {Step::kScroll, -40}, {Step::kScroll, 8}}, true, 0.15, 0, true, 7.0},
      {"back up 64 rows, then 200", 1920, 1080, {{Step::kScroll, -64}, {Step::kScroll, -200}}, true, 0.4},
      {"odd sides: partial last macroblock row and column", 321, 241,
       {{Step::kScroll, 6}, {Step::kScroll, 6}, {Step::kScroll, -10}}, true, 0.75},
      {"an odd distance is the library's", 640, 480, {{Step::kScroll, 7}, {Step::kScroll, 7}}, false},
      {"a small picture: a tall narrow change is still coded on its own, a scroll moves", 640, 480,
       {{Step::kBar}, {Step::kScroll, 8}, {Step::kBar}}, true, 0.4},
      {"a jump far along the page, then a box, then scrolling again", 1280, 720,
       {{Step::kScroll, 16}, {Step::kJump, 5000}, {Step::kBox}, {Step::kScroll, 24}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameEncoder encoder(kCodecH264);
    encoder.preset = 2;
    encoder.fps = 60;
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.ok()) << decoder.error().text;
    int64_t top = 400;
    size_t first_bytes = 0;
    bool library_behind = false;
    std::optional<SequenceParams> sps;
    std::optional<PictureParams> pps;
    for (size_t n = 0; n <= c.steps.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "step " << n);
      const Step step = n == 0 ? Step{Step::kJump, 400} : c.steps[n - 1];
      if (step.kind == Step::kScroll) top += step.rows;
      if (step.kind == Step::kJump) top = step.rows;
      CapturedFrame picture = testing::page_picture(c.width, c.height, static_cast<uint32_t>(top), c.coloured);
      // A counter in the corner stays where it is and changes with every picture.
      for (uint32_t y = 10; y < 34; ++y) {
        for (uint32_t x = 10; x < 34; ++x) testing::set_pixel(picture, x, y, static_cast<uint8_t>(n * 50), 0, 200);
      }
      if (step.kind == Step::kBar) {
        for (uint32_t y = 40; y < 260; ++y) {
          for (uint32_t x = 16; x < 32; ++x) testing::set_pixel(picture, x, y, 0, static_cast<uint8_t>(n * 60), 90);
        }
      }
      if (step.kind == Step::kBox) {
        for (uint32_t y = 300; y < 340; ++y) {
          for (uint32_t x = 200; x < 240; ++x) testing::set_pixel(picture, x, y, 0, 180, static_cast<uint8_t>(x));
        }
      }
      const auto frames = encode_video_frame(encoder, picture, n == 0);
      ASSERT_EQ(frames.size(), 1u);
      const Bytes& data = frames[0].data;
      if (n == 0) first_bytes = data.size();
      const size_t intra_slices = intra_slice_count(data, sps, pps);
      if (step.kind == Step::kScroll) {
        if (c.moves) {
          EXPECT_FALSE(has_idr(data));
          EXPECT_GT(slice_count(data), 1u) << "put together from the picture before";
          EXPECT_LT(static_cast<double>(data.size()), c.bytes_share * static_cast<double>(first_bytes))
              << "moved rows cost next to nothing";
          if (c.intra_rows > 0) {
            EXPECT_EQ(intra_slices, c.intra_rows) << "rows coded anew";
          }
        } else {
          EXPECT_EQ(slice_count(data), 1u) << "coded by the library";
        }
      }
      if (step.kind == Step::kBar) {
        EXPECT_FALSE(has_idr(data));
        EXPECT_GT(slice_count(data), 1u) << "not the library's";
      }
      if (step.kind == Step::kJump && n > 0 && library_behind) {
        EXPECT_TRUE(has_idr(data)) << "the library's first picture after one put together here";
      }
      library_behind = slice_count(data) > 1;
      const auto decoded = (*decoder)->decode(data);
      ASSERT_TRUE(decoded.has_value());
      ASSERT_EQ(decoded->width, (c.width + 1) & ~1u);
      ASSERT_EQ(decoded->height, (c.height + 1) & ~1u);
      EXPECT_LT(mean_error_in(picture, *decoded, 0, 0, c.width, c.height), c.max_error);
      // The rows that came in at the edge, and the counter.
      EXPECT_LT(mean_error_in(picture, *decoded, 0, c.height - 24, c.width, 24), 8.0);
      EXPECT_LT(mean_error_in(picture, *decoded, 0, 0, c.width, 24), 8.0);
      if (step.kind == Step::kScroll && c.moves) {
        EXPECT_LT(mean_error_in(picture, *decoded, 10, 10, 24, 24), 8.0);
      }
    }
  }
}

}  // namespace
}  // namespace jx::h264_test
