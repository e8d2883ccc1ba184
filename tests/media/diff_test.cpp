#include "media/diff.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/video_pictures.h"

namespace jx::diff_test {
namespace {

using Rects = std::vector<PictureRect>;

struct DiffCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  std::vector<std::pair<uint32_t, uint32_t>> changed_pixels;
  std::optional<Rects> expected;
};

TEST(Diff, ChangedPixelsBecomeMergedTileRectangles) {
  const Rects whole_100x50{{0, 0, 100, 50}};
  const DiffCase cases[] = {
      {"nothing", 100, 50, {}, std::nullopt},
      {"one pixel", 100, 50, {{20, 20}}, Rects{{16, 16, 16, 16}}},
      {"one pixel clipped at the corner", 100, 50, {{99, 49}}, Rects{{96, 48, 4, 2}}},
      {"run across a row of tiles", 100, 50, {{0, 0}, {17, 3}, {40, 15}}, Rects{{0, 0, 48, 16}}},
      {"block grows down while the run below is marked", 100, 50, {{0, 0}, {16, 0}, {0, 16}, {16, 20}, {0, 33}},
       Rects{{0, 0, 32, 32}, {0, 32, 16, 16}}},
      {"four spots", 100, 50, {{0, 0}, {40, 0}, {80, 0}, {0, 40}}, Rects{{0, 0, 16, 16}, {32, 0, 16, 16},
                                                                        {80, 0, 16, 16}, {0, 32, 16, 16}}},
      {"five spots give the whole picture", 100, 50, {{0, 0}, {40, 0}, {80, 0}, {0, 40}, {40, 40}}, whole_100x50},
      // 12 tiles in all; 7 changed is more than 55 % of them.
      {"most tiles changed", 64, 48, {{0, 0}, {16, 0}, {32, 0}, {48, 0}, {0, 16}, {16, 16}, {32, 16}},
       Rects{{0, 0, 64, 48}}},
      // 6 of 12 tiles (50 %) form one rectangle covering 50 % of the pixels: kept.
      {"half the tiles", 64, 48, {{0, 0}, {16, 0}, {32, 0}, {48, 0}, {0, 16}, {16, 16}},
       Rects{{0, 0, 64, 16}, {0, 16, 32, 16}}},
      // 5 of 9 tiles (55.6 % > 55 %) on a picture whose last column and row are narrow.
      {"tile share above the limit", 40, 40, {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}}, Rects{{0, 0, 40, 40}}},
      // 2 of 4 tiles but 80 % of the pixels: the covered area decides.
      {"covered area above the limit", 20, 20, {{0, 0}, {0, 16}}, Rects{{0, 0, 20, 20}}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedFrame before = testing::desktop_picture(c.width, c.height);
    CapturedFrame after = before;
    for (const auto& [x, y] : c.changed_pixels) {
      after.rgba[(static_cast<size_t>(y) * c.width + x) * 4 + 1] ^= 0x40;
    }
    EXPECT_EQ(diff_tiles_16(before.rgba, after.rgba, c.width, c.height), c.expected);
  }
}

TEST(Diff, AlphaIsIgnoredButEveryColourChannelCounts) {
  const CapturedFrame before = testing::desktop_picture(33, 17);
  CapturedFrame alpha_only = before;
  for (size_t i = 3; i < alpha_only.rgba.size(); i += 4) alpha_only.rgba[i] = 0;
  EXPECT_EQ(diff_tiles_16(before.rgba, alpha_only.rgba, 33, 17), std::nullopt);

  for (int channel = 0; channel < 3; ++channel) {
    CapturedFrame after = alpha_only;
    after.rgba[(16 * 33 + 32) * 4 + channel] ^= 1;
    EXPECT_EQ(diff_tiles_16(before.rgba, after.rgba, 33, 17), (Rects{{32, 16, 1, 1}})) << channel;
  }
}

// What the viewer redraws: a codec's change is rarely whole tiles side by side (a moved window
// under H.264 leaves unchanged tiles among changed ones), so nearby tiles gather into one box
// instead of counting as a scattered change of the whole picture.
TEST(Diff, ChangedAreasGatherNearbyTilesIntoBoxes) {
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
    std::vector<std::pair<uint32_t, uint32_t>> tiles;  // (column, row) of tiles with a changed pixel
    std::optional<Rects> expected;
  };
  // 20 × 15 tiles.
  const Rects whole{{0, 0, 320, 240}};
  std::vector<std::pair<uint32_t, uint32_t>> seventeen_far_apart;
  for (uint32_t row = 0; row < 15 && seventeen_far_apart.size() < 17; row += 3) {
    for (uint32_t column = 0; column < 20 && seventeen_far_apart.size() < 17; column += 3) {
      seventeen_far_apart.emplace_back(column, row);
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> diagonal;
  for (uint32_t step = 0; step < 8; ++step) diagonal.emplace_back(2 * step, 2 * step);
  const Case cases[] = {
      {"nothing", 320, 240, {}, std::nullopt},
      {"one tile", 320, 240, {{3, 2}}, Rects{{48, 32, 16, 16}}},
      {"tiles with gaps of one tile make one box", 320, 240, {{2, 2}, {4, 2}, {3, 4}, {5, 5}, {2, 5}, {4, 4}},
       Rects{{32, 32, 64, 64}}},
      {"groups two tiles apart stay apart", 320, 240, {{0, 0}, {3, 0}, {10, 10}, {11, 11}},
       Rects{{0, 0, 16, 16}, {48, 0, 16, 16}, {160, 160, 32, 32}}},
      {"cut at the picture's edge", 100, 50, {{6, 3}}, Rects{{96, 48, 4, 2}}},
      {"more than sixteen areas", 320, 240, seventeen_far_apart, whole},
      {"a chain gathering into most of the picture", 320, 240, diagonal, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedFrame before = testing::desktop_picture(c.width, c.height);
    CapturedFrame after = before;
    for (const auto& [column, row] : c.tiles) {
      const uint32_t x = std::min(column * 16 + 7, c.width - 1);
      const uint32_t y = std::min(row * 16 + 9, c.height - 1);
      after.rgba[(static_cast<size_t>(y) * c.width + x) * 4] ^= 0x20;
    }
    EXPECT_EQ(changed_areas(before.rgba, after.rgba, c.width, c.height), c.expected);
  }
}

// On decoded planes a changed luma sample marks its own tile, a changed chroma sample the tile
// of the 2 x 2 pixels it colours (tiles cut at the picture's edge), and the marked tiles gather
// as in changed_areas; planes with padding after each row.
TEST(Diff, ChangedAreasOfPlanesMarkTheTilesTheSamplesColour) {
  enum Plane { kLuma, kU, kV };
  struct Sample {
    Plane plane;
    uint32_t x;
    uint32_t y;
  };
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
    std::vector<Sample> changed;
    std::optional<Rects> expected;
  };
  const Case cases[] = {
      {"nothing", 64, 48, {}, std::nullopt},
      {"luma", 64, 48, {{kLuma, 20, 5}}, Rects{{16, 0, 16, 16}}},
      {"luma in the cut corner tile", 33, 33, {{kLuma, 32, 32}}, Rects{{32, 32, 1, 1}}},
      {"u at a tile's first pair", 64, 48, {{kU, 8, 8}}, Rects{{16, 16, 16, 16}}},
      {"u at a tile's last pair", 64, 48, {{kU, 7, 7}}, Rects{{0, 0, 16, 16}}},
      {"v of the odd last column and row", 33, 33, {{kV, 16, 16}}, Rects{{32, 32, 1, 1}}},
      {"luma and chroma of neighbours gather", 96, 64, {{kLuma, 3, 3}, {kV, 12, 4}}, Rects{{0, 0, 32, 16}}},
      {"far apart", 128, 64, {{kLuma, 0, 0}, {kU, 60, 30}}, Rects{{0, 0, 16, 16}, {112, 48, 16, 16}}},
      {"v in a row's last samples, past its whole words", 40, 32, {{kV, 19, 3}}, Rects{{32, 0, 8, 16}}},
      // 12 tiles, of which more than 6.6 make the change whole: six are not yet enough, and
      // the rows after them still count.
      {"half the tiles", 48, 64,
       {{kLuma, 8, 8}, {kLuma, 24, 8}, {kLuma, 40, 8}, {kLuma, 8, 24}, {kLuma, 24, 24}, {kLuma, 40, 24}},
       Rects{{0, 0, 48, 32}}},
      {"half the tiles and one in the last row", 48, 64,
       {{kLuma, 8, 8}, {kLuma, 24, 8}, {kLuma, 40, 8}, {kLuma, 8, 24}, {kLuma, 24, 24}, {kLuma, 40, 24},
        {kU, 4, 28}},
       Rects{{0, 0, 48, 64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t chroma_width = (c.width + 1) / 2;
    const uint32_t chroma_height = (c.height + 1) / 2;
    const uint32_t y_stride = c.width + 7;
    const uint32_t uv_stride = chroma_width + 3;
    const CapturedFrame seed = testing::desktop_picture(y_stride, c.height + chroma_height * 2);
    Bytes before(seed.rgba.begin(), seed.rgba.begin() + static_cast<ptrdiff_t>(size_t{y_stride} * c.height +
                                                                                2 * size_t{uv_stride} * chroma_height));
    Bytes after = before;
    const size_t u_offset = size_t{y_stride} * c.height;
    const size_t v_offset = u_offset + size_t{uv_stride} * chroma_height;
    for (const Sample& sample : c.changed) {
      const size_t at = sample.plane == kLuma ? size_t{sample.y} * y_stride + sample.x
                                              : (sample.plane == kU ? u_offset : v_offset) +
                                                    size_t{sample.y} * uv_stride + sample.x;
      after[at] ^= 0x10;
    }
    auto view = [&](const Bytes& planes) {
      return I420View{planes.data(), planes.data() + u_offset, planes.data() + v_offset, y_stride, uv_stride,
                      c.width, c.height};
    };
    EXPECT_EQ(changed_areas_i420(view(before), view(after)), c.expected);
  }
}

TEST(Diff, ChangedRowsSpanFromTheFirstToTheLastDifferingRow) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> changed;  // (x, y) of changed pixels
    std::optional<RowSpan> expected;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"first row", {{0, 0}}, RowSpan{0, 1}},
      {"last pixel", {{32, 16}}, RowSpan{16, 17}},
      {"rows far apart", {{5, 3}, {1, 11}}, RowSpan{3, 12}},
      {"one row in the middle", {{20, 8}}, RowSpan{8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedFrame before = testing::desktop_picture(33, 17);
    CapturedFrame after = before;
    for (const auto& [x, y] : c.changed) after.rgba[(size_t{y} * 33 + x) * 4 + 2] ^= 0x01;
    EXPECT_EQ(changed_rows(before.rgba, after.rgba, 33 * 4, 17), c.expected);
  }
  // Unlike the tile comparison, every byte counts: the H.264 path skips only equal pictures.
  const CapturedFrame before = testing::desktop_picture(33, 17);
  CapturedFrame alpha_only = before;
  alpha_only.rgba[(size_t{9} * 33 + 4) * 4 + 3] = 7;
  EXPECT_EQ(changed_rows(before.rgba, alpha_only.rgba, 33 * 4, 17), (RowSpan{9, 10}));
}

// A picture brought up to date in place is compared a band at a time: whichever bands it is cut
// into, in whatever order, and with bands where nothing changed left out, the findings equal
// those of the whole pictures, for changes within one band, across band edges and everywhere.
TEST(Diff, BandByBandFindingsEqualTheWholePictures) {
  const uint32_t w = 100, h = 50;
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> changes = {
      {},
      {{20, 20}},
      {{99, 49}},
      {{0, 15}, {0, 16}},                         // rows on both sides of a tile edge
      {{0, 0}, {40, 0}, {80, 0}, {0, 40}},        // four spots
      {{0, 0}, {40, 0}, {80, 0}, {0, 40}, {40, 40}},  // five: the whole picture
      {{5, 6}, {5, 7}, {5, 8}, {60, 13}, {61, 14}},   // rows cut by bands of 7
  };
  const std::vector<std::pair<uint32_t, uint32_t>> cuts[] = {
      {{0, 50}},                                        // one band
      {{0, 16}, {16, 16}, {32, 16}, {48, 2}},          // tile rows
      {{0, 7}, {7, 7}, {14, 7}, {21, 7}, {28, 7}, {35, 7}, {42, 8}},  // odd bands
      {{42, 8}, {21, 21}, {0, 21}},                     // out of order
  };
  for (size_t c = 0; c < changes.size(); ++c) {
    const CapturedFrame before = testing::desktop_picture(w, h);
    CapturedFrame after = before;
    for (const auto& [x, y] : changes[c]) after.rgba[(size_t{y} * w + x) * 4 + 1] ^= 0x40;
    for (size_t k = 0; k < std::size(cuts); ++k) {
      SCOPED_TRACE("change " + std::to_string(c) + ", cut " + std::to_string(k));
      BandDiff bands(w, h);
      for (const auto& [top, count] : cuts[k]) {
        const size_t from = size_t{top} * w * 4, bytes = size_t{count} * w * 4;
        const ByteView old_rows(before.rgba.data() + from, bytes), new_rows(after.rgba.data() + from, bytes);
        bands.compare(old_rows, new_rows, top, count);
      }
      EXPECT_EQ(bands.rows(), changed_rows(before.rgba, after.rgba, size_t{w} * 4, h));
      EXPECT_EQ(bands.tiles_16(), diff_tiles_16(before.rgba, after.rgba, w, h));

      // Shown only each band's changed rows, without their old pixels, as a refresh asked for
      // changed rows alone shows them: the same rows.
      for (const bool with_tiles : {false, true}) {
        BandDiff rows_only(w, h, with_tiles);
        for (const auto& [top, count] : cuts[k]) {
          const size_t from = size_t{top} * w * 4, bytes = size_t{count} * w * 4;
          const std::optional<RowSpan> changed =
              changed_rows(ByteView(before.rgba.data() + from, bytes), ByteView(after.rgba.data() + from, bytes),
                           size_t{w} * 4, count);
          if (!changed) continue;
          rows_only.compare(ByteView{}, ByteView(after.rgba.data() + size_t{top + changed->first} * w * 4,
                                                 size_t{changed->end - changed->first} * w * 4),
                            top + changed->first, changed->end - changed->first);
        }
        EXPECT_EQ(rows_only.rows(), changed_rows(before.rgba, after.rgba, size_t{w} * 4, h));
        EXPECT_EQ(rows_only.tiles_16().has_value(), bands.tiles_16().has_value());
      }
    }
  }
}

}  // namespace
}  // namespace jx::diff_test
