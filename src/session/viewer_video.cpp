#include "session/viewer_video.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/stage_timing.h"
#include "base/text.h"
#include "media/colour.h"
#include "media/diff.h"
#include "media/jpeg_decoder.h"

namespace jx {

void make_rgba(RemoteFrame& remote) {
  if (!remote.planar()) return;
  // Planes not of the picture's size were never stored: such a picture is lost rather than read
  // out of bounds.
  remote.pixels = picture_rgba(remote);
  Bytes().swap(remote.planes);
}

Bytes picture_rgba(const RemoteFrame& remote) {
  if (!remote.planar()) return remote.pixels;
  const std::optional<I420View> planes = packed_i420_of(remote.planes, remote.width, remote.height);
  return planes ? i420_to_rgba(*planes) : Bytes{};
}

RemoteFrame rgba_snapshot(const SharedRemoteFrame& shared) {
  RemoteFrame copy = shared.snapshot();
  make_rgba(copy);
  return copy;
}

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

namespace {

// A decoded picture fits its tile when it is the tile's size or one larger on a side (H.264
// pictures are rounded up to even sizes).
bool fits_tile(uint32_t decoded, uint32_t tile) { return decoded == tile || decoded == uint64_t{tile} + 1; }

void fill_background(Bytes& pixels, uint32_t width, uint32_t height) {
  pixels.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) std::copy_n(kViewerBackground, 4, pixels.data() + i);
}

bool is_jpeg(ByteView data) { return data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8; }

// Copies the part `area` of `from`'s planes into `packed`, which holds planes of the same size
// as packed_planes lays them out.
void copy_plane_area(const I420View& from, Bytes& packed, const PictureRect& area) {
  const uint32_t chroma_width = (from.width + 1) / 2;
  const size_t luma = static_cast<size_t>(from.width) * from.height;
  const size_t chroma = static_cast<size_t>(chroma_width) * ((from.height + 1) / 2);
  auto copy = [](const uint8_t* source, uint32_t source_stride, uint8_t* target, uint32_t target_stride, uint32_t x,
                 uint32_t y, uint32_t width, uint32_t height) {
    for (uint32_t row = y; row < y + height; ++row) {
      std::memcpy(target + static_cast<size_t>(row) * target_stride + x,
                  source + static_cast<size_t>(row) * source_stride + x, width);
    }
  };
  copy(from.y, from.y_stride, packed.data(), from.width, area.x, area.y, area.width, area.height);
  const uint32_t cx = area.x / 2;
  const uint32_t cy = area.y / 2;
  const auto cw = static_cast<uint32_t>((area.right() + 1) / 2 - cx);
  const auto ch = static_cast<uint32_t>((area.bottom() + 1) / 2 - cy);
  copy(from.u, from.uv_stride, packed.data() + luma, chroma_width, cx, cy, cw, ch);
  copy(from.v, from.uv_stride, packed.data() + luma + chroma, chroma_width, cx, cy, cw, ch);
}

}  // namespace

VideoOutcome ViewerVideo::handle(const VideoFrame& frame, SharedRemoteFrame& shared, int64_t now_ms,
                                 int64_t received_us) {
  if (!video_frame_valid(frame)) return VideoOutcome::kDropped;
  const bool at_origin = frame.x == 0 && frame.y == 0;
  const bool covers_frame = at_origin && frame.width == frame.frame_width && frame.height == frame.frame_height;
  const bool ends_at_corner =
      frame.x + frame.width == frame.frame_width && frame.y + frame.height == frame.frame_height;
  auto completes_picture = [&] {
    if (frame.key) return !at_origin || covers_frame;
    return !picture_pending_ || ends_at_corner;
  };

  // An H.264 picture at the origin reaching the frame's size replaces the whole picture; it
  // differs from the one it replaces only in some parts, found on its planes and written alone,
  // so that the window uploads and redraws only them.
  std::optional<CapturedFrame> decoded;
  // Whether `decoded` holds the spare pixels, which go back to being spare once copied.
  bool lent_spare = false;
  if (!is_jpeg(frame.data) && h264_) {
    std::optional<I420View> planes = h264_->decode_planes(frame.data);
    if (!planes) return VideoOutcome::kDropped;
    if (!fits_tile(planes->width, frame.width) || !fits_tile(planes->height, frame.height)) {
      return VideoOutcome::kDropped;
    }
    if (at_origin && planes->width >= frame.frame_width && planes->height >= frame.frame_height) {
      planes->width = frame.frame_width;
      planes->height = frame.frame_height;
      const bool completes = completes_picture();
      if (frame.key && !completes) picture_pending_ = true;
      store_whole_picture(*planes, frame, shared, completes, now_ms, received_us);
      if (completes) picture_pending_ = false;
      return completes ? VideoOutcome::kCompleted : VideoOutcome::kStored;
    }
    decoded = CapturedFrame{};
    decoded->rgba = std::move(spare_pixels_);
    lent_spare = true;
    i420_to_rgba_into(*planes, decoded->rgba);
    decoded->width = planes->width;
    decoded->height = planes->height;
  } else {
    auto picture = decode_jpeg(frame.data);
    if (!picture) return VideoOutcome::kDropped;
    decoded = std::move(picture.value());
    if (!fits_tile(decoded->width, frame.width) || !fits_tile(decoded->height, frame.height)) {
      return VideoOutcome::kDropped;
    }
  }
  const int64_t decoded_us = stage_mark_us();
  const bool completes = completes_picture();
  if (frame.key && !completes) picture_pending_ = true;

  shared.with([&](RemoteFrame& remote) {
    if (remote.width != frame.frame_width || remote.height != frame.frame_height ||
        (remote.pixels.empty() && !remote.planar())) {
      remote.width = frame.frame_width;
      remote.height = frame.frame_height;
      Bytes().swap(remote.planes);
      drop_if_larger(remote.pixels, size_t{remote.width} * remote.height * 4);
      fill_background(remote.pixels, remote.width, remote.height);
      remote.damage.add_whole();
    } else if (remote.planar()) {
      // A tile is drawn over a picture held as planes: it becomes RGBA until the next whole one.
      make_rgba(remote);
    }
    CapturedFrame picture{std::move(remote.pixels), remote.width, remote.height};
    blit_tile(picture, *decoded, frame.x, frame.y);
    remote.pixels = std::move(picture.rgba);
    // The part blit_tile wrote: the decoded tile, cut at the picture's edge.
    remote.damage.add(PictureRect{frame.x, frame.y, std::min(decoded->width, remote.width - frame.x),
                                  std::min(decoded->height, remote.height - frame.y)},
                      remote.width, remote.height);
    // Copied into the picture. A JPEG tile's own pixels are let go (outside the lock, with
    // `decoded`): nothing decodes into them again, so kept they would only hold memory.
    if (lent_spare) spare_pixels_ = std::move(decoded->rgba);
    finish_picture(remote, frame, completes, now_ms, received_us, decoded_us);
  });
  if (completes) picture_pending_ = false;
  return completes ? VideoOutcome::kCompleted : VideoOutcome::kStored;
}

void ViewerVideo::store_whole_picture(const I420View& planes, const VideoFrame& frame, SharedRemoteFrame& shared,
                                      bool completes, int64_t now_ms, int64_t received_us) {
  const PictureRect everything{0, 0, planes.width, planes.height};
  const size_t packed = packed_i420_size(planes.width, planes.height);
  // Only this thread writes the shared picture and its size, so reading them without the lock is
  // safe.
  const RemoteFrame& shown = shared.writer_view();
  const bool comparable = shown.planar() && shown.width == planes.width && shown.height == planes.height &&
                          shown.planes.size() == packed;
  std::optional<std::vector<PictureRect>> changed;
  bool whole = !comparable;
  if (comparable) {
    changed = changed_areas_i420(packed_i420(shown.planes.data(), planes.width, planes.height), planes);
    whole = changed && changed->size() == 1 && changed->front() == everything;
  }
  const int64_t decoded_us = stage_mark_us();

  // The shown planes are written only here, with the lock held: the window reads them under it.
  shared.with([&](RemoteFrame& remote) {
    if (whole) {
      if (remote.planes.size() != packed) {
        drop_if_larger(remote.planes, packed);
        remote.planes.resize(packed);
      }
      copy_plane_area(planes, remote.planes, everything);
      // An RGBA picture shown until now is no longer needed.
      Bytes().swap(remote.pixels);
      remote.width = frame.frame_width;
      remote.height = frame.frame_height;
      remote.damage.add_whole();
    } else if (!changed) {
      remote.damage.add_nothing();
    } else {
      for (const PictureRect& part : *changed) {
        copy_plane_area(planes, remote.planes, part);
        remote.damage.add(part, remote.width, remote.height);
      }
    }
    finish_picture(remote, frame, completes, now_ms, received_us, decoded_us);
  });
}

void ViewerVideo::finish_picture(RemoteFrame& remote, const VideoFrame& frame, bool completes, int64_t now_ms,
                                 int64_t received_us, int64_t decoded_us) {
  if (frame.key) ++remote.key_frames;
  if (!completes) return;
  ++remote.picture_serial;
  ++remote.frames_received;
  remote.last_picture_at = now_ms;
  remote.times = PictureTimes{received_us, decoded_us, stage_mark_us()};
}

}  // namespace jx
