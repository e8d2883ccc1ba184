#pragma once
// The host's per-session video encoder state and the step that turns one captured picture into
// the VideoFrame messages to send: scaling to the viewer's size, H.264 or JPEG, skipping
// unchanged pictures and, in JPEG mode, sending only the changed rectangles.
//
// A FrameEncoder belongs to the capture loop's thread, which is also the only writer of its
// settings (`custom`, `fps`, `preset`, `codec`) and clears `previous` whenever the next frame
// must be complete.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/picture.h"
#include "media/diff.h"
#include "media/h264_encoder.h"
#include "proto/messages.h"

namespace jx {

// Start-up log lines; the error text goes between a head and its tail, or after a prefix.
inline constexpr std::string_view kLogH264FallbackHead = "H.264 编码器启动失败（";
inline constexpr std::string_view kLogH264FallbackTail = "），本帧退回 JPEG";
inline constexpr std::string_view kLogH264StartFailed = "H.264 编码器启动失败：";
inline constexpr std::string_view kLogH264EncodeFailed = "H.264 编码失败：";

// Custom mode: the viewer's own longest edge and bit rate.
struct CustomVideo {
  uint16_t edge = 0;          // pixels
  uint32_t bitrate_kbps = 0;  // kbit/s
  bool operator==(const CustomVideo&) const = default;
};

// Creates an H.264 encoder for the given configuration. Replaceable so that tests can make
// creation fail.
using H264EncoderFactory = Result<std::unique_ptr<H264Encoder>> (*)(const H264EncoderConfig&);

struct FrameEncoder {
  explicit FrameEncoder(uint8_t agreed_codec) : codec(agreed_codec) {}

  std::optional<CapturedFrame> previous;  // last picture encoded and sent, after scaling
  // Pixels of a captured picture that are no longer read here (the picture was unchanged, was
  // reduced, or replaced `previous`), so the caller may hand them to the capturer for the next
  // picture. Empty otherwise.
  Bytes spare_pixels;
  // Pixels of a reduced picture no longer read here, lent to the next reduction.
  Bytes reduced_spare;
  std::unique_ptr<H264Encoder> h264;      // carries the configuration it was created with
  // The picture last given to `h264` is `previous`, so the rows changed since are all it needs
  // to convert again.
  bool h264_has_previous = false;
  std::optional<CustomVideo> custom;      // none: preset mode
  uint32_t seq = 0;                       // last VideoFrame number; wraps
  uint32_t fps = 30;
  uint8_t preset = 1;  // 0 fast, 1 standard, 2 fine
  uint8_t codec = kCodecH264;
  H264EncoderFactory make_h264 = &H264Encoder::create;
};

// Turns one picture into the frames to send, possibly none (unchanged, invalid, or an encoder
// failure, which is logged). `force_key` asks for a complete picture.
std::vector<VideoFrame> encode_video_frame(FrameEncoder& encoder, CapturedFrame picture, bool force_key);

// Whether the next picture may be `previous` brought up to date in place and encoded with
// encode_updated_previous: there is a `previous` and pictures of its size are not reduced.
bool encodes_in_place(const FrameEncoder& encoder);
// Whether encoding `previous` again would look at its changed tiles (the JPEG path) rather than
// only at its changed rows.
bool compares_tiles(const FrameEncoder& encoder);

// Encodes `previous` after it was brought up to date in place (it must encode in place), as
// encode_video_frame would encode the same picture captured anew: `changes` was shown every band
// of rows that was rewritten, before and after. When nothing is sent because the picture is
// still the same, it stays `previous`.
std::vector<VideoFrame> encode_updated_previous(FrameEncoder& encoder, const BandDiff& changes, bool force_key);

// Encodes one rectangle of the (scaled) picture as one JPEG frame, or, in custom mode and above
// 2048 x 1080 pixels, as tiles of at most 2048 x 1080 of which only the first may carry `key`.
std::vector<VideoFrame> encode_jpeg_tiles(FrameEncoder& encoder, const CapturedFrame& picture, uint32_t x,
                                          uint32_t y, uint32_t width, uint32_t height, bool key);

// One JPEG frame of the rectangle; takes the next sequence number.
VideoFrame encode_jpeg(FrameEncoder& encoder, const CapturedFrame& picture, uint32_t x, uint32_t y, uint32_t width,
                       uint32_t height, bool key);

// The H.264 bit rate in bit/s for an even-sized picture: custom kbit/s x 1000, else the preset's
// base scaled by the picture's area relative to 1920 x 1080, at least 400,000.
uint32_t h264_bitrate(uint32_t even_width, uint32_t even_height, uint8_t preset,
                      const std::optional<CustomVideo>& custom);

}  // namespace jx
