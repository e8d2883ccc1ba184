#include "media/frame_encoder.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "base/log.h"
#include "media/jpeg_encoder.h"
#include "media/scale.h"

namespace jx {

namespace {

constexpr uint32_t kH264MaxLongSide = 3840;
constexpr uint32_t kH264MaxShortSide = 2160;
constexpr uint32_t kTileWidth = 2048;
constexpr uint32_t kTileHeight = 1080;
constexpr uint64_t kTileArea = uint64_t{kTileWidth} * kTileHeight;
constexpr double kReferenceArea = 2'073'600.0;  // 1920 x 1080
constexpr uint32_t kMinPresetBitrate = 400'000;

double preset_base_bitrate(uint8_t preset) {
  switch (preset) {
    case 0:
      return 1'200'000.0;
    case 1:
      return 2'500'000.0;
    default:
      return 5'000'000.0;
  }
}

// The next numbered frame: the rectangle (x, y, width, height) of `picture` carried by `data`.
VideoFrame next_frame(FrameEncoder& encoder, const CapturedFrame& picture, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height, Bytes data, bool key) {
  VideoFrame frame;
  frame.seq = ++encoder.seq;
  frame.x = x;
  frame.y = y;
  frame.width = width;
  frame.height = height;
  frame.frame_width = picture.width;
  frame.frame_height = picture.height;
  frame.data = std::move(data);
  frame.key = key;
  return frame;
}

bool same_size(const CapturedFrame& a, const CapturedFrame& b) { return a.width == b.width && a.height == b.height; }

// Pixels no longer needed, lent to the next picture of their kind: a reduced picture's to the
// next reduction, a captured one's to the capturer.
void recycle(FrameEncoder& encoder, Bytes pixels, bool reduced) {
  (reduced ? encoder.reduced_spare : encoder.spare_pixels) = std::move(pixels);
}

void drop_h264(FrameEncoder& encoder) {
  encoder.h264.reset();
  encoder.h264_has_previous = false;
}

// `known`, when given, is what changed since `previous`, found while `previous` was brought up
// to date in place into `picture`; `previous` is then empty. Otherwise the picture is compared
// with `previous`.
std::vector<VideoFrame> encode_scaled(FrameEncoder& encoder, CapturedFrame picture, bool force_key, bool reduced,
                                      const BandDiff* known);

bool comparable(const FrameEncoder& encoder, const CapturedFrame& picture, const BandDiff* known) {
  return known != nullptr || (encoder.previous && same_size(*encoder.previous, picture));
}

std::vector<VideoFrame> encode_jpeg_path(FrameEncoder& encoder, CapturedFrame picture, bool force_key, bool reduced,
                                         const BandDiff* known) {
  const bool had_h264 = encoder.h264 != nullptr;
  drop_h264(encoder);
  const uint32_t width = picture.width;
  const uint32_t height = picture.height;
  std::vector<VideoFrame> frames;
  if (!had_h264 && !force_key && comparable(encoder, picture, known)) {
    const auto changed = known ? known->tiles_16() : diff_tiles_16(encoder.previous->rgba, picture.rgba, width, height);
    if (changed) {
      for (const PictureRect& rect : *changed) {
        auto part = encode_jpeg_tiles(encoder, picture, rect.x, rect.y, rect.width, rect.height, false);
        std::move(part.begin(), part.end(), std::back_inserter(frames));
      }
    }
    if (encoder.previous) recycle(encoder, std::move(encoder.previous->rgba), reduced);
    encoder.previous = std::move(picture);
    return frames;
  }
  if (encoder.previous) recycle(encoder, std::move(encoder.previous->rgba), reduced);
  encoder.previous.reset();
  frames = encode_jpeg_tiles(encoder, picture, 0, 0, width, height, true);
  encoder.previous = std::move(picture);
  return frames;
}

bool encoder_serves(const H264Encoder& h264, const H264EncoderConfig& wanted) {
  const H264EncoderConfig& have = h264.config();
  return have.fps == wanted.fps && have.preset == wanted.preset && have.width == wanted.width &&
         have.height == wanted.height && have.bitrate == wanted.bitrate;
}

std::vector<VideoFrame> encode_h264_path(FrameEncoder& encoder, CapturedFrame picture, bool force_key, bool reduced,
                                         const BandDiff* known) {
  const uint32_t width = picture.width;
  const uint32_t height = picture.height;
  H264EncoderConfig wanted;
  wanted.width = width + (width & 1);
  wanted.height = height + (height & 1);
  wanted.fps = encoder.fps;
  wanted.bitrate = h264_bitrate(wanted.width, wanted.height, encoder.preset, encoder.custom);
  wanted.preset = encoder.preset;
  // The library may not drop pictures. Its skipping counts every picture as 1 / fps of a second,
  // so a host that captures fewer pictures than `fps` asks (a large screen, a slow machine) saw
  // its bit rate shrink to that share and most of its pictures, already captured and encoded,
  // thrown away. The capture loop keeps the custom bit rate itself, on its clock, by the bytes
  // each frame took.
  wanted.custom = false;

  bool fresh = false;
  if (!encoder.h264 || !encoder_serves(*encoder.h264, wanted)) {
    drop_h264(encoder);
    auto created = encoder.make_h264(wanted);
    if (!created.ok()) {
      const std::string& reason = created.error().text;
      if (encoder.custom) {
        log_line(std::string(kLogH264FallbackHead) + reason + std::string(kLogH264FallbackTail));
        encoder.codec = kCodecJpegTiles;
        return encode_scaled(encoder, std::move(picture), true, reduced, nullptr);
      }
      log_line(std::string(kLogH264StartFailed) + reason);
      return {};
    }
    encoder.h264 = std::move(created).value();
    fresh = true;
  }

  // An unchanged screen sends nothing. Of a changed one only the rows that changed since the
  // picture the encoder last got are converted again, and a small change is coded on its own.
  std::optional<RowSpan> changed;
  if (!fresh && comparable(encoder, picture, known)) {
    changed = known ? known->rows() : changed_rows(encoder.previous->rgba, picture.rgba, size_t{width} * 4, height);
    if (!changed && !force_key) {
      // Brought up to date in place, the picture is `previous` still.
      if (known) {
        encoder.previous = std::move(picture);
      } else {
        recycle(encoder, std::move(picture.rgba), reduced);
      }
      return {};
    }
    if (!changed) changed = RowSpan{0, 0};
    if (!encoder.h264_has_previous) changed.reset();
  }

  const bool key = force_key || fresh;
  auto encoded = !key && changed ? encoder.h264->encode_change(picture.rgba, width, height, *changed)
                                 : encode_h264(*encoder.h264, picture.rgba, width, height, key, changed);
  if (!encoded.ok() || encoded->empty()) {
    if (!encoded.ok()) log_line(std::string(kLogH264EncodeFailed) + encoded.error().text);
    // A picture brought up to date in place replaced the one the viewer has: none is kept.
    if (key || known) encoder.previous.reset();
    encoder.h264_has_previous = false;
    recycle(encoder, std::move(picture.rgba), reduced);
    return {};
  }
  std::vector<VideoFrame> frames;
  frames.push_back(next_frame(encoder, picture, 0, 0, width, height, std::move(encoded).value(), key));
  if (encoder.previous) recycle(encoder, std::move(encoder.previous->rgba), reduced);
  encoder.previous = std::move(picture);
  encoder.h264_has_previous = true;
  return frames;
}

bool takes_h264_path(const FrameEncoder& encoder, const CapturedFrame& picture) {
  const uint32_t long_side = std::max(picture.width, picture.height);
  const uint32_t short_side = std::min(picture.width, picture.height);
  return encoder.codec == kCodecH264 && long_side <= kH264MaxLongSide && short_side <= kH264MaxShortSide;
}

std::vector<VideoFrame> encode_scaled(FrameEncoder& encoder, CapturedFrame picture, bool force_key, bool reduced,
                                      const BandDiff* known) {
  if (takes_h264_path(encoder, picture)) {
    return encode_h264_path(encoder, std::move(picture), force_key, reduced, known);
  }
  return encode_jpeg_path(encoder, std::move(picture), force_key, reduced, known);
}

ScaleLimit scale_limit(const FrameEncoder& encoder) {
  ScaleLimit limit;
  limit.preset = encoder.preset;
  if (encoder.custom) limit.custom_edge = encoder.custom->edge;
  return limit;
}

bool valid_picture(const CapturedFrame& picture) {
  return picture.width != 0 && picture.height != 0 &&
         picture.rgba.size() / 4 == static_cast<uint64_t>(picture.width) * picture.height;
}

}  // namespace

uint32_t h264_bitrate(uint32_t even_width, uint32_t even_height, uint8_t preset,
                      const std::optional<CustomVideo>& custom) {
  if (custom) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{custom->bitrate_kbps} * 1000, UINT32_MAX));
  }
  const double rate = static_cast<double>(even_width) * even_height / kReferenceArea * preset_base_bitrate(preset);
  const auto bitrate = static_cast<uint32_t>(std::clamp(rate, 0.0, 4'294'967'295.0));
  return std::max(bitrate, kMinPresetBitrate);
}

std::vector<VideoFrame> encode_video_frame(FrameEncoder& encoder, CapturedFrame picture, bool force_key) {
  if (!valid_picture(picture)) return {};
  const std::optional<Reduction> reduction = reduction_for(picture.width, picture.height, scale_limit(encoder));
  if (!reduction) return encode_scaled(encoder, std::move(picture), force_key, false, nullptr);
  CapturedFrame reduced;
  reduced.rgba = std::move(encoder.reduced_spare);
  reduce_into(picture, *reduction, reduced);
  encoder.spare_pixels = std::move(picture.rgba);
  return encode_scaled(encoder, std::move(reduced), force_key, true, nullptr);
}

bool encodes_in_place(const FrameEncoder& encoder) {
  return encoder.previous && valid_picture(*encoder.previous) &&
         !reduction_for(encoder.previous->width, encoder.previous->height, scale_limit(encoder));
}

bool compares_tiles(const FrameEncoder& encoder) {
  return !encoder.previous || !takes_h264_path(encoder, *encoder.previous);
}

std::vector<VideoFrame> encode_updated_previous(FrameEncoder& encoder, const BandDiff& changes, bool force_key) {
  if (!encodes_in_place(encoder)) return {};
  CapturedFrame picture = std::move(*encoder.previous);
  encoder.previous.reset();
  return encode_scaled(encoder, std::move(picture), force_key, false, &changes);
}

std::vector<VideoFrame> encode_jpeg_tiles(FrameEncoder& encoder, const CapturedFrame& picture, uint32_t x,
                                          uint32_t y, uint32_t width, uint32_t height, bool key) {
  std::vector<VideoFrame> frames;
  if (!encoder.custom || uint64_t{width} * height <= kTileArea) {
    frames.push_back(encode_jpeg(encoder, picture, x, y, width, height, key));
    return frames;
  }
  const bool whole = x == 0 && y == 0 && width == picture.width && height == picture.height;
  bool first = true;
  for (uint32_t top = 0; top < height; top += std::min(kTileHeight, height - top)) {
    const uint32_t tile_height = std::min(kTileHeight, height - top);
    for (uint32_t left = 0; left < width; left += std::min(kTileWidth, width - left)) {
      const uint32_t tile_width = std::min(kTileWidth, width - left);
      frames.push_back(encode_jpeg(encoder, picture, x + left, y + top, tile_width, tile_height, first && (key || whole)));
      first = false;
    }
  }
  return frames;
}

VideoFrame encode_jpeg(FrameEncoder& encoder, const CapturedFrame& picture, uint32_t x, uint32_t y, uint32_t width,
                       uint32_t height, bool key) {
  return next_frame(encoder, picture, x, y, width, height,
                    encode_jpeg_file(picture.rgba, picture.width, x, y, width, height, encoder.preset), key);
}

}  // namespace jx
