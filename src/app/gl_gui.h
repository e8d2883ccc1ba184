#pragma once
// The GUI context of the main window: textures in the current OpenGL context and the window
// loop's repaint schedule. UI thread only (with the context current), except the repaint
// handle, which any thread may use.

#include <map>
#include <optional>
#include <memory>
#include <utility>
#include <vector>

#include "app/draw_gate.h"
#include "app/gui_context.h"
#include "app/repaint_schedule.h"
#include "base/thread_checker.h"
#include "media/plane_scale.h"

struct ImDrawData;
struct ImDrawList;
struct ImDrawCmd;

namespace jx {

class GlGui final : public GuiContext {
 public:
  explicit GlGui(std::shared_ptr<RepaintSchedule> repaint) : repaint_(std::move(repaint)) {}

  std::shared_ptr<RepaintHandle> repaint() override { return repaint_; }
  RepaintSchedule& schedule() { return *repaint_; }
  uint32_t max_texture_side() override;
  TextureId load_texture(std::string_view name, const CapturedFrame& picture) override;
  TextureId load_texture_nearest(std::string_view name, const CapturedFrame& picture) override;
  void replace_texture(TextureId texture, const CapturedFrame& picture) override;
  void release_texture(TextureId texture) override;
  TextureId load_texture_from(std::string_view name, PictureView picture) override;
  // While the last prepared frame showed the picture whole at the size of its copy (by the copy,
  // or from the texture while the copy was not yet made), the texture is not written: it falls
  // behind, gives its pixels' memory back, and is written whole again before a frame draws it
  // itself. The parts written still tell the next frame what to draw again.
  void update_texture(TextureId texture, PictureView picture, std::span<const PictureRect> parts) override;
  bool wants_picture_again(TextureId texture) override;
  void set_picture_reader(TextureId texture, PictureReader reader) override;
  // Whether the window's back buffer keeps its pixels between frames (frames are put on the
  // screen by copying parts of it, not by swaps): only then is a picture drawn by copy, since a
  // copy is scaled anew for whatever the frame draws of it.
  void set_back_buffer_kept(bool kept) { back_buffer_kept_ = kept; }

  // The texels written since the last call, per texture: what the screen shows may have
  // changed there although the drawing commands did not.
  std::vector<TextureDamage> take_texture_damage();

  // The remote picture is also drawn at the size the window shows it without sampling a
  // texture (sampling costs software GL most of a frame for a full-window picture): the rows the
  // frame draws are scaled from the picture itself, read through its PictureReader, and put on
  // the window a strip at a time, in the window's own pixel order, by a plain copy. Such a "copy"
  // holds no pixels: the window's back buffer, which keeps its pixels from frame to frame (see
  // set_back_buffer_kept), is where the picture lives at that size.
  //
  // Once a frame is laid out, before its drawing is compared or drawn: a command that shows
  // such a texture as a whole at another size (from half to twice the picture's) sets the size
  // of the copy. True when a picture must be written again (wants_picture_again) before the
  // frame is drawn: its copy is to be made at the size shown, or its texture, left behind, is
  // drawn itself.
  bool note_shown_sizes(const ImDrawData& draw_data);
  // Before a frame is drawn: the commands that show such a texture as a whole at the size of its
  // current copy draw the copy instead. A texture still left behind here draws nothing of its
  // picture, and the next frame is asked for.
  void prepare_copies(ImDrawData& draw_data);
  // Whether the last prepared frame drew some picture by copy.
  bool copies_used() const { return copies_used_; }
  // The window rectangle (pixels, origin top-left) that the last prepared frame covers with a
  // copy: nothing drawn before it shows there, so it needs no clearing either.
  std::optional<PixelRect> covered_by_copy() const { return covered_; }

  // A picture's copy at the size it is shown.
  struct ShownCopy {
    uint32_t picture_width = 0;
    uint32_t picture_height = 0;
    uint32_t width = 0;  // the size it is shown at; 0 while unknown
    uint32_t height = 0;
    PictureReader reader;      // the picture, read while the copy is drawn
    GlGui* owner = nullptr;
    uint32_t texture = 0;      // GL names of the strip on its way onto the window, 0 until drawn
    uint32_t framebuffer = 0;  // reads the strip for the copy onto the window
    uint32_t allocated_width = 0;  // the strip's width
    bool current = false;  // made at width x height
    // The last prepared frame put the picture on the window by this copy.
    bool drawn = false;
    // The last prepared frame showed the picture whole at width x height: by this copy, or from
    // the texture while the copy was not yet made at that size. The next pictures go to the
    // copy alone.
    bool fits = false;
    // The texture misses pictures that went to the copy alone, and holds no pixels; the window
    // shows the picture as the copy last drew it.
    bool texture_behind = false;
    // The frame being prepared shows the picture neither by its copy nor from a texture that
    // holds it: the picture is written again, to the copy at the size shown when it fits
    // (picture_wanted), else into the texture, which is then drawn itself (texture_wanted).
    bool picture_wanted = false;
    bool texture_wanted = false;
    // Where this frame puts it: window pixels, origin top-left.
    int32_t x = 0;
    int32_t y = 0;
    float display_x = 0;
    float display_y = 0;
    int32_t framebuffer_height = 0;
  };
  // The copy kept for `texture`, if any.
  const ShownCopy* copy_of(TextureId texture) const;

 private:
  ThreadChecker ui_thread_;  // binds to the first thread that uses a texture
  void written_whole(TextureId texture, uint32_t width, uint32_t height);
  // Notes that the picture changed for the copy; true when the copy was made anew (at its size
  // from this picture on).
  bool write_copy(ShownCopy& copy, PictureView picture);
  // Scales the window pixels [left, right) × [top, bottom) of `copy` from its picture and puts
  // them on the window.
  void draw_copy_part(ShownCopy& copy, int32_t left, int32_t top, int32_t right, int32_t bottom);
  static void draw_copy(const ImDrawList* list, const ImDrawCmd* cmd);
  void release_copy(ShownCopy& copy);

  std::shared_ptr<RepaintSchedule> repaint_;
  std::map<TextureId, TextureDamage> written_;
  std::map<TextureId, ShownCopy> copies_;
  std::vector<uint8_t> strip_;  // rows of a picture on their way into a texture or onto the window
  PictureScaler picture_scaler_;  // a copy's picture held as planes, scaled for the window
  bool copies_used_ = false;
  bool back_buffer_kept_ = false;
  std::optional<PixelRect> covered_;
};

}  // namespace jx
