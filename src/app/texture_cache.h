#pragma once
// The textures the window shows: the remote picture of the running viewer session and the
// cursor pictures of its overlay. Each texture is owned by one `Texture` value and freed with
// it; the cache drops every texture of a session when the session changes, so nothing outlives
// the session it showed. UI thread only, inside frames.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/gui_context.h"
#include "base/bytes.h"
#include "base/thread_checker.h"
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
  // Uploads only when the picture's serial changed. A picture of the same size writes into the
  // texture only the parts written since the last upload (the frame's damage, which is taken);
  // another size makes a new texture and frees the old one. The texture is written straight
  // from the frame's pixels while its lock is held, so that the picture is copied once, into
  // the texture; only a picture beyond the renderer's texture limit is copied out and shrunk.
  // The window reads the picture again while it draws (GuiContext::set_picture_reader), so the
  // cache holds a share of the frame for as long as its texture lives.
  void show_remote_picture(uint64_t session_key, std::shared_ptr<SharedRemoteFrame> frame);

  // Within the same update of the shared state as the last show_remote_picture: writes the
  // remote picture again into a texture that wants it (see GuiContext::wants_picture_again),
  // so that the frame being drawn shows it. A picture of another size waits for the next update:
  // the frame being drawn still names the texture it has.
  void catch_up();

  // The named cursor texture of the current session from a straight-alpha RGBA picture of
  // w × h pixels (shrunk to the renderer's limit); none for a zero size or a short buffer.
  std::optional<TextureId> upload_cursor(const std::string& name, const Bytes& rgba, uint32_t w, uint32_t h);

  // The remote picture's texture and sizes, once one was uploaded.
  std::optional<TextureId> remote_texture() const;
  uint32_t picture_width() const { return picture_width_; }
  uint32_t picture_height() const { return picture_height_; }
  uint64_t picture_serial() const { return serial_.value_or(0); }

  // The last upload of the remote picture, for the benchmarks' per-stage figures.
  struct Upload {
    uint64_t serial = 0;
    PictureTimes times;    // the picture's own stage marks
    int64_t taken_us = 0;  // stage marks around the upload; 0 while stage timing is off
    int64_t uploaded_us = 0;
    uint64_t pixels = 0;  // pixels written into the texture
  };
  const Upload& last_upload() const { return last_upload_; }

  // Frees every texture.
  void clear();

 private:
  // Uploads the frame's picture (lock held by the caller); false when there is none to upload.
  // A picture beyond `max_side` is only copied into `too_large`; `same_size` tells whether the
  // texture keeps its size. `again`: the texture takes the picture even when its serial was
  // uploaded already.
  bool upload_locked(RemoteFrame& remote, uint32_t max_side, bool again, bool keep_size,
                     std::optional<CapturedFrame>& too_large, bool& same_size);
  // Uploads as show_remote_picture does; with `keep_size`, only into the texture there is.
  void upload(SharedRemoteFrame& frame, bool again, bool keep_size);
  ThreadChecker ui_thread_;  // binds to the first thread that shows a picture
  GuiContext& gui_;
  uint64_t session_key_ = 0;
  // The frame the last show_remote_picture was given.
  std::shared_ptr<SharedRemoteFrame> frame_;
  Texture remote_;
  std::optional<uint64_t> serial_;
  uint32_t picture_width_ = 0;
  uint32_t picture_height_ = 0;
  Upload last_upload_;
  std::map<std::string, Texture> cursors_;
};

}  // namespace jx
