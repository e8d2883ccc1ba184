#pragma once
// The textures the window shows: the remote picture of the running viewer session and the
// cursor pictures of its overlay. Each texture is owned by one `Texture` value and freed with
// it; the cache drops every texture of a session when the session changes, so nothing outlives
// the session it showed. UI thread only, inside frames.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/gui_context.h"
#include "base/bytes.h"
#include "model/remote_frame.h"

namespace jx {

inline constexpr std::string_view kRemoteScreenTexture = "remote-screen";

// The picture as the toolkit takes it: shrunk (nearest sample at pixel centres) so that its
// longer side is at most `max_side` (0 counts as 1), and converted from straight to
// premultiplied alpha (alpha 0 gives transparent black, alpha 255 keeps the colour exactly).
CapturedFrame texture_picture(ByteView rgba, uint32_t width, uint32_t height, uint32_t max_side);

// One texture of `gui`, freed when the value goes.
class Texture {
 public:
  Texture() = default;
  Texture(GuiContext& gui, TextureId id) : gui_(&gui), id_(id) {}
  Texture(Texture&& other) noexcept : gui_(other.gui_), id_(other.id_) { other.gui_ = nullptr; }
  Texture& operator=(Texture&& other) noexcept {
    if (this != &other) {
      reset();
      gui_ = other.gui_;
      id_ = other.id_;
      other.gui_ = nullptr;
    }
    return *this;
  }
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture() { reset(); }

  bool valid() const { return gui_ != nullptr; }
  TextureId id() const { return id_; }
  void reset() {
    if (gui_ != nullptr) gui_->release_texture(id_);
    gui_ = nullptr;
  }

 private:
  GuiContext* gui_ = nullptr;
  TextureId id_ = 0;
};

class TextureCache {
 public:
  explicit TextureCache(GuiContext& gui) : gui_(gui) {}

  // The remote picture of session `session_key` (0: no viewer session, which frees everything).
  // Uploads only when the picture's serial changed; a picture of the same size replaces the
  // texture's content, another size makes a new texture and frees the old one.
  void show_remote_picture(uint64_t session_key, SharedRemoteFrame* frame);

  // The named cursor texture of the current session from a straight-alpha RGBA picture of
  // w × h pixels (shrunk to the renderer's limit); none for a zero size or a short buffer.
  std::optional<TextureId> upload_cursor(const std::string& name, const Bytes& rgba, uint32_t w, uint32_t h);

  // The remote picture's texture and sizes, once one was uploaded.
  std::optional<TextureId> remote_texture() const;
  uint32_t picture_width() const { return picture_width_; }
  uint32_t picture_height() const { return picture_height_; }
  uint64_t picture_serial() const { return serial_.value_or(0); }

  // Frees every texture.
  void clear();

 private:
  GuiContext& gui_;
  uint64_t session_key_ = 0;
  Texture remote_;
  std::optional<uint64_t> serial_;
  uint32_t picture_width_ = 0;
  uint32_t picture_height_ = 0;
  std::map<std::string, Texture> cursors_;
};

}  // namespace jx
