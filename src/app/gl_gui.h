#pragma once
// The GUI context of the main window: textures in the current OpenGL context and the window
// loop's repaint schedule. UI thread only (with the context current), except the repaint
// handle, which any thread may use.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/draw_gate.h"
#include "app/gui_context.h"
#include "app/repaint_schedule.h"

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
  void update_texture(TextureId texture, PictureView picture, std::span<const PictureRect> parts) override;

  // The texels written since the last call, per texture: what the screen shows may have
  // changed there although the drawing commands did not.
  std::vector<TextureDamage> take_texture_damage();

 private:
  void written_whole(TextureId texture, uint32_t width, uint32_t height);

  std::shared_ptr<RepaintSchedule> repaint_;
  std::map<TextureId, TextureDamage> written_;
};

}  // namespace jx
