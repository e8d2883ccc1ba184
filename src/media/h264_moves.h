#pragma once
// Finding the part of a picture that moved up or down since the picture before, as a program
// scrolls, in I420 planes: the host codes it as the picture before, moved, rather than anew.
// Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <vector>

namespace jx {

// Planes of an even-sized I420 picture packed one after another (Y, then U and V).
struct I420Planes {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* y_row(uint32_t y) const { return data + size_t{y} * width; }
  const uint8_t* u_row(uint32_t y) const { return data + size_t{width} * height + size_t{y} * (width / 2); }
  const uint8_t* v_row(uint32_t y) const {
    return data + size_t{width} * height * 5 / 4 + size_t{y} * (width / 2);
  }
};

// The distance most of the changed rows of `after` moved by: `after`'s row y is `before`'s row
// y + rows. Even (the chroma moves by whole samples), not 0, at most `max_rows` either way; none
// when no distance is shared by enough rows.
std::optional<int32_t> vertical_move(const I420Planes& before, const I420Planes& after, uint32_t max_rows);

enum class BlockChange : uint8_t {
  kSame,     // the 16 x 16 block equals the one at its place before
  kMoved,    // it equals the block `rows` further down before, which lies inside the picture
  kChanged,  // neither: coded anew
};
// Every macroblock of `after` (rows of macroblocks, left to right), compared with `before` as it
// was in place and moved by `rows`. Pixels past the picture's edge in a last, partial
// macroblock row or column are not compared.
std::vector<BlockChange> block_changes(const I420Planes& before, const I420Planes& after, int32_t rows);

}  // namespace jx
