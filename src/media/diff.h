#pragma once
// Change detection between two pictures of the same size, in 16 x 16 tiles. Pure functions,
// any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/rect.h"
#include "media/colour.h"

namespace jx {

// Compares two RGBA pictures of width x height (alpha ignored). None when nothing changed;
// otherwise at most four rectangles, or the whole picture as one rectangle when the change is
// large or scattered. Both byte views must hold width * height * 4 bytes.
std::optional<std::vector<PictureRect>> diff_tiles_16(ByteView previous, ByteView current, uint32_t width,
                                                      uint32_t height);

// What to redraw of a picture after a change (not what to encode): the changed tiles as a few
// areas, each the bounding box of changed tiles lying within one tile of each other (a moving
// window, with a codec's scattered small changes around it, is one area). None when nothing
// changed; the whole picture as one rectangle when the areas cover more than 55 % of it, when
// there are more than 16 of them or when the change is scattered too widely to gather.
// Same tiles and inputs as diff_tiles_16.
std::optional<std::vector<PictureRect>> changed_areas(ByteView previous, ByteView current, uint32_t width,
                                                      uint32_t height);

// The same areas for two decoded I420 pictures of the same size, found on the planes before
// any conversion: a tile counts as changed when its luma or the chroma samples under it
// differ (its RGBA form then may differ; where they are equal it cannot).
std::optional<std::vector<PictureRect>> changed_areas_i420(const I420View& previous, const I420View& current);

// The rows [first, end) outside which two pictures are byte for byte equal (alpha included).
struct RowSpan {
  uint32_t first = 0;
  uint32_t end = 0;
  bool operator==(const RowSpan&) const = default;
};
// None when the two pictures of `height` rows of `row_bytes` each are equal; otherwise the span
// from the first differing row to the last. Costs no more than comparing the pictures whole.
std::optional<RowSpan> changed_rows(ByteView previous, ByteView current, size_t row_bytes, uint32_t height);

// The same findings for a picture brought up to date in place, a band of rows at a time: each
// band's rows as they were are compared with the rows as they are now before the next band is
// written. Bands may lie anywhere, in any order, but each row is compared at most once; rows
// never compared count as unchanged. `rows` and `tiles_16` then give what changed_rows and
// diff_tiles_16 give for the whole pictures before and after; without `with_tiles` the tiles are
// not looked at and `tiles_16` gives the whole picture when anything changed.
class BandDiff {
 public:
  BandDiff(uint32_t width, uint32_t height, bool with_tiles = true);
  // Rows [top, top + count) before and after, `width` * 4 bytes each, one after the other. An
  // empty `before` says that every one of the rows changed (with tiles: every tile they cross).
  void compare(ByteView before, ByteView after, uint32_t top, uint32_t count);
  std::optional<RowSpan> rows() const;
  std::optional<std::vector<PictureRect>> tiles_16() const;

 private:
  uint32_t width_;
  uint32_t height_;
  uint32_t tiles_x_;
  bool with_tiles_;
  std::vector<uint8_t> marked_;  // tiles, row by row (1 = changed)
  size_t changed_ = 0;
  std::optional<RowSpan> rows_;
};

}  // namespace jx
