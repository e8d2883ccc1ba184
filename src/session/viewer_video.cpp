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

// The planes of `view` packed into `out` (luma, then both chroma planes of half size rounded up).
I420View packed_planes(const I420View& view, Bytes& out) {
  const uint32_t chroma_width = (view.width + 1) / 2;
  const uint32_t chroma_height = (view.height + 1) / 2;
  const size_t luma = static_cast<size_t>(view.width) * view.height;
  const size_t chroma = static_cast<size_t>(chroma_width) * chroma_height;
  drop_if_larger(out, luma + 2 * chroma);
  out.resize(luma + 2 * chroma);
  I420View packed;
  packed.y = out.data();
  packed.u = out.data() + luma;
  packed.v = out.data() + luma + chroma;
  packed.y_stride = view.width;
  packed.uv_stride = chroma_width;
  packed.width = view.width;
  packed.height = view.height;
  return packed;
}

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
  // differs from the one it replaces only in some parts, found on its planes and converted
  // alone, so that the window uploads and redraws only them.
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
  // The shown picture now differs from the kept planes.
  previous_planes_valid_ = false;

  shared.with([&](RemoteFrame& remote) {
    if (remote.width != frame.frame_width || remote.height != frame.frame_height || remote.pixels.empty()) {
      remote.width = frame.frame_width;
      remote.height = frame.frame_height;
      drop_if_larger(remote.pixels, size_t{remote.width} * remote.height * 4);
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
  // Only this thread writes the shared pixels and size, so reading them without the lock is safe.
  const RemoteFrame& shown = shared.writer_view();
  const bool comparable = previous_planes_valid_ && shown.width == planes.width && shown.height == planes.height &&
                          shown.pixels.size() == size_t{planes.width} * planes.height * 4 &&
                          previous_.width == planes.width && previous_.height == planes.height;
  std::optional<std::vector<PictureRect>> changed;
  bool whole = !comparable;
  if (comparable) {
    changed = changed_areas_i420(previous_, planes);
    whole = changed && changed->size() == 1 && changed->front() == PictureRect{0, 0, planes.width, planes.height};
  }
  if (whole) {
    // Converted outside the lock into the spare buffer, which then takes the shown picture's place.
    drop_if_larger(spare_pixels_, size_t{planes.width} * planes.height * 4);
    i420_to_rgba_into(planes, spare_pixels_);
    previous_ = packed_planes(planes, previous_pixels_);
    copy_plane_area(planes, previous_pixels_, PictureRect{0, 0, planes.width, planes.height});
  } else if (changed) {
    for (const PictureRect& part : *changed) copy_plane_area(planes, previous_pixels_, part);
  }
  previous_planes_valid_ = true;
  const int64_t decoded_us = stage_mark_us();

  shared.with([&](RemoteFrame& remote) {
    if (whole) {
      // The picture shown until now becomes the spare for the next whole picture.
      std::swap(remote.pixels, spare_pixels_);
      remote.width = frame.frame_width;
      remote.height = frame.frame_height;
      remote.damage.add_whole();
    } else if (!changed) {
      remote.damage.add_nothing();
    } else {
      // Only the changed parts are converted, straight into the shown picture.
      for (const PictureRect& part : *changed) {
        i420_to_rgba_area(planes, part, remote.pixels.data());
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
