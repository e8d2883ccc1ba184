/*
 * Checks two functions that compare I420 pictures: vertical_move, which finds how many rows the
 * content shifted, and block_changes, which sorts 16 x 16 blocks into same, moved or changed for a
 * given shift. Two tests draw RGBA pictures and convert them with planes_of; the last builds the
 * plane bytes directly, so that it controls each sample. Throughout, a positive distance means
 * that row y of the later picture equals row y + distance of the earlier one.
 */
#include "media/h264_moves.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "media/colour.h"
#include "media/video_pictures.h"

namespace jx {
namespace {

// Rounds both sides up to even, so that each chroma plane is exactly half as wide and high as the
// luma. A 200 x 90 picture gives 18000 luma bytes and twice 4500 chroma bytes, 27000 in all.
Bytes planes_of(const CapturedFrame& picture) {
  const uint32_t width = (picture.width + 1) & ~1u, height = (picture.height + 1) & ~1u;
  Bytes planes(size_t{width} * height * 3 / 2);
  rgba_to_i420(picture.rgba, picture.width, picture.height, width, height, planes.data());
  return planes;
}

TEST(H264Moves, FindsTheDistanceAPageWasScrolledBy) {
  struct Case {
    const char* name;
    CapturedFrame before, after;
    std::optional<int32_t> rows;
  };
  const uint32_t w = 640, h = 360;
  // The distance is the difference of the two last page_picture arguments: 110 - 100 gives 10, 70
  // - 100 gives -30. An odd 9 would be 4.5 chroma rows, and 400 - 100 = 300 exceeds the limit of
  // 256 passed below.
  const std::vector<Case> cases = {
      {"down 10 rows", testing::page_picture(w, h, 100), testing::page_picture(w, h, 110), 10},
      {"up 30 rows", testing::page_picture(w, h, 100), testing::page_picture(w, h, 70), -30},
      {"an odd distance: the chroma would not move by whole samples", testing::page_picture(w, h, 100),
       testing::page_picture(w, h, 109), std::nullopt},
      {"farther than a move is looked for", testing::page_picture(w, h, 100), testing::page_picture(w, h, 400),
       std::nullopt},
      {"another picture", testing::page_picture(w, h, 100), testing::desktop_picture(w, h), std::nullopt},
      {"a blank screen turned grey", testing::solid_picture(w, h, 255, 255, 255),
       testing::solid_picture(w, h, 128, 128, 128), std::nullopt},
      {"unchanged", testing::page_picture(w, h, 100), testing::page_picture(w, h, 100), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These locals own the planes; the call below gets only raw pointers into them.
    const Bytes before = planes_of(c.before), after = planes_of(c.after);
    EXPECT_EQ(vertical_move({before.data(), w, h}, {after.data(), w, h}, 256), c.rows);
  }
}

TEST(H264Moves, SortsEveryBlockIntoSameMovedOrChanged) {
  // A page scrolled 16 rows down with a square drawn over it: the rows that came in at the
  // bottom and the square are new, the rest moved, and a still white margin is the same.
  const uint32_t w = 200, h = 90;  // a partial last macroblock row of 10 rows
  CapturedFrame before = testing::page_picture(w, h, 40), after = testing::page_picture(w, h, 56);
  for (CapturedFrame* picture : {&before, &after}) {
    for (uint32_t y = 0; y < h; ++y) {
      // Column 176 is 11 * 16, so the margin fills whole block columns 11 and 12 and shares no
      // block with the scrolled page.
      for (uint32_t x = 176; x < w; ++x) testing::set_pixel(*picture, x, y, 255, 255, 255);
    }
  }
  for (uint32_t y = 20; y < 28; ++y) {
    // Drawn only in the later picture. Columns 40 to 49 straddle the block edge at 48, and rows 20
    // to 27 lie within block row 1, so blocks 2 and 3 of that row change.
    for (uint32_t x = 40; x < 50; ++x) testing::set_pixel(after, x, y, 255, 0, 0);
  }
  const Bytes old_planes = planes_of(before), new_planes = planes_of(after);
  const std::vector<BlockChange> changes = block_changes({old_planes.data(), w, h}, {new_planes.data(), w, h}, 16);
  // Rounds up to count partial blocks: 13 columns, the last 8 wide, and 6 rows.
  const uint32_t columns = (w + 15) / 16, rows = (h + 15) / 16;
  ASSERT_EQ(changes.size(), size_t{columns} * rows);
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t column = 0; column < columns; ++column) {
      SCOPED_TRACE(::testing::Message() << "block " << column << "," << row);
      const BlockChange change = changes[size_t{row} * columns + column];
      // Tested first because the margin also crosses the bottom row, where the page blocks are
      // expected to be changed.
      if (column * 16 >= 176) {
        EXPECT_EQ(change, BlockChange::kSame);
      } else if (row == 1 && (column == 2 || column == 3)) {
        EXPECT_EQ(change, BlockChange::kChanged) << "under the square";
      } else if (row == rows - 1) {
        EXPECT_EQ(change, BlockChange::kChanged) << "came in at the bottom";
      } else if (row * 16 + 16 + 16 <= h) {
        // Only blocks whose source lies wholly inside the earlier picture get here. Block row 4
        // needs source rows 80 to 95 of 90, so nothing is asserted for it. Plain areas may count
        // as same rather than moved.
        EXPECT_NE(change, BlockChange::kChanged) << "moved up from below";
      }
    }
  }
}

TEST(H264Moves, OneSampleChangedAnywhereInABlockChangesThatBlockAlone) {
  // Three by three whole macroblocks, the picture after moved up by `move` rows (the rows that
  // came in at the bottom are other bytes); each case changes one sample of one plane in the
  // first two macroblock rows, which came from inside the picture before.
  const uint32_t w = 48, h = 48;
  const size_t luma = size_t{w} * h, chroma = luma / 4, chroma_width = w / 2;
  Bytes before(luma + 2 * chroma);
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 7 + i / 13);
  struct Case {
    const char* name;
    size_t offset;
    uint32_t column, row;  // the block it lies in
  };
  // Chroma blocks are 8 x 8 in planes 24 wide: row 3, sample 23 of U falls in block column 2, row
  // 0.
  const Case cases[] = {
      {"luma, a block's first sample", 16 * w + 16, 1, 1},
      {"luma, the last sample of a block's row", 20 * w + 31, 1, 1},
      {"luma, in the second half of a row", 5 * w + 24, 1, 0},
      {"luma, a block's last row", 31 * w + 40, 2, 1},
      {"U, a block's first sample", luma + 8 * chroma_width + 8, 1, 1},
      {"U, the last sample of a block's row", luma + 3 * chroma_width + 23, 2, 0},
      {"V, a block's last sample", luma + chroma + 15 * chroma_width + 15, 1, 1},
      {"V, the picture's first sample", luma + chroma, 0, 0},
  };
  for (const uint32_t move : {0u, 2u, 16u}) {
    Bytes moved = before;
    const auto move_plane = [&](size_t start, uint32_t width, uint32_t height, uint32_t rows) {
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          const size_t at = start + size_t{y} * width + x;
          moved[at] =
              y + rows < height ? before[start + size_t{y + rows} * width + x] : static_cast<uint8_t>(at * 13 + 5);
        }
      }
    };
    // Chroma moves half as many rows, which is why each distance tried is even.
    move_plane(0, w, h, move);
    move_plane(luma, w / 2, h / 2, move / 2);
    move_plane(luma + chroma, w / 2, h / 2, move / 2);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", moved by " << move);
      Bytes after = moved;
      // Flips the lowest bit, the smallest possible difference, so a comparison with any tolerance
      // would fail here.
      after[c.offset] ^= 1;
      const std::vector<BlockChange> changes =
          block_changes({before.data(), w, h}, {after.data(), w, h}, static_cast<int32_t>(move));
      ASSERT_EQ(changes.size(), 9u);
      // Skips the bottom three blocks, which hold rows that came in. Even a move of 16 takes row
      // 31 from row 47, still inside the picture.
      for (uint32_t i = 0; i < 6; ++i) {
        const bool changed_block = i == c.row * 3 + c.column;
        const BlockChange unchanged = move == 0 ? BlockChange::kSame : BlockChange::kMoved;
        EXPECT_EQ(changes[i], changed_block ? BlockChange::kChanged : unchanged) << "block " << i;
      }
    }
  }
}

}  // namespace
}  // namespace jx
