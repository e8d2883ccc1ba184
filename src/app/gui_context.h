#pragma once
// What the application needs of the GUI toolkit's renderer: repaint requests and textures.
// Texture calls happen only on the UI thread, inside frames.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/picture.h"
#include "base/rect.h"
#include "media/colour.h"

namespace jx {

using TextureId = uint64_t;

// Pixels the caller keeps and the toolkit only reads during the call: premultiplied RGBA,
// `width` pixels a row, `height` rows, no padding; or, when `planes` is set instead, an opaque
// picture as packed I420 planes (packed_i420), converted to RGBA as it is read.
struct PictureView {
  const uint8_t* rgba = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* planes = nullptr;

  // Rows [first, first + count) as RGBA into `out` (count × width × 4 bytes).
  void read_rows(uint32_t first, uint32_t count, uint8_t* out) const {
    if (planes != nullptr) {
      i420_to_rgba_rows(packed_i420(planes, width, height), first, count, out);
    } else {
      std::copy_n(rgba + size_t{first} * width * 4, size_t{count} * width * 4, out);
    }
  }
};

// The picture seen through `view`, as RGBA of its own.
inline CapturedFrame rgba_copy(const PictureView& view) {
  CapturedFrame copy{Bytes(size_t{view.width} * view.height * 4), view.width, view.height};
  view.read_rows(0, view.height, copy.rgba.data());
  return copy;
}

// Reads the picture a texture was made from again, while the window draws: runs the function
// it is given on a view of the latest picture, with the lock of the picture's owner held; false
// when there is no picture to read.
using PictureReader = std::function<bool(const std::function<void(PictureView)>&)>;

class GuiContext {
 public:
  virtual ~GuiContext() = default;
  // The shared repaint handle (never null).
  virtual std::shared_ptr<RepaintHandle> repaint() = 0;
  // The renderer's largest texture side in pixels; 0 when unknown.
  virtual uint32_t max_texture_side() = 0;
  // `picture` holds premultiplied RGBA. Linear filtering, clamp to edge, no mipmaps.
  virtual TextureId load_texture(std::string_view name, const CapturedFrame& picture) = 0;
  // The same with nearest-neighbour sampling, so that scaled pixels stay sharp.
  virtual TextureId load_texture_nearest(std::string_view name, const CapturedFrame& picture) {
    return load_texture(name, picture);
  }
  virtual void replace_texture(TextureId texture, const CapturedFrame& picture) = 0;
  // Frees the texture; the id is not used again by the caller.
  virtual void release_texture(TextureId texture) = 0;

  // A texture made from pixels the caller keeps, without a copy of its own; options as
  // `load_texture`.
  virtual TextureId load_texture_from(std::string_view name, PictureView picture) {
    return load_texture(name, copy_picture(picture));
  }
  // Writes the `parts` of `picture` into `texture`, which has the picture's size; the rest of
  // the texture keeps its pixels. No parts: the whole picture.
  virtual void update_texture(TextureId texture, PictureView picture, std::span<const PictureRect> parts) {
    (void)parts;
    replace_texture(texture, copy_picture(picture));
  }
  // Whether `texture` wants its whole picture written again although the picture did not
  // change: it was left behind while the window showed the picture another way, and is about to
  // be drawn itself.
  virtual bool wants_picture_again(TextureId texture) {
    (void)texture;
    return false;
  }
  // Where the renderer may read `texture`'s picture while it draws, instead of keeping pixels
  // of its own for it. The texture is still written by update_texture.
  virtual void set_picture_reader(TextureId texture, PictureReader reader) {
    (void)texture;
    (void)reader;
  }

 protected:
  static CapturedFrame copy_picture(PictureView picture) { return rgba_copy(picture); }
};

// A GUI without a window: repaint requests go nowhere, textures are only counted.
class NullGuiContext : public GuiContext {
 public:
  std::shared_ptr<RepaintHandle> repaint() override { return repaint_; }
  uint32_t max_texture_side() override { return 16384; }
  TextureId load_texture(std::string_view, const CapturedFrame&) override {
    ++live_;
    return ++next_id_;
  }
  void replace_texture(TextureId, const CapturedFrame&) override {}
  void release_texture(TextureId) override { --live_; }
  // Textures loaded and not yet released.
  int64_t live_textures() const { return live_; }

 private:
  std::shared_ptr<RepaintHandle> repaint_ = std::make_shared<NullRepaintHandle>();
  TextureId next_id_ = 0;
  int64_t live_ = 0;
};

}  // namespace jx
