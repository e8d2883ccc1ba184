#include "media/h264_moves.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace jx {

namespace {

// Fewest runs of rows that must share one distance before the picture counts as moved.
constexpr uint32_t kMinAgreeingRows = 16;
constexpr uint32_t kWindowRows = 16;
constexpr uint32_t kHashStride = 32;  // bytes

// A hash of one word in four of the row: rows that differ only elsewhere collide, which costs
// no more than a move not found, since every block is compared whole before it counts as moved.
uint64_t row_hash(const uint8_t* row, uint32_t bytes) {
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ bytes;
  uint32_t i = 0;
  for (; i + 8 <= bytes; i += kHashStride) {
    uint64_t word = 0;
    std::memcpy(&word, row + i, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 29;
  }
  return hash;
}

uint64_t word_at(const uint8_t* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, 8);
  return word;
}

// A whole block's rows are compared a word at a time here rather than by calls to memcmp,
// which cost more than the 16 and 8 bytes they look at: every block of a scrolled picture is
// compared once or twice.
bool whole_block_equal(const I420Planes& a, uint32_t a_top, const I420Planes& b, uint32_t b_top, uint32_t x0,
                       uint32_t rows) {
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* p = a.y_row(a_top + y) + x0;
    const uint8_t* q = b.y_row(b_top + y) + x0;
    if (((word_at(p) ^ word_at(q)) | (word_at(p + 8) ^ word_at(q + 8))) != 0) return false;
  }
  const uint32_t cx0 = x0 / 2;
  for (uint32_t y = 0; y < (rows + 1) / 2; ++y) {
    if (((word_at(a.u_row(a_top / 2 + y) + cx0) ^ word_at(b.u_row(b_top / 2 + y) + cx0)) |
         (word_at(a.v_row(a_top / 2 + y) + cx0) ^ word_at(b.v_row(b_top / 2 + y) + cx0))) != 0) {
      return false;
    }
  }
  return true;
}

bool block_equal(const I420Planes& a, uint32_t a_top, const I420Planes& b, uint32_t b_top, uint32_t x0, uint32_t x1,
                 uint32_t rows) {
  if (x1 - x0 == 16) return whole_block_equal(a, a_top, b, b_top, x0, rows);
  for (uint32_t y = 0; y < rows; ++y) {
    if (std::memcmp(a.y_row(a_top + y) + x0, b.y_row(b_top + y) + x0, x1 - x0) != 0) return false;
  }
  const uint32_t cx0 = x0 / 2, cx1 = (x1 + 1) / 2;
  for (uint32_t y = 0; y < (rows + 1) / 2; ++y) {
    if (std::memcmp(a.u_row(a_top / 2 + y) + cx0, b.u_row(b_top / 2 + y) + cx0, cx1 - cx0) != 0 ||
        std::memcmp(a.v_row(a_top / 2 + y) + cx0, b.v_row(b_top / 2 + y) + cx0, cx1 - cx0) != 0) {
      return false;
    }
  }
  return true;
}

// Hashes of every run of kWindowRows rows, by its first row: lines of text repeat their rows
// (strokes of one height, blank rows between), but seldom a whole run of them.
std::vector<uint64_t> window_hashes(const I420Planes& planes) {
  std::vector<uint64_t> rows(planes.height);
  for (uint32_t y = 0; y < planes.height; ++y) rows[y] = row_hash(planes.y_row(y), planes.width);
  std::vector<uint64_t> windows;
  if (planes.height < kWindowRows) return windows;
  windows.resize(planes.height - kWindowRows + 1);
  constexpr uint64_t kFactor = 0x100000001B3ull;
  uint64_t drop = 1;  // kFactor to the power kWindowRows - 1
  for (uint32_t i = 1; i < kWindowRows; ++i) drop *= kFactor;
  uint64_t hash = 0;
  for (uint32_t y = 0; y < planes.height; ++y) {
    if (y >= kWindowRows) hash -= rows[y - kWindowRows] * drop;
    hash = hash * kFactor + rows[y];
    if (y + 1 >= kWindowRows) windows[y + 1 - kWindowRows] = hash;
  }
  return windows;
}

}  // namespace

std::optional<int32_t> vertical_move(const I420Planes& before, const I420Planes& after, uint32_t max_rows) {
  if (before.width != after.width || before.height != after.height || after.height < 2 * kWindowRows) {
    return std::nullopt;
  }
  const std::vector<uint64_t> old_windows = window_hashes(before);
  const std::vector<uint64_t> new_windows = window_hashes(after);
  // Where each run of `before` starts; runs that occur more than once (blank space, repeated
  // patterns) tell nothing.
  std::unordered_map<uint64_t, int32_t> places;
  places.reserve(old_windows.size());
  for (size_t y = 0; y < old_windows.size(); ++y) {
    const auto [at, added] = places.emplace(old_windows[y], static_cast<int32_t>(y));
    if (!added) at->second = -1;
  }
  const int32_t limit = static_cast<int32_t>(std::min(max_rows, after.height - 1));
  std::vector<uint32_t> votes(static_cast<size_t>(2 * limit + 1), 0);
  uint32_t changed = 0;
  for (size_t y = 0; y < new_windows.size(); ++y) {
    if (new_windows[y] == old_windows[y]) continue;
    ++changed;
    const auto at = places.find(new_windows[y]);
    if (at == places.end() || at->second < 0) continue;
    const int32_t rows = at->second - static_cast<int32_t>(y);
    if (rows == 0 || rows % 2 != 0 || rows < -limit || rows > limit) continue;
    ++votes[static_cast<size_t>(rows + limit)];
  }
  const auto best = std::max_element(votes.begin(), votes.end());
  if (best == votes.end() || *best < kMinAgreeingRows || *best * 4 < changed) return std::nullopt;
  return static_cast<int32_t>(best - votes.begin()) - limit;
}

std::vector<BlockChange> block_changes(const I420Planes& before, const I420Planes& after, int32_t rows) {
  const uint32_t width = after.width, height = after.height;
  const uint32_t columns = (width + 15) / 16, mb_rows = (height + 15) / 16;
  std::vector<BlockChange> changes(size_t{columns} * mb_rows, BlockChange::kChanged);
  for (uint32_t row = 0; row < mb_rows; ++row) {
    const uint32_t top = row * 16;
    const uint32_t seen = std::min(16u, height - top);
    const int64_t from = int64_t{top} + rows;
    // The rows past the picture in a partial last row are cut off when shown: only the seen
    // ones must come from inside the picture before.
    const bool may_move = rows != 0 && from >= 0 && from + seen <= int64_t{height};
    // A macroblock row of a scrolled page holds the same bytes as the one it came from: compared
    // whole first, as the long runs memcmp is fast at, it spares looking at each of its blocks.
    // Every block of a row that moved whole is a moved one, unless it is also the same in place.
    BlockChange* row_changes = changes.data() + size_t{row} * columns;
    if (block_equal(after, top, before, top, 0, width, seen)) {
      std::fill_n(row_changes, columns, BlockChange::kSame);
      continue;
    }
    const bool row_moved = may_move && block_equal(after, top, before, static_cast<uint32_t>(from), 0, width, seen);
    for (uint32_t column = 0; column < columns; ++column) {
      const uint32_t x0 = column * 16, x1 = std::min(x0 + 16, width);
      if (block_equal(after, top, before, top, x0, x1, seen)) {
        row_changes[column] = BlockChange::kSame;
      } else if (row_moved ||
                 (may_move && block_equal(after, top, before, static_cast<uint32_t>(from), x0, x1, seen))) {
        row_changes[column] = BlockChange::kMoved;
      }
    }
  }
  return changes;
}

}  // namespace jx
