#pragma once
// The viewer's picture assembly: checks each VideoFrame, decodes it (JPEG tile or H.264 access
// unit) and lays it into the shared `RemoteFrame`, counting completed pictures. Owned and used
// by the receive thread alone; the `RemoteFrame` lock is taken only after decoding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/picture.h"
#include "media/colour.h"
#include "media/h264_decoder.h"
#include "proto/messages.h"
#include "model/remote_frame.h"

namespace jx {

inline constexpr std::string_view kH264DecoderStartFailed = "H.264 解码器启动失败（{}），按 JPEG 处理";

// Limits of a frame's picture size.
inline constexpr uint32_t kMaxVideoSide = 7680;
inline constexpr uint64_t kMaxVideoPixels = 33'177'600;

// The colour of picture areas no tile has covered yet (RGBA).
inline constexpr uint8_t kViewerBackground[4] = {16, 18, 22, 255};

// A picture held as planes turned into RGBA (lock held by the caller); nothing for one held so.
void make_rgba(RemoteFrame& remote);
// The picture's RGBA bytes, converted from its planes when it is held so.
Bytes picture_rgba(const RemoteFrame& remote);
// A copy of the shared record whose picture is in `pixels` as RGBA.
RemoteFrame rgba_snapshot(const SharedRemoteFrame& shared);

// True when the frame's size and its tile's place are acceptable: a non-empty frame of at most
// 7680 on the longer side and 33,177,600 pixels, a non-empty tile lying wholly inside it.
bool video_frame_valid(const VideoFrame& frame);

// What became of one frame.
enum class VideoOutcome {
  kDropped,    // invalid, undecodable or of the wrong size; nothing changed
  kStored,     // laid into the picture, which is still waiting for its last tile
  kCompleted,  // laid into the picture and the picture is complete
};

class ViewerVideo {
 public:
  // For codec 2 creates the H.264 decoder; when that fails writes the start-up log line
  // "H.264 解码器启动失败（…），按 JPEG 处理" and decodes everything as JPEG.
  explicit ViewerVideo(uint8_t codec);

  bool has_h264_decoder() const { return h264_ != nullptr; }

  // Bytes this assembly keeps between frames besides the shared picture (the spare pixels).
  size_t kept_bytes() const { return spare_pixels_.capacity(); }

  // Checks, decodes and stores one frame, recording the part of the picture it wrote; `now_ms`
  // stamps a completed picture, `received_us` (a stage mark) is when the frame was received.
  VideoOutcome handle(const VideoFrame& frame, SharedRemoteFrame& shared, int64_t now_ms, int64_t received_us = 0);

 private:
  // Lays a decoded picture of the frame's size into the shared picture, which keeps it as
  // planes: compared with the planes shown, only its changed parts are written.
  void store_whole_picture(const I420View& planes, const VideoFrame& frame, SharedRemoteFrame& shared, bool completes,
                           int64_t now_ms, int64_t received_us);
  // Counts the frame and, when it completes the picture, the picture (lock held).
  static void finish_picture(RemoteFrame& remote, const VideoFrame& frame, bool completes, int64_t now_ms,
                             int64_t received_us, int64_t decoded_us);

  std::unique_ptr<H264Decoder> h264_;
  // The memory of an H.264 tile's conversion, lent to the next one once the tile is copied
  // into the shared picture. Never shared.
  Bytes spare_pixels_;
  bool picture_pending_ = false;
};

}  // namespace jx
