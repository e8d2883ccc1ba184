#pragma once
// Scaling a decoded picture to the size the window shows it at, before converting it to RGBA:
// its planes are blended (one byte a sample, chroma at half size) instead of its conversion
// (four bytes a pixel), and only the shown pixels are converted. A picture for the eye, not the
// prescribed reduction of scale.h: bilinear in fixed point, weights in sixty-fourths, each output
// row blended from two source rows and then along the row. An output pixel's bytes depend only
// on its position and the source, so any part gives the bytes the whole picture has there.
// Objects of these classes belong to one thread; they keep what one size pair needs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/rect.h"
#include "media/colour.h"

namespace jx {

class PlaneScaler {
 public:
  // A plane of source_width x source_height samples to out_width x out_height (all non-zero).
  void prepare(uint32_t source_width, uint32_t source_height, uint32_t out_width, uint32_t out_height);
  // Samples [first, end) of output row `y` (inside the output) into out[0, end - first), from
  // `plane`, `stride` bytes a row.
  void row(const uint8_t* plane, size_t stride, uint32_t y, uint32_t first, uint32_t end, uint8_t* out);

  struct Tap {
    uint32_t i0 = 0;
    uint32_t i1 = 0;
    uint8_t weight = 0;  // of i1, in sixty-fourths (0-63)
  };

 private:
  uint32_t source_width_ = 0, source_height_ = 0, out_width_ = 0, out_height_ = 0;
  std::vector<Tap> columns_;
  std::vector<Tap> rows_;
  // Eight output columns at a time, each group's source samples within 16 bytes from its first:
  // where the group starts, whether it fits, and per column the two samples' places in the 16
  // bytes and their weights, as byte shuffles and multiply-adds take them.
  std::vector<uint32_t> group_base_;
  std::vector<uint8_t> group_fits_;
  std::vector<uint8_t> group_places_;
  std::vector<uint8_t> group_weights_;
  std::vector<uint8_t> blended_;  // the two source rows' blend, with room for a 16-byte read
};

class PictureScaler {
 public:
  // The pixels of `region` (output coordinates, inside out_width x out_height) of `picture`
  // scaled to out_width x out_height, as RGBA: row r of the region at out + r * out_row_bytes.
  void region(const I420View& picture, uint32_t out_width, uint32_t out_height, const PictureRect& region, uint8_t* out,
              size_t out_row_bytes);

 private:
  PlaneScaler luma_;
  PlaneScaler chroma_;
  std::vector<uint8_t> y_, u_, v_, odd_row_;
};

}  // namespace jx
