#include "app/draw_gate.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace jx {
namespace {

// A fast non-cryptographic digest: 8 bytes at a time, each mixed in with a multiply and a
// rotation. The drawing commands are the program's own, so no one picks them to collide.
class Digest {
 public:
  void add(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      mix(word);
    }
    uint64_t tail = size;
    for (; i < size; ++i) tail = (tail << 8) | bytes[i];
    mix(tail);
  }
  template <typename T>
  void add_value(const T& value) {
    add(&value, sizeof value);
  }
  uint64_t value() const { return state_; }

 private:
  void mix(uint64_t word) {
    state_ ^= word * 0x9E3779B97F4A7C15ull;
    state_ = ((state_ << 27) | (state_ >> 37)) * 0xC2B2AE3D27D4EB4Full;
  }
  uint64_t state_ = 0x243F6A8885A308D3ull;
};

// A window rectangle being collected, in floating-point window coordinates.
struct Box {
  float x0, y0, x1, y1;
  bool empty() const { return !(x1 > x0 && y1 > y0); }
};

Box intersect(const Box& a, const Box& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

Box bounds_of(const DrawGate::Command& c) { return {c.bounds[0], c.bounds[1], c.bounds[2], c.bounds[3]}; }
Box clip_of(const DrawGate::Command& c) { return {c.clip[0], c.clip[1], c.clip[2], c.clip[3]}; }

// Where a command can have painted: its vertices' box cut by its clip rectangle.
Box painted(const DrawGate::Command& c) { return intersect(bounds_of(c), clip_of(c)); }

bool same_structure(const DrawGate::Layout& a, const DrawGate::Layout& b) {
  if (a.header != b.header || a.lists.size() != b.lists.size()) return false;
  for (size_t i = 0; i < a.lists.size(); ++i) {
    if (a.lists[i].size() != b.lists[i].size()) return false;
  }
  return true;
}

bool same_command(const DrawGate::Command& a, const DrawGate::Command& b) { return a.digest == b.digest; }

// Where one command, with the same clip rectangle and texture in two frames, drew differently:
// its triangles between the run both frames start with and the run both end with, where each
// frame drew them. The pixels outside those places see the same triangles in the same order.
// A caret appearing in a field is the caret's own triangles, though the command draws the
// whole page around it.
void add_changed_triangles(const DrawGate::Layout& before_layout, const DrawGate::Command& before,
                           const DrawGate::Layout& now_layout, const DrawGate::Command& now, std::vector<Box>& out) {
  const DrawGate::Triangle* old_run = before_layout.triangles.data() + before.first_triangle;
  const DrawGate::Triangle* new_run = now_layout.triangles.data() + now.first_triangle;
  const size_t old_count = before.triangle_count;
  const size_t new_count = now.triangle_count;
  size_t head = 0;
  while (head < old_count && head < new_count && old_run[head].digest == new_run[head].digest) ++head;
  size_t tail = 0;
  while (tail < old_count - head && tail < new_count - head &&
         old_run[old_count - 1 - tail].digest == new_run[new_count - 1 - tail].digest) {
    ++tail;
  }
  auto add_span = [&](const DrawGate::Triangle* run, size_t end, const DrawGate::Command& c) {
    Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (size_t i = head; i < end; ++i) {
      box.x0 = std::min(box.x0, run[i].bounds[0]);
      box.y0 = std::min(box.y0, run[i].bounds[1]);
      box.x1 = std::max(box.x1, run[i].bounds[2]);
      box.y1 = std::max(box.y1, run[i].bounds[3]);
    }
    box = intersect(box, clip_of(c));
    if (!box.empty()) out.push_back(box);
  };
  add_span(old_run, old_count - tail, before);
  add_span(new_run, new_count - tail, now);
}

// The window rectangles of a texture's written texels as `c` shows them, each widened by what
// linear filtering reaches; the command's whole box when it is not a plain textured rectangle.
void add_texel_damage(const DrawGate::Command& c, const TextureDamage& damage, std::vector<Box>& out) {
  const Box whole = painted(c);
  if (damage.whole || !c.textured_rectangle || damage.width == 0 || damage.height == 0) {
    out.push_back(whole);
    return;
  }
  const float du = c.uv[2] - c.uv[0];
  const float dv = c.uv[3] - c.uv[1];
  const float screen_w = c.bounds[2] - c.bounds[0];
  const float screen_h = c.bounds[3] - c.bounds[1];
  // Window pixels per texel, and the reach of a filtered sample around a texel.
  const float per_texel_x = screen_w / (du * static_cast<float>(damage.width));
  const float per_texel_y = screen_h / (dv * static_cast<float>(damage.height));
  const float margin_x = std::ceil(std::max(per_texel_x, 1.0f)) + 1;
  const float margin_y = std::ceil(std::max(per_texel_y, 1.0f)) + 1;
  for (const PictureRect& part : damage.parts) {
    const float u0 = static_cast<float>(part.x) / static_cast<float>(damage.width);
    const float u1 = static_cast<float>(part.right()) / static_cast<float>(damage.width);
    const float v0 = static_cast<float>(part.y) / static_cast<float>(damage.height);
    const float v1 = static_cast<float>(part.bottom()) / static_cast<float>(damage.height);
    Box box{c.bounds[0] + (u0 - c.uv[0]) / du * screen_w - margin_x, c.bounds[1] + (v0 - c.uv[1]) / dv * screen_h - margin_y,
            c.bounds[0] + (u1 - c.uv[0]) / du * screen_w + margin_x, c.bounds[1] + (v1 - c.uv[1]) / dv * screen_h + margin_y};
    box = intersect(box, whole);
    if (!box.empty()) out.push_back(box);
  }
}

int64_t area(const PixelRect& r) { return int64_t{r.width} * r.height; }

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  const int32_t x0 = std::min(a.x, b.x);
  const int32_t y0 = std::min(a.y, b.y);
  return {x0, y0, static_cast<int32_t>(std::max(a.right(), b.right()) - x0),
          static_cast<int32_t>(std::max(a.bottom(), b.bottom()) - y0)};
}

// Whole window pixels covering the boxes, inside the framebuffer; rectangles whose union costs
// little more than the two apart are merged, and beyond kMaxParts all become one.
std::vector<PixelRect> to_pixels(const std::vector<Box>& boxes, int width, int height) {
  std::vector<PixelRect> rects;
  for (const Box& b : boxes) {
    const int x0 = std::max(0, static_cast<int>(std::floor(b.x0)) - 1);
    const int y0 = std::max(0, static_cast<int>(std::floor(b.y0)) - 1);
    const int x1 = std::min(width, static_cast<int>(std::ceil(b.x1)) + 1);
    const int y1 = std::min(height, static_cast<int>(std::ceil(b.y1)) + 1);
    if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  // Drawing a rectangle has a fixed cost (one more pass over the commands): a union wasting
  // less than this many pixels is cheaper.
  constexpr int64_t kMergeSlack = 64 * 64;
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < rects.size() && !merged; ++i) {
      for (size_t j = i + 1; j < rects.size() && !merged; ++j) {
        const PixelRect both = unite(rects[i], rects[j]);
        if (area(both) <= area(rects[i]) + area(rects[j]) + kMergeSlack) {
          rects[i] = both;
          rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
        }
      }
    }
  }
  if (rects.size() > DrawGate::kMaxParts) {
    PixelRect all = rects.front();
    for (const PixelRect& r : rects) all = unite(all, r);
    rects.assign(1, all);
  }
  return rects;
}

}  // namespace

DrawGate::Layout DrawGate::layout_of(const ImDrawData& draw_data, const float clear_colour[4], int width,
                                     int height) {
  Layout layout;
  Digest header;
  header.add(clear_colour, 4 * sizeof(float));
  header.add_value(draw_data.DisplayPos);
  header.add_value(draw_data.DisplaySize);
  header.add_value(draw_data.FramebufferScale);
  header.add_value(width);
  header.add_value(height);
  layout.header = header.value();
  layout.lists.resize(static_cast<size_t>(std::max(draw_data.CmdListsCount, 0)));
  for (int n = 0; n < draw_data.CmdListsCount; ++n) {
    const ImDrawList& list = *draw_data.CmdLists[n];
    std::vector<Command>& commands = layout.lists[static_cast<size_t>(n)];
    commands.reserve(static_cast<size_t>(list.CmdBuffer.Size));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      Command c;
      Digest frame;
      frame.add_value(cmd.ClipRect);
      frame.add_value(cmd.TextureId);
      frame.add_value(cmd.UserCallback);
      frame.add_value(cmd.UserCallbackData);
      c.frame = frame.value();
      Digest digest;
      digest.add_value(c.frame);
      digest.add_value(cmd.ElemCount);
      c.texture = reinterpret_cast<uintptr_t>(cmd.TextureId);
      std::memcpy(c.clip, &cmd.ClipRect, sizeof c.clip);
      float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
      float min_u = INFINITY, min_v = INFINITY, max_u = -INFINITY, max_v = -INFINITY;
      const bool indexed = cmd.UserCallback == nullptr && cmd.IdxOffset + cmd.ElemCount <= static_cast<unsigned>(list.IdxBuffer.Size);
      if (indexed) {
        c.drawn_by_triangles = true;
        c.first_triangle = layout.triangles.size();
        for (unsigned first = cmd.IdxOffset; first + 3 <= cmd.IdxOffset + cmd.ElemCount; first += 3) {
          Triangle triangle{0, {INFINITY, INFINITY, -INFINITY, -INFINITY}};
          Digest corners;
          for (unsigned i = first; i < first + 3; ++i) {
            const unsigned index = cmd.VtxOffset + list.IdxBuffer.Data[i];
            if (index >= static_cast<unsigned>(list.VtxBuffer.Size)) continue;
            const ImDrawVert& v = list.VtxBuffer.Data[index];
            corners.add_value(v);
            triangle.bounds[0] = std::min(triangle.bounds[0], v.pos.x);
            triangle.bounds[1] = std::min(triangle.bounds[1], v.pos.y);
            triangle.bounds[2] = std::max(triangle.bounds[2], v.pos.x);
            triangle.bounds[3] = std::max(triangle.bounds[3], v.pos.y);
            min_u = std::min(min_u, v.uv.x);
            min_v = std::min(min_v, v.uv.y);
            max_u = std::max(max_u, v.uv.x);
            max_v = std::max(max_v, v.uv.y);
          }
          triangle.digest = corners.value();
          digest.add_value(triangle.digest);
          min_x = std::min(min_x, triangle.bounds[0]);
          min_y = std::min(min_y, triangle.bounds[1]);
          max_x = std::max(max_x, triangle.bounds[2]);
          max_y = std::max(max_y, triangle.bounds[3]);
          layout.triangles.push_back(triangle);
        }
        c.triangle_count = layout.triangles.size() - c.first_triangle;
      }
      if (min_x > max_x) {
        min_x = min_y = max_x = max_y = 0;
      }
      c.bounds[0] = min_x;
      c.bounds[1] = min_y;
      c.bounds[2] = max_x;
      c.bounds[3] = max_y;
      // One rectangle whose corners carry the extreme texture coordinates, u growing with x
      // and v with y (what AddImage makes).
      if (indexed && cmd.ElemCount == 6 && max_u > min_u && max_v > min_v && max_x > min_x && max_y > min_y) {
        bool plain = true;
        for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + 6 && plain; ++i) {
          const unsigned index = cmd.VtxOffset + list.IdxBuffer.Data[i];
          if (index >= static_cast<unsigned>(list.VtxBuffer.Size)) {
            plain = false;
            break;
          }
          const ImDrawVert& v = list.VtxBuffer.Data[index];
          plain = ((v.pos.x == min_x && v.uv.x == min_u) || (v.pos.x == max_x && v.uv.x == max_u)) &&
                  ((v.pos.y == min_y && v.uv.y == min_v) || (v.pos.y == max_y && v.uv.y == max_v));
        }
        c.textured_rectangle = plain;
        c.uv[0] = min_u;
        c.uv[1] = min_v;
        c.uv[2] = max_u;
        c.uv[3] = max_v;
      }
      c.digest = digest.value();
      commands.push_back(c);
    }
  }
  return layout;
}

DrawPlan DrawGate::plan(const Frame& frame) {
  Layout layout = layout_of(*frame.draw_data, frame.clear_colour, frame.framebuffer_width, frame.framebuffer_height);
  const bool structure_kept = last_ && same_structure(*last_, layout);
  commands_changed_ = !structure_kept;
  std::vector<Box> boxes;
  if (structure_kept) {
    for (size_t l = 0; l < layout.lists.size(); ++l) {
      for (size_t i = 0; i < layout.lists[l].size(); ++i) {
        const Command& before = last_->lists[l][i];
        const Command& now = layout.lists[l][i];
        if (same_command(before, now)) continue;
        commands_changed_ = true;
        if (before.frame == now.frame && before.drawn_by_triangles && now.drawn_by_triangles) {
          add_changed_triangles(*last_, before, layout, now, boxes);
        } else {
          boxes.push_back(painted(before));
          boxes.push_back(painted(now));
        }
      }
    }
  }
  const bool was_on_screen = on_screen_;
  last_ = std::move(layout);
  on_screen_ = frame.visible;

  DrawPlan plan;
  if (!frame.visible) return plan;
  if (!was_on_screen || !structure_kept || frame.exposed || frame.everything_changed) {
    plan.draw = plan.whole = true;
    ++drawn_;
    return plan;
  }
  for (const TextureDamage& damage : frame.textures) {
    for (const std::vector<Command>& list : last_->lists) {
      for (const Command& c : list) {
        if (c.texture == damage.texture) add_texel_damage(c, damage, boxes);
      }
    }
  }
  // The boxes are in the frame's own coordinates; the window's pixels are those scaled by the
  // framebuffer's scale (the interface size, a screen's scaling), from the frame's origin.
  const ImVec2 origin = frame.draw_data->DisplayPos;
  const ImVec2 scale = frame.draw_data->FramebufferScale;
  for (Box& box : boxes) {
    box = Box{(box.x0 - origin.x) * scale.x, (box.y0 - origin.y) * scale.y, (box.x1 - origin.x) * scale.x,
              (box.y1 - origin.y) * scale.y};
  }
  plan.parts = to_pixels(boxes, frame.framebuffer_width, frame.framebuffer_height);
  if (plan.parts.empty()) return plan;
  plan.draw = true;
  ++drawn_;
  // Most of the window changed: drawing it whole is no dearer.
  int64_t covered = 0;
  for (const PixelRect& r : plan.parts) covered += area(r);
  if (!frame.parts_of_any_size && covered * 2 >= int64_t{frame.framebuffer_width} * frame.framebuffer_height) {
    plan.whole = true;
    plan.parts.clear();
  }
  return plan;
}

}  // namespace jx
