#include "media/diff.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace jx {

namespace {

constexpr uint32_t kTile = 16;
constexpr size_t kMaxRects = 4;
// For changed_areas: at most this many blocks are gathered before the change counts as
// scattered, blocks this many tiles apart or closer are merged, and at most this many areas
// are kept.
constexpr size_t kMaxAreaBlocks = 256;
constexpr uint32_t kAreaGapTiles = 1;
constexpr size_t kMaxAreas = 16;
constexpr float kWholeShare = 0.55f;

// The mask that keeps red, green and blue of one pixel loaded as a native 32-bit word.
constexpr uint32_t kRgbBits = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;

bool rgb_differs(const uint8_t* a, const uint8_t* b, uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i) {
    uint32_t pa;
    uint32_t pb;
    std::memcpy(&pa, a + i * 4, 4);
    std::memcpy(&pb, b + i * 4, 4);
    if ((pa ^ pb) & kRgbBits) return true;
  }
  return false;
}

}  // namespace

namespace {

// Changed tiles of two pictures, row by row (1 = changed), and how many.
struct TileMarks {
  uint32_t tiles_x = 0;
  uint32_t tiles_y = 0;
  std::vector<uint8_t> marked;
  size_t changed = 0;
  bool at(uint32_t tx, uint32_t ty) const { return marked[static_cast<size_t>(ty) * tiles_x + tx] != 0; }
};

// Marks the changed tiles of rows [top, top + count) (the tile rows they cover, whole), given
// as those rows of the two pictures.
void mark_tile_rows(TileMarks& marks, const uint8_t* previous, const uint8_t* current, uint32_t width, uint32_t top,
                    uint32_t count) {
  const size_t stride = static_cast<size_t>(width) * 4;
  for (uint32_t y = top; y < top + count; ++y) {
    const uint8_t* a = previous + (y - top) * stride;
    const uint8_t* b = current + (y - top) * stride;
    if (std::memcmp(a, b, stride) == 0) continue;  // also equal in alpha: the common case
    uint8_t* tile_row = marks.marked.data() + static_cast<size_t>(y / kTile) * marks.tiles_x;
    for (uint32_t tx = 0; tx < marks.tiles_x; ++tx) {
      if (tile_row[tx]) continue;
      const uint32_t x0 = tx * kTile;
      const uint32_t pixels = std::min(kTile, width - x0);
      if (rgb_differs(a + static_cast<size_t>(x0) * 4, b + static_cast<size_t>(x0) * 4, pixels)) {
        tile_row[tx] = 1;
        ++marks.changed;
      }
    }
  }
}

TileMarks no_marks(uint32_t width, uint32_t height) {
  TileMarks marks;
  marks.tiles_x = (width + kTile - 1) / kTile;
  marks.tiles_y = (height + kTile - 1) / kTile;
  marks.marked.assign(static_cast<size_t>(marks.tiles_x) * marks.tiles_y, 0);
  return marks;
}

TileMarks mark_tiles(ByteView previous, ByteView current, uint32_t width, uint32_t height) {
  TileMarks marks = no_marks(width, height);
  mark_tile_rows(marks, previous.data(), current.data(), width, 0, height);
  return marks;
}

// The bytes of one row of a plane that differ, OR-ed into `seen` a word of eight samples at a
// time (word i holds samples [8i, 8i + 8); bytes past `samples` stay 0): a plain pass over both
// rows, without a branch on what it finds.
void note_differences(const uint8_t* a, const uint8_t* b, uint32_t samples, uint64_t* seen) {
  const uint32_t words = samples / 8;
  for (uint32_t i = 0; i < words; ++i) {
    uint64_t wa;
    uint64_t wb;
    std::memcpy(&wa, a + size_t{i} * 8, 8);
    std::memcpy(&wb, b + size_t{i} * 8, 8);
    seen[i] |= wa ^ wb;
  }
  uint64_t rest = 0;
  for (uint32_t x = words * 8; x < samples; ++x) rest |= uint64_t{static_cast<uint8_t>(a[x] ^ b[x])} << (x % 8 * 8);
  if (samples % 8 != 0) seen[words] |= rest;
}

// The tiles of two I420 pictures of the same size whose RGBA form may differ: a tile's pixels
// come from its own luma and the chroma samples under it, so a tile whose luma and chroma bytes
// are all equal converts to the same pixels. Marking stops after the tile row in which more
// than `whole_share` of all tiles are marked (the rest stay unmarked).
TileMarks mark_tiles_i420(const I420View& previous, const I420View& current, float whole_share) {
  const uint32_t width = current.width;
  const uint32_t height = current.height;
  TileMarks marks = no_marks(width, height);
  const auto enough = static_cast<size_t>(whole_share * static_cast<float>(marks.marked.size()));
  const uint32_t chroma_width = (width + 1) / 2;
  // A tile is 16 luma samples (two words) and 8 chroma samples (one word) of each of its rows.
  static_assert(kTile == 16);
  std::vector<uint64_t> luma(size_t{marks.tiles_x} * 2);
  std::vector<uint64_t> chroma(marks.tiles_x);
  for (uint32_t ty = 0; ty < marks.tiles_y && marks.changed <= enough; ++ty) {
    std::fill(luma.begin(), luma.end(), 0);
    std::fill(chroma.begin(), chroma.end(), 0);
    const uint32_t row_end = std::min(height, (ty + 1) * kTile);
    for (uint32_t y = ty * kTile; y < row_end; ++y) {
      note_differences(previous.y + static_cast<size_t>(y) * previous.y_stride,
                       current.y + static_cast<size_t>(y) * current.y_stride, width, luma.data());
    }
    for (uint32_t y = ty * kTile / 2; y < (row_end + 1) / 2; ++y) {
      note_differences(previous.u + static_cast<size_t>(y) * previous.uv_stride,
                       current.u + static_cast<size_t>(y) * current.uv_stride, chroma_width, chroma.data());
      note_differences(previous.v + static_cast<size_t>(y) * previous.uv_stride,
                       current.v + static_cast<size_t>(y) * current.uv_stride, chroma_width, chroma.data());
    }
    uint8_t* tile_row = marks.marked.data() + static_cast<size_t>(ty) * marks.tiles_x;
    for (uint32_t tx = 0; tx < marks.tiles_x; ++tx) {
      if ((luma[2 * size_t{tx}] | luma[2 * size_t{tx} + 1] | chroma[tx]) != 0) {
        tile_row[tx] = 1;
        ++marks.changed;
      }
    }
  }
  return marks;
}

// The marked tiles as rectangles in tile units, scanning rows top to bottom: each unmarked
// tile starts a run to the right, which grows down while the rows below are marked all along
// it. None when more than `limit` rectangles are needed. Clears the marks it takes.
std::optional<std::vector<PictureRect>> tile_blocks(TileMarks& marks, size_t limit) {
  const uint32_t tiles_x = marks.tiles_x;
  std::vector<uint8_t>& marked = marks.marked;
  std::vector<PictureRect> blocks;
  for (uint32_t ty = 0; ty < marks.tiles_y; ++ty) {
    for (uint32_t tx = 0; tx < tiles_x; ++tx) {
      if (!marked[static_cast<size_t>(ty) * tiles_x + tx]) continue;
      uint32_t run_end = tx + 1;
      while (run_end < tiles_x && marked[static_cast<size_t>(ty) * tiles_x + run_end]) ++run_end;
      uint32_t block_end = ty + 1;
      while (block_end < marks.tiles_y &&
             std::all_of(marked.begin() + static_cast<ptrdiff_t>(block_end) * tiles_x + tx,
                         marked.begin() + static_cast<ptrdiff_t>(block_end) * tiles_x + run_end,
                         [](uint8_t m) { return m != 0; })) {
        ++block_end;
      }
      for (uint32_t by = ty; by < block_end; ++by) {
        std::fill_n(marked.begin() + static_cast<ptrdiff_t>(by) * tiles_x + tx, run_end - tx, 0);
      }
      if (blocks.size() == limit) return std::nullopt;
      blocks.push_back({tx, ty, run_end - tx, block_end - ty});
    }
  }
  return blocks;
}

// Tile-unit rectangles as picture pixels, cut at the picture's edge; none when they cover more
// than kWholeShare of the picture.
std::optional<std::vector<PictureRect>> to_pixels(const std::vector<PictureRect>& blocks, uint32_t width,
                                                  uint32_t height) {
  std::vector<PictureRect> rects;
  rects.reserve(blocks.size());
  uint64_t covered = 0;
  for (const PictureRect& b : blocks) {
    const uint32_t x = b.x * kTile;
    const uint32_t y = b.y * kTile;
    const auto right = static_cast<uint32_t>(std::min<int64_t>(width, b.right() * kTile));
    const auto bottom = static_cast<uint32_t>(std::min<int64_t>(height, b.bottom() * kTile));
    rects.push_back({x, y, right - x, bottom - y});
    covered += static_cast<uint64_t>(right - x) * (bottom - y);
  }
  const auto pixels = static_cast<uint64_t>(width) * height;
  if (static_cast<float>(covered) > kWholeShare * static_cast<float>(pixels)) return std::nullopt;
  return rects;
}

// True when `a` and `b` (tile units) overlap, touch or lie within `gap` tiles of each other.
bool near(const PictureRect& a, const PictureRect& b, int64_t gap) {
  return a.x <= b.right() + gap && b.x <= a.right() + gap && a.y <= b.bottom() + gap && b.y <= a.bottom() + gap;
}

PictureRect unite(const PictureRect& a, const PictureRect& b) {
  const uint32_t x = std::min(a.x, b.x);
  const uint32_t y = std::min(a.y, b.y);
  return {x, y, static_cast<uint32_t>(std::max(a.right(), b.right()) - x),
          static_cast<uint32_t>(std::max(a.bottom(), b.bottom()) - y)};
}

// Blocks near each other become their bounding box, until no two are near.
void gather_near_blocks(std::vector<PictureRect>& areas) {
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < areas.size(); ++i) {
      for (size_t j = i + 1; j < areas.size();) {
        if (near(areas[i], areas[j], kAreaGapTiles)) {
          areas[i] = unite(areas[i], areas[j]);
          areas.erase(areas.begin() + static_cast<ptrdiff_t>(j));
          merged = true;
        } else {
          ++j;
        }
      }
    }
  }
}

// The changed tiles as at most `limit` blocks, gathered into areas when `gather`, in pixels.
// None when nothing changed; the whole picture when most tiles changed, when more blocks (or
// areas) are needed, or when they cover most of the picture.
std::optional<std::vector<PictureRect>> changed_tiles(TileMarks marks, uint32_t width, uint32_t height, size_t limit,
                                                      bool gather) {
  if (marks.changed == 0) return std::nullopt;
  const std::vector<PictureRect> whole{{0, 0, width, height}};
  const size_t tile_count = marks.marked.size();
  if (static_cast<float>(marks.changed) > kWholeShare * static_cast<float>(tile_count)) return whole;
  std::optional<std::vector<PictureRect>> blocks = tile_blocks(marks, limit);
  if (!blocks) return whole;
  if (gather) {
    gather_near_blocks(*blocks);
    if (blocks->size() > kMaxAreas) return whole;
  }
  std::optional<std::vector<PictureRect>> rects = to_pixels(*blocks, width, height);
  return rects ? std::move(*rects) : whole;
}

}  // namespace

std::optional<std::vector<PictureRect>> diff_tiles_16(ByteView previous, ByteView current, uint32_t width,
                                                      uint32_t height) {
  return changed_tiles(mark_tiles(previous, current, width, height), width, height, kMaxRects, false);
}

std::optional<std::vector<PictureRect>> changed_areas(ByteView previous, ByteView current, uint32_t width,
                                                      uint32_t height) {
  return changed_tiles(mark_tiles(previous, current, width, height), width, height, kMaxAreaBlocks, true);
}

std::optional<std::vector<PictureRect>> changed_areas_i420(const I420View& previous, const I420View& current) {
  // Past the share that makes the change whole, the other tiles cannot change the answer.
  return changed_tiles(mark_tiles_i420(previous, current, kWholeShare), current.width, current.height,
                       kMaxAreaBlocks, true);
}

std::optional<RowSpan> changed_rows(ByteView previous, ByteView current, size_t row_bytes, uint32_t height) {
  auto row_differs = [&](uint32_t row) {
    return std::memcmp(previous.data() + row * row_bytes, current.data() + row * row_bytes, row_bytes) != 0;
  };
  uint32_t first = 0;
  while (first < height && !row_differs(first)) ++first;
  if (first == height) return std::nullopt;
  uint32_t end = height;
  while (end - 1 > first && !row_differs(end - 1)) --end;
  return RowSpan{first, end};
}

BandDiff::BandDiff(uint32_t width, uint32_t height, bool with_tiles)
    : width_(width), height_(height), tiles_x_((width + kTile - 1) / kTile), with_tiles_(with_tiles),
      marked_(with_tiles ? static_cast<size_t>(tiles_x_) * ((height + kTile - 1) / kTile) : 0, 0) {}

void BandDiff::compare(ByteView before, ByteView after, uint32_t top, uint32_t count) {
  const size_t row_bytes = static_cast<size_t>(width_) * 4;
  const bool all_changed = before.empty();
  const std::optional<RowSpan> band =
      all_changed ? (count == 0 ? std::nullopt : std::optional<RowSpan>(RowSpan{0, count}))
                  : changed_rows(before, after, row_bytes, count);
  if (!band) return;
  const RowSpan here{top + band->first, top + band->end};
  rows_ = rows_ ? RowSpan{std::min(rows_->first, here.first), std::max(rows_->end, here.end)} : here;
  if (!with_tiles_) return;
  if (all_changed) {
    for (uint32_t ty = here.first / kTile; ty < (here.end + kTile - 1) / kTile; ++ty) {
      uint8_t* tile_row = marked_.data() + static_cast<size_t>(ty) * tiles_x_;
      for (uint32_t tx = 0; tx < tiles_x_; ++tx) {
        if (tile_row[tx] == 0) ++changed_;
        tile_row[tx] = 1;
      }
    }
    return;
  }
  TileMarks marks;
  marks.tiles_x = tiles_x_;
  marks.tiles_y = static_cast<uint32_t>(marked_.size() / std::max<uint32_t>(tiles_x_, 1));
  marks.marked = std::move(marked_);
  marks.changed = changed_;
  mark_tile_rows(marks, before.data() + band->first * row_bytes, after.data() + band->first * row_bytes, width_,
                 here.first, here.end - here.first);
  marked_ = std::move(marks.marked);
  changed_ = marks.changed;
}

std::optional<RowSpan> BandDiff::rows() const { return rows_; }

std::optional<std::vector<PictureRect>> BandDiff::tiles_16() const {
  if (!rows_) return std::nullopt;
  if (!with_tiles_) return std::vector<PictureRect>{{0, 0, width_, height_}};
  TileMarks marks;
  marks.tiles_x = tiles_x_;
  marks.tiles_y = static_cast<uint32_t>(marked_.size() / std::max<uint32_t>(tiles_x_, 1));
  marks.marked = marked_;
  marks.changed = changed_;
  return changed_tiles(std::move(marks), width_, height_, kMaxRects, false);
}

}  // namespace jx
