#pragma once
// The host's H.264 encoder: one OpenH264 encoder with its I420 buffer and the parameters it
// was created with. Used by one thread at a time (the capture loop's).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "media/diff.h"
#include "media/h264_slices.h"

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

  // Encodes a picture that equals the one given to the previous call outside the rows `changed`.
  // When few macroblocks changed, the picture is put together from the one before: its other
  // macroblocks are skipped and the changed ones are coded as intra slices by a small encoder of
  // their own, so that the library works on those macroblocks only. A picture that moved up or
  // down, as when a program scrolls, is put together the same way, its moved macroblocks
  // repeating the picture before from where they were. Otherwise, and before the
  // library made a picture, as encode(). The library's own next picture is then an IDR picture,
  // since its reference is no longer the picture the decoder holds.
  Result<Bytes> encode_change(ByteView rgba, uint32_t width, uint32_t height, RowSpan changed);

  ~H264Encoder();
  const H264EncoderConfig& config() const { return config_; }

  // The complexity mode the library encoder runs with (0 low, 1 medium, 2 high), as the library
  // reports it; -1 before the first encode initialises it or when the library cannot tell.
  int complexity_mode() const;

 private:
  H264Encoder(const H264EncoderConfig& config, std::unique_ptr<ISVCEncoder, OpenH264EncoderDeleter> encoder);
  struct AreaEncoder;
  struct MbArea {
    uint32_t column = 0, row = 0, columns = 0, rows = 0;
  };

  Status initialise(bool key);
  // Initialises the library or asks it for an IDR picture next.
  Status start(bool key);
  // Brings `i420_` up to date with the picture, whole or in the rows `changed`.
  void convert(ByteView rgba, uint32_t width, uint32_t height, std::optional<RowSpan> changed);
  // The library's encoding of `i420_`.
  Result<Bytes> encode_converted();
  // Takes the stream position from the library's output; none when it cannot be followed.
  void follow_library(ByteView encoded);
  // Converts the rows `changed` and gives the macroblocks whose planes changed.
  MbArea convert_and_compare(ByteView rgba, uint32_t width, uint32_t height, RowSpan changed);
  // An area's slices from the encoder of its size, in the order of its rows.
  struct AreaSlices {
    MbArea area;
    std::vector<NalUnit> slices;
    std::vector<SliceHeader> headers;
  };
  // `area` grown to a size encoders are kept for, inside the picture.
  MbArea rounded_area(MbArea area) const;
  // A changed area of a moved picture grown to one of fewer sizes (before rounded_area).
  MbArea moved_area_size(MbArea area) const;
  // Codes `area` of `i420_` as intra slices; false when they cannot move into this stream.
  // Only the rows whose bit is set in `used_rows` (bit 0 the area's first row) are taken: the
  // others are coded from flat samples, which costs the library a fraction of what they hold.
  bool intra_slices(const MbArea& area, AreaSlices& out, uint64_t used_rows = ~uint64_t{0});
  // Where the stream stands after one more picture.
  SliceStream next_picture() const;
  // The picture made of skipped macroblocks around `area` coded anew; none when it cannot be made.
  std::optional<Bytes> patched_picture(const MbArea& area);
  // `i420_` as `before_planes` (the picture before, whole) moved up or down, with its changed
  // macroblocks coded anew; none when it did not move or too much of it changed.
  std::optional<Bytes> moved_picture(ByteView before_planes);
  // The picture before the last convert_and_compare, from `i420_` and the rows it saved.
  Bytes picture_before() const;
  Result<AreaEncoder*> area_encoder(uint32_t columns, uint32_t rows);

  H264EncoderConfig config_;
  std::unique_ptr<ISVCEncoder, OpenH264EncoderDeleter> encoder_;
  Bytes i420_;
  // The size of the picture whose conversion `i420_` holds; 0 x 0 before the first.
  uint32_t converted_width_ = 0;
  uint32_t converted_height_ = 0;
  // Where the stream stands after the last picture sent; none when it cannot be continued here.
  std::optional<SliceStream> stream_;
  std::optional<SequenceParams> library_sps_;
  std::optional<PictureParams> library_pps_;
  // The last picture sent was put together here: the library's reference differs from it.
  bool library_behind_ = false;
  std::vector<std::unique_ptr<AreaEncoder>> area_encoders_;  // most recently used first
  // Planes' rows as they were before a conversion of changed rows: the luma rows from
  // `saved_top_` on, then the chroma rows they hold (all of them before a large change).
  Bytes saved_rows_;
  uint32_t saved_top_ = 0;
  uint32_t saved_luma_rows_ = 0;
};

// The free-function forms the frame encoder calls.
Result<std::unique_ptr<H264Encoder>> create_h264_encoder(uint32_t width, uint32_t height, uint8_t preset, uint32_t fps,
                                                         uint32_t bitrate, bool custom);
Result<Bytes> encode_h264(H264Encoder& encoder, ByteView rgba, uint32_t width, uint32_t height, bool key,
                          std::optional<RowSpan> changed = std::nullopt);

}  // namespace jx
