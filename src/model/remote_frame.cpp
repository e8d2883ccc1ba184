/*
 * Collects changed picture parts, collapsing them to the whole picture or one bounding box so that
 * the list stays short.
 */
#include "model/remote_frame.h"

#include <algorithm>

namespace jx {

void PictureDamage::add(const PictureRect& part, uint32_t width, uint32_t height) {
  // Set before the early return, so an empty part counts as "nothing changed" rather than as an
  // unrecorded picture.
  recorded_ = true;
  if (whole_ || part.empty()) return;
  if (part.x == 0 && part.y == 0 && part.width >= width && part.height >= height) {
    add_whole();
    return;
  }
  rects_.push_back(part);
  if (rects_.size() <= kMaxRects) return;
  PictureRect box = rects_.front();
  // Edges are tracked apart because lowering `box.x` would shift an edge computed from it.
  int64_t right = box.right();
  int64_t bottom = box.bottom();
  for (const PictureRect& r : rects_) {
    box.x = std::min(box.x, r.x);
    box.y = std::min(box.y, r.y);
    right = std::max(right, r.right());
    bottom = std::max(bottom, r.bottom());
  }
  box.width = static_cast<uint32_t>(right - box.x);
  box.height = static_cast<uint32_t>(bottom - box.y);
  rects_.assign(1, box);
}

}  // namespace jx
