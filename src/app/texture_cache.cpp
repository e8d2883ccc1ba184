#include "app/texture_cache.h"

#include <algorithm>

namespace jx {

namespace {

uint8_t premultiply(uint8_t channel, uint8_t alpha) {
  return static_cast<uint8_t>((static_cast<uint32_t>(channel) * alpha + 127) / 255);
}

void convert_pixel(const uint8_t* source, uint8_t* destination) {
  const uint8_t alpha = source[3];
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

}  // namespace

CapturedFrame texture_picture(ByteView rgba, uint32_t width, uint32_t height, uint32_t max_side) {
  const uint64_t limit = max_side == 0 ? 1 : max_side;
  const uint64_t longer = std::max(width, height);
  uint64_t out_width = width;
  uint64_t out_height = height;
  if (limit < longer) {
    out_width = std::max<uint64_t>(1, (limit * width + longer / 2) / longer);
    out_height = std::max<uint64_t>(1, (limit * height + longer / 2) / longer);
  }
  CapturedFrame picture;
  picture.width = static_cast<uint32_t>(out_width);
  picture.height = static_cast<uint32_t>(out_height);
  picture.rgba.resize(out_width * out_height * 4);
  for (uint64_t y = 0; y < out_height; ++y) {
    const uint64_t source_y = out_height == height ? y : ((2 * y + 1) * height) / (2 * out_height);
    for (uint64_t x = 0; x < out_width; ++x) {
      const uint64_t source_x = out_width == width ? x : ((2 * x + 1) * width) / (2 * out_width);
      convert_pixel(&rgba[(source_y * width + source_x) * 4], &picture.rgba[(y * out_width + x) * 4]);
    }
  }
  return picture;
}

void TextureCache::show_remote_picture(uint64_t session_key, SharedRemoteFrame* frame) {
  if (session_key != session_key_ || frame == nullptr) {
    clear();
    session_key_ = frame == nullptr ? 0 : session_key;
  }
  if (frame == nullptr) return;
  const uint64_t serial = frame->with([](RemoteFrame& remote) { return remote.picture_serial; });
  if (serial_ == serial) return;

  struct Copy {
    Bytes pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t serial = 0;
  };
  std::optional<Copy> copy = frame->with([](RemoteFrame& remote) -> std::optional<Copy> {
    if (remote.pixels.empty()) return std::nullopt;
    return Copy{remote.pixels, remote.width, remote.height, remote.picture_serial};
  });
  if (!copy || copy->width == 0 || copy->pixels.size() / 4 / copy->width < copy->height) return;

  CapturedFrame picture = texture_picture(copy->pixels, copy->width, copy->height, gui_.max_texture_side());
  if (remote_.valid() && picture_width_ == copy->width && picture_height_ == copy->height) {
    gui_.replace_texture(remote_.id(), picture);
  } else {
    remote_ = Texture(gui_, gui_.load_texture(kRemoteScreenTexture, picture));
  }
  picture_width_ = copy->width;
  picture_height_ = copy->height;
  serial_ = copy->serial;
}

std::optional<TextureId> TextureCache::upload_cursor(const std::string& name, const Bytes& rgba, uint32_t w,
                                                     uint32_t h) {
  if (w == 0 || h == 0 || rgba.size() / 4 / w < h) return std::nullopt;
  CapturedFrame picture = texture_picture(rgba, w, h, gui_.max_texture_side());
  auto found = cursors_.find(name);
  if (found != cursors_.end()) {
    gui_.replace_texture(found->second.id(), picture);
    return found->second.id();
  }
  Texture texture(gui_, gui_.load_texture(name, picture));
  const TextureId id = texture.id();
  cursors_.emplace(name, std::move(texture));
  return id;
}

std::optional<TextureId> TextureCache::remote_texture() const {
  if (!remote_.valid()) return std::nullopt;
  return remote_.id();
}

void TextureCache::clear() {
  remote_.reset();
  serial_.reset();
  picture_width_ = 0;
  picture_height_ = 0;
  cursors_.clear();
}

}  // namespace jx
