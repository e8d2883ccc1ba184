#pragma once
// What of a frame's drawing has to reach the screen. Every frame runs the update and builds the
// toolkit's drawing commands; only what would look different from what the screen already
// shows is rasterised: where the triangles of drawing commands changed (within a command that
// kept its clip rectangle and texture, only its triangles that changed: a caret blinking in a
// field, not the page the same command draws around it), and the places where a texture whose
// texels were written is shown. Nothing when nothing changed; the whole window
// when its size changed, the window system lost its picture, or the commands were rearranged.
// UI thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/rect.h"

struct ImDrawData;

namespace jx {

// Texels of one texture written since the last frame.
struct TextureDamage {
  uint64_t texture = 0;  // the id the drawing commands carry
  uint32_t width = 0;    // the texture's size
  uint32_t height = 0;
  bool whole = true;
  std::vector<PictureRect> parts;  // when not whole
};

// What to redraw: nothing, the whole window, or only some window rectangles (pixels, origin
// top-left, inside the framebuffer).
struct DrawPlan {
  bool draw = false;
  bool whole = false;
  std::vector<PixelRect> parts;
};

class DrawGate {
 public:
  struct Frame {
    const ImDrawData* draw_data = nullptr;
    float clear_colour[4] = {0, 0, 0, 0};
    std::vector<TextureDamage> textures;  // written since the last frame
    bool everything_changed = false;      // e.g. the font atlas was rebuilt
    int framebuffer_width = 0;
    int framebuffer_height = 0;
    bool exposed = false;  // the window system asked for the window's picture again
    bool visible = true;   // mapped and not minimised
    // Parts stay parts however much of the window they cover: what lies around them costs the
    // renderer more than the parts (a picture put on the window by a copy).
    bool parts_of_any_size = false;
  };

  // More separate rectangles than this are drawn as their bounding box.
  static constexpr size_t kMaxParts = 8;

  // Plans the drawing of `frame` and takes it as what the screen shows. A hidden window draws
  // nothing, and its next visible frame is drawn whole.
  DrawPlan plan(const Frame& frame);
  // Whether the last planned frame's drawing commands differed from the frame's before it.
  bool commands_changed() const { return commands_changed_; }
  uint64_t frames_drawn() const { return drawn_; }

  // One triangle of a command: its three vertices, and where they lie.
  struct Triangle {
    uint64_t digest = 0;
    float bounds[4] = {0, 0, 0, 0};  // min x, min y, max x, max y
  };
  // One drawing command as the gate compares it.
  struct Command {
    uint64_t digest = 0;  // its triangles, clip rectangle and texture
    uint64_t frame = 0;   // its clip rectangle, texture and callback alone
    uint64_t texture = 0;
    float clip[4] = {0, 0, 0, 0};
    float bounds[4] = {0, 0, 0, 0};  // of its vertices: min x, min y, max x, max y
    // A single axis-aligned textured rectangle: where texture coordinates map to the window.
    bool textured_rectangle = false;
    float uv[4] = {0, 0, 0, 0};  // min u, min v, max u, max v
    // Its triangles in the layout's list, in drawing order; none for a callback.
    bool drawn_by_triangles = false;
    size_t first_triangle = 0;
    size_t triangle_count = 0;
  };
  struct Layout {
    uint64_t header = 0;  // display, framebuffer size and clear colour
    std::vector<std::vector<Command>> lists;
    std::vector<Triangle> triangles;
  };
  static Layout layout_of(const ImDrawData& draw_data, const float clear_colour[4], int width, int height);

 private:
  std::optional<Layout> last_;  // the last frame's commands
  bool on_screen_ = false;      // and the screen shows them
  bool commands_changed_ = false;
  uint64_t drawn_ = 0;
};

}  // namespace jx
