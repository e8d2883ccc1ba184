#include "media/diff.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace jx {

namespace {

constexpr uint32_t kTile = 16;
constexpr size_t kMaxRects = 4;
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

std::optional<std::vector<PictureRect>> diff_tiles_16(ByteView previous, ByteView current, uint32_t width,
                                                      uint32_t height) {
  const uint32_t tiles_x = (width + kTile - 1) / kTile;
  const uint32_t tiles_y = (height + kTile - 1) / kTile;
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> marked(static_cast<size_t>(tiles_x) * tiles_y, 0);
  size_t changed = 0;

  for (uint32_t ty = 0; ty < tiles_y; ++ty) {
    const uint32_t row_end = std::min(height, (ty + 1) * kTile);
    uint8_t* tile_row = marked.data() + static_cast<size_t>(ty) * tiles_x;
    for (uint32_t y = ty * kTile; y < row_end; ++y) {
      const uint8_t* a = previous.data() + y * stride;
      const uint8_t* b = current.data() + y * stride;
      if (std::memcmp(a, b, stride) == 0) continue;  // also equal in alpha: the common case
      for (uint32_t tx = 0; tx < tiles_x; ++tx) {
        if (tile_row[tx]) continue;
        const uint32_t x0 = tx * kTile;
        const uint32_t pixels = std::min(kTile, width - x0);
        if (rgb_differs(a + static_cast<size_t>(x0) * 4, b + static_cast<size_t>(x0) * 4, pixels)) {
          tile_row[tx] = 1;
          ++changed;
        }
      }
    }
  }

  if (changed == 0) return std::nullopt;
  const std::vector<PictureRect> whole{{0, 0, width, height}};
  const size_t tile_count = static_cast<size_t>(tiles_x) * tiles_y;
  if (static_cast<float>(changed) > kWholeShare * static_cast<float>(tile_count)) return whole;

  std::vector<PictureRect> rects;
  uint64_t covered = 0;
  for (uint32_t ty = 0; ty < tiles_y; ++ty) {
    for (uint32_t tx = 0; tx < tiles_x; ++tx) {
      if (!marked[static_cast<size_t>(ty) * tiles_x + tx]) continue;
      uint32_t run_end = tx + 1;
      while (run_end < tiles_x && marked[static_cast<size_t>(ty) * tiles_x + run_end]) ++run_end;
      uint32_t block_end = ty + 1;
      while (block_end < tiles_y &&
             std::all_of(marked.begin() + static_cast<ptrdiff_t>(block_end) * tiles_x + tx,
                         marked.begin() + static_cast<ptrdiff_t>(block_end) * tiles_x + run_end,
                         [](uint8_t m) { return m != 0; })) {
        ++block_end;
      }
      for (uint32_t by = ty; by < block_end; ++by) {
        std::fill_n(marked.begin() + static_cast<ptrdiff_t>(by) * tiles_x + tx, run_end - tx, 0);
      }
      if (rects.size() == kMaxRects) return whole;
      const uint32_t x = tx * kTile;
      const uint32_t y = ty * kTile;
      const uint32_t right = std::min(width, run_end * kTile);
      const uint32_t bottom = std::min(height, block_end * kTile);
      rects.push_back({x, y, right - x, bottom - y});
      covered += static_cast<uint64_t>(right - x) * (bottom - y);
    }
  }
  const auto pixels = static_cast<uint64_t>(width) * height;
  if (static_cast<float>(covered) > kWholeShare * static_cast<float>(pixels)) return whole;
  return rects;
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

}  // namespace jx
