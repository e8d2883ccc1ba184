/*
 * Keeps the renderer's textures in step with a session's shared frame and its cursor pictures.
 * show_remote_picture and catch_up both lead to upload, which takes the frame's lock and lets
 * upload_locked choose between a new texture, a partial write, a whole write and a copy that is
 * shrunk after the lock is released. That choice rests on the picture's serial, its source size
 * and the frame's damage, which are brought up to date in one place. Cursor pictures go through
 * texture_picture into a map by name.
 */
#include "app/texture_cache.h"

#include <algorithm>

#include "base/stage_timing.h"

namespace jx {

namespace {

uint8_t premultiply(uint8_t channel, uint8_t alpha) {
  // Adding 127 rounds to the nearest value: channel 3 at alpha 128 gives (384 + 127) / 255 = 2,
  // where plain division would give 1.
  return static_cast<uint8_t>((static_cast<uint32_t>(channel) * alpha + 127) / 255);
}

void convert_pixel(const uint8_t* source, uint8_t* destination) {
  const uint8_t alpha = source[3];
  // The two outer cases are shortcuts; the rounding formula would give the same bytes for alpha
  // 255 and alpha 0.
  if (alpha == 255) {
    std::copy(source, source + 4, destination);
  } else if (alpha == 0) {
    std::fill(destination, destination + 4, uint8_t{0});
  } else {
    destination[0] = premultiply(source[0], alpha);
    destination[1] = premultiply(source[1], alpha);
    destination[2] = premultiply(source[2], alpha);
    destination[3] = alpha;
  }
}

// The frame's picture as the renderer reads it; none while it has no whole picture.
std::optional<PictureView> picture_of(const RemoteFrame& remote) {
  const uint32_t width = remote.width;
  const uint32_t height = remote.height;
  if (width == 0 || height == 0) return std::nullopt;
  if (remote.planar()) {
    if (remote.planes.size() != packed_i420_size(width, height)) return std::nullopt;
    return PictureView{nullptr, width, height, remote.planes.data()};
  }
  // Dividing the buffer size avoids a product that could overflow, and the zero test above keeps
  // the divisor valid. For 4 × 2 pixels, 28 bytes give 28 / 4 / 4 = 1 row, fewer than 2, so there
  // is no picture. Surplus bytes are accepted here, while planar data must match its size exactly.
  if (remote.pixels.empty() || remote.pixels.size() / 4 / width < height) return std::nullopt;
  return PictureView{remote.pixels.data(), width, height};
}

// Reads the frame's latest picture under its lock.
PictureReader picture_reader(std::shared_ptr<SharedRemoteFrame> frame) {
  // The closure owns a share of the frame, so the frame outlives the cache's own reference if need
  // be. The view points into the frame's buffers and is valid only during `read`, while the lock
  // is held.
  return [frame = std::move(frame)](const std::function<void(PictureView)>& read) {
    return frame->with([&](const RemoteFrame& remote) {
      const std::optional<PictureView> view = picture_of(remote);
      if (view) read(*view);
      return view.has_value();
    });
  };
}

}  // namespace

CapturedFrame texture_picture(ByteView rgba, uint32_t width, uint32_t height, uint32_t max_side) {
  const uint64_t limit = max_side == 0 ? 1 : max_side;
  const uint64_t longer = std::max(width, height);
  uint64_t out_width = width;
  uint64_t out_height = height;
  if (limit < longer) {
    // Both sides scale by limit / longer, rounded to nearest and at least 1. With a limit of 2000,
    // 4000 × 1001 becomes 2000 × 501, the height being (2002000 + 2000) / 4000.
    out_width = std::max<uint64_t>(1, (limit * width + longer / 2) / longer);
    out_height = std::max<uint64_t>(1, (limit * height + longer / 2) / longer);
  }
  CapturedFrame picture;
  picture.width = static_cast<uint32_t>(out_width);
  picture.height = static_cast<uint32_t>(out_height);
  picture.rgba.resize(out_width * out_height * 4);
  for (uint64_t y = 0; y < out_height; ++y) {
    // Maps the centre of an output row to a source row: shrinking 4 rows to 2 reads rows 1 and 3.
    // The result stays below `height`, so no clamp is needed.
    const uint64_t source_y = out_height == height ? y : ((2 * y + 1) * height) / (2 * out_height);
    for (uint64_t x = 0; x < out_width; ++x) {
      const uint64_t source_x = out_width == width ? x : ((2 * x + 1) * width) / (2 * out_width);
      convert_pixel(&rgba[(source_y * width + source_x) * 4], &picture.rgba[(y * out_width + x) * 4]);
    }
  }
  return picture;
}

void TextureCache::show_remote_picture(uint64_t session_key, std::shared_ptr<SharedRemoteFrame> frame) {
  JX_CHECK_THREAD(ui_thread_);
  if (session_key != session_key_ || frame == nullptr) {
    // Clearing comes before the new key and frame are stored, because clear() also drops the
    // frame; it takes the old session's cursors along.
    clear();
    session_key_ = frame == nullptr ? 0 : session_key;
  }
  frame_ = frame;
  if (frame == nullptr) return;
  // A texture left behind while the window showed the picture another way takes the same
  // picture again.
  const bool again = remote_.valid() && gui_.wants_picture_again(remote_.id());
  upload(*frame, again, false);
}

void TextureCache::catch_up() {
  JX_CHECK_THREAD(ui_thread_);
  if (frame_ == nullptr || !remote_.valid() || !gui_.wants_picture_again(remote_.id())) return;
  upload(*frame_, true, true);
}

void TextureCache::upload(SharedRemoteFrame& frame, bool again, bool keep_size) {
  // A cheap early exit. The lock is released again after this look, so upload_locked repeats the
  // comparison under the lock it writes with.
  if (!again && serial_ == frame.with([](RemoteFrame& remote) { return remote.picture_serial; })) return;

  const uint32_t max_side = std::max<uint32_t>(gui_.max_texture_side(), 1);
  const int64_t taken_us = stage_mark_us();
  // A picture beyond the texture limit, copied out to be shrunk, and whether the texture keeps
  // its size.
  std::optional<CapturedFrame> too_large;
  bool same_size = false;
  if (!frame.with([&](RemoteFrame& remote) {
        return upload_locked(remote, max_side, again, keep_size, too_large, same_size);
      })) {
    return;
  }
  if (too_large) {
    CapturedFrame picture = texture_picture(too_large->rgba, too_large->width, too_large->height, max_side);
    // The shrunk size follows from the source size, so an unchanged source size allows the texture
    // to keep its id.
    if (same_size) {
      gui_.replace_texture(remote_.id(), picture);
    } else {
      remote_ = Texture(gui_, gui_.load_texture(kRemoteScreenTexture, picture));
    }
    last_upload_.pixels = uint64_t{picture.width} * picture.height;
  }
  // Set last because upload_locked replaces the whole record, with both marks at 0.
  last_upload_.taken_us = taken_us;
  last_upload_.uploaded_us = stage_mark_us();
}

bool TextureCache::upload_locked(RemoteFrame& remote, uint32_t max_side, bool again, bool keep_size,
                                 std::optional<CapturedFrame>& too_large, bool& same_size) {
  if (!again && serial_ == remote.picture_serial) return false;
  const std::optional<PictureView> picture = picture_of(remote);
  if (!picture) return false;
  const PictureView view = *picture;
  const uint32_t width = view.width;
  const uint32_t height = view.height;

  // Compares source sizes, not the texture's own size, which is smaller for a shrunk picture.
  same_size = remote_.valid() && picture_width_ == width && picture_height_ == height;
  // Leaves before the damage is cleared or the serial stored, so a later show_remote_picture still
  // finds this picture to upload.
  if (keep_size && !same_size) return false;
  uint64_t written = 0;
  if (std::max(width, height) > max_side) {
    too_large = rgba_copy(view);  // shrunk once the lock is released
  } else if (!same_size) {
    // The new texture is loaded before the assignment releases the old one.
    remote_ = Texture(gui_, gui_.load_texture_from(kRemoteScreenTexture, view));
    if (frame_ != nullptr) gui_.set_picture_reader(remote_.id(), picture_reader(frame_));
    // Must come before the damage tests: the earlier upload of this serial took its damage, so an
    // empty damage here would wrongly mean nothing to write. The empty list of parts stands for
    // the whole picture.
    written = uint64_t{width} * height;
  } else if (again && serial_ == remote.picture_serial) {
    gui_.update_texture(remote_.id(), view, {});
    written = uint64_t{width} * height;
  } else if (remote.damage.empty()) {
    // The pictures since the last upload changed no pixel: the texture already shows them.
  } else if (remote.damage.whole()) {
    gui_.update_texture(remote_.id(), view, {});
    written = uint64_t{width} * height;
  } else {
    const std::vector<PictureRect>& parts = remote.damage.rects();
    gui_.update_texture(remote_.id(), view, parts);
    for (const PictureRect& part : parts) written += uint64_t{part.width} * part.height;
  }
  remote.damage.clear();
  picture_width_ = width;
  picture_height_ = height;
  serial_ = remote.picture_serial;
  last_upload_ = Upload{remote.picture_serial, remote.times, 0, 0, written};
  return true;
}

std::optional<TextureId> TextureCache::upload_cursor(const std::string& name, const Bytes& rgba, uint32_t w,
                                                     uint32_t h) {
  JX_CHECK_THREAD(ui_thread_);
  if (w == 0 || h == 0 || rgba.size() / 4 / w < h) return std::nullopt;
  CapturedFrame picture = texture_picture(rgba, w, h, gui_.max_texture_side());
  auto found = cursors_.find(name);
  if (found != cursors_.end()) {
    // Replacing the content keeps the id, so callers holding it go on showing this cursor.
    gui_.replace_texture(found->second.id(), picture);
    return found->second.id();
  }
  Texture texture(gui_, gui_.load_texture(name, picture));
  const TextureId id = texture.id();
  // The map now owns the texture; the moved-from local has no context left and releases nothing.
  cursors_.emplace(name, std::move(texture));
  return id;
}

std::optional<TextureId> TextureCache::remote_texture() const {
  JX_CHECK_THREAD(ui_thread_);
  if (!remote_.valid()) return std::nullopt;
  return remote_.id();
}

void TextureCache::clear() {
  JX_CHECK_THREAD(ui_thread_);
  remote_.reset();
  frame_ = nullptr;
  // Without a serial the next picture is uploaded even if its number equals the last one shown.
  serial_.reset();
  picture_width_ = 0;
  picture_height_ = 0;
  cursors_.clear();
}

}  // namespace jx
