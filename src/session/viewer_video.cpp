#include "session/viewer_video.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/stage_timing.h"
#include "base/text.h"
#include "media/diff.h"
#include "media/jpeg_decoder.h"

namespace jx {

bool video_frame_valid(const VideoFrame& frame) {
  const uint64_t fw = frame.frame_width;
  const uint64_t fh = frame.frame_height;
  if (fw == 0 || fh == 0) return false;
  if (std::max(fw, fh) > kMaxVideoSide || fw * fh > kMaxVideoPixels) return false;
  if (frame.width == 0 || frame.height == 0) return false;
  return uint64_t{frame.x} + frame.width <= fw && uint64_t{frame.y} + frame.height <= fh;
}

ViewerVideo::ViewerVideo(uint8_t codec) {
  if (codec != kCodecH264) return;
  auto created = H264Decoder::create();
  if (created) {
    h264_ = std::move(created.value());
  } else {
    log_line(format_text(kH264DecoderStartFailed, {created.error().text}));
  }
}

std::optional<CapturedFrame> ViewerVideo::decode(ByteView data) {
  const bool jpeg = data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8;
  if (jpeg || !h264_) {
    auto picture = decode_jpeg(data);
    if (!picture) return std::nullopt;
    return std::move(picture.value());
  }
  return h264_->decode(data, std::move(spare_pixels_));
}

namespace {

// A decoded picture fits its tile when it is the tile's size or one larger on a side (H.264
// pictures are rounded up to even sizes).
bool fits_tile(uint32_t decoded, uint32_t tile) { return decoded == tile || decoded == uint64_t{tile} + 1; }

void fill_background(Bytes& pixels, uint32_t width, uint32_t height) {
  pixels.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) std::copy_n(kViewerBackground, 4, pixels.data() + i);
}

}  // namespace

VideoOutcome ViewerVideo::handle(const VideoFrame& frame, SharedRemoteFrame& shared, int64_t now_ms,
                                 int64_t received_us) {
  if (!video_frame_valid(frame)) return VideoOutcome::kDropped;
  std::optional<CapturedFrame> decoded = decode(frame.data);
  if (!decoded) return VideoOutcome::kDropped;
  const int64_t decoded_us = stage_mark_us();
  if (!fits_tile(decoded->width, frame.width) || !fits_tile(decoded->height, frame.height)) {
    return VideoOutcome::kDropped;
  }

  const bool at_origin = frame.x == 0 && frame.y == 0;
  const bool covers_frame = at_origin && frame.width == frame.frame_width && frame.height == frame.frame_height;
  const bool ends_at_corner =
      frame.x + frame.width == frame.frame_width && frame.y + frame.height == frame.frame_height;
  bool completes = false;
  if (frame.key) {
    completes = !at_origin || covers_frame;
    if (!completes) picture_pending_ = true;
  } else {
    completes = !picture_pending_ || ends_at_corner;
  }

  const bool replaces_picture =
      at_origin && decoded->width == frame.frame_width && decoded->height == frame.frame_height;
  // A whole new picture (H.264) changes only some parts of the one it replaces: they are found
  // here, outside the lock, so that the window uploads and redraws only them. Only this thread
  // writes the shared pixels, so reading them without the lock is safe.
  std::optional<std::vector<PictureRect>> changed;
  bool compared = false;
  if (replaces_picture) {
    const RemoteFrame& shown = shared.writer_view();
    if (shown.width == decoded->width && shown.height == decoded->height &&
        shown.pixels.size() == decoded->rgba.size()) {
      changed = changed_areas(shown.pixels, decoded->rgba, decoded->width, decoded->height);
      compared = true;
    }
  }

  shared.with([&](RemoteFrame& remote) {
    if (replaces_picture) {
      // The picture shown until now becomes the spare for the next decode.
      std::swap(remote.pixels, decoded->rgba);
      spare_pixels_ = std::move(decoded->rgba);
      remote.width = frame.frame_width;
      remote.height = frame.frame_height;
      if (!compared) {
        remote.damage.add_whole();
      } else if (!changed) {
        remote.damage.add_nothing();
      } else {
        for (const PictureRect& part : *changed) remote.damage.add(part, remote.width, remote.height);
      }
    } else {
      if (remote.width != frame.frame_width || remote.height != frame.frame_height || remote.pixels.empty()) {
        remote.width = frame.frame_width;
        remote.height = frame.frame_height;
        fill_background(remote.pixels, remote.width, remote.height);
        remote.damage.add_whole();
      }
      CapturedFrame picture{std::move(remote.pixels), remote.width, remote.height};
      blit_tile(picture, *decoded, frame.x, frame.y);
      remote.pixels = std::move(picture.rgba);
      // The part blit_tile wrote: the decoded tile, cut at the picture's edge.
      remote.damage.add(PictureRect{frame.x, frame.y, std::min(decoded->width, remote.width - frame.x),
                                    std::min(decoded->height, remote.height - frame.y)},
                        remote.width, remote.height);
      spare_pixels_ = std::move(decoded->rgba);  // copied into the picture: free to reuse
    }
    if (frame.key) ++remote.key_frames;
    if (completes) {
      ++remote.picture_serial;
      ++remote.frames_received;
      remote.last_picture_at = now_ms;
      remote.times = PictureTimes{received_us, decoded_us, stage_mark_us()};
    }
  });
  if (completes) picture_pending_ = false;
  return completes ? VideoOutcome::kCompleted : VideoOutcome::kStored;
}

}  // namespace jx
