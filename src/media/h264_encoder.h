#pragma once
// The host's H.264 encoder: one OpenH264 encoder with its I420 buffer and the parameters it
// was created with. Used by one thread at a time (the capture loop's).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "media/diff.h"

class ISVCEncoder;

namespace jx {

// Prefixes of the error texts; the library's error follows.
inline constexpr std::string_view kH264CreateFailed = "创建编码器失败：";
inline constexpr std::string_view kH264EncodeFailed = "编码失败：";
inline constexpr std::string_view kH264TooLarge = "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

struct H264EncoderConfig {
  uint32_t width = 0;   // even, pixels
  uint32_t height = 0;  // even, pixels
  uint32_t fps = 30;
  uint32_t bitrate = 0;  // bit/s
  uint8_t preset = 1;    // 0 fast, 1 standard, 2 fine
  bool custom = false;   // custom mode: frame skipping allowed
  bool operator==(const H264EncoderConfig&) const = default;
};

// Destroys an OpenH264 encoder, uninitialising it first when it was initialised.
struct OpenH264EncoderDeleter {
  bool initialised = false;
  void operator()(ISVCEncoder* encoder) const;
};

class H264Encoder {
 public:
  // Creates the library encoder without initialising it; the first encode initialises it.
  static Result<std::unique_ptr<H264Encoder>> create(const H264EncoderConfig& config);

  // Encodes one RGBA picture of width x height, each equal to the encoder's side or one less
  // (the missing column and row repeat the last ones). `key` forces an IDR picture. Returns the
  // concatenated NAL units with their start codes; empty when the library skipped the picture.
  // `changed`, when known, names the rows outside which this picture equals the one given to
  // the previous call: only those rows are converted again (the library gets the same picture
  // either way).
  Result<Bytes> encode(ByteView rgba, uint32_t width, uint32_t height, bool key,
                       std::optional<RowSpan> changed = std::nullopt);

  const H264EncoderConfig& config() const { return config_; }

  // The complexity mode the library encoder runs with (0 low, 1 medium, 2 high), as the library
  // reports it; -1 before the first encode initialises it or when the library cannot tell.
  int complexity_mode() const;

 private:
  H264Encoder(const H264EncoderConfig& config, std::unique_ptr<ISVCEncoder, OpenH264EncoderDeleter> encoder);
  Status initialise(bool key);

  H264EncoderConfig config_;
  std::unique_ptr<ISVCEncoder, OpenH264EncoderDeleter> encoder_;
  Bytes i420_;
  // The size of the picture whose conversion `i420_` holds; 0 x 0 before the first.
  uint32_t converted_width_ = 0;
  uint32_t converted_height_ = 0;
};

// The free-function forms the frame encoder calls.
Result<std::unique_ptr<H264Encoder>> create_h264_encoder(uint32_t width, uint32_t height, uint8_t preset, uint32_t fps,
                                                         uint32_t bitrate, bool custom);
Result<Bytes> encode_h264(H264Encoder& encoder, ByteView rgba, uint32_t width, uint32_t height, bool key,
                          std::optional<RowSpan> changed = std::nullopt);

}  // namespace jx
