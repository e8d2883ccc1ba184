#pragma once
// Colour conversion between RGBA pictures and planar I420 (BT.601 limited range), as the
// H.264 encoder feeds and the H.264 decoder delivers them. Pure functions, any thread.

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/rect.h"

namespace jx {

// Studio-swing BT.601 values of one RGB pixel (Y) or one 2 x 2 block mean (U, V).
uint8_t rgb_to_y(uint32_t r, uint32_t g, uint32_t b);
uint8_t rgb_to_u(uint32_t r, uint32_t g, uint32_t b);
uint8_t rgb_to_v(uint32_t r, uint32_t g, uint32_t b);

// Converts an RGBA picture of `width` x `height` into I420 of `even_width` x `even_height`
// (each equal to the picture's side or one larger; the extra column and row repeat the last
// ones). `out` receives the Y plane, then U and V of half width and half height, and must
// hold even_width * even_height * 3 / 2 bytes. Alpha is ignored.
void rgba_to_i420(ByteView rgba, uint32_t width, uint32_t height, uint32_t even_width,
                  uint32_t even_height, uint8_t* out);
// The same conversion of only the picture's rows [first_row, end_row): `out` already holds the
// conversion of a picture that differs from this one in no other row; the I420 rows those rows
// touch (whole 2 x 2 blocks, and the padding row after a changed last row) are rewritten, the
// others are left as they are. The result equals a whole conversion.
void rgba_to_i420_part(ByteView rgba, uint32_t width, uint32_t height, uint32_t even_width, uint32_t even_height,
                       uint32_t first_row, uint32_t end_row, uint8_t* out);

// One decoded I420 picture as the decoder exposes it: three plane pointers, the luma stride
// and one stride shared by both chroma planes (bytes per row).
struct I420View {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  uint32_t y_stride = 0;
  uint32_t uv_stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// RGBA bytes (alpha 255), rows top to bottom without padding, width * height * 4 bytes.
Bytes i420_to_rgba(const I420View& picture);
// The same bytes written into `out`, which is resized to width * height * 4: memory it
// already holds is reused and every byte is overwritten, so a buffer of the right size needs
// neither allocation nor clearing.
void i420_to_rgba_into(const I420View& picture, Bytes& out);
// Only the pixels of `area` (inside the picture; otherwise nothing is written), into `out`, an
// RGBA picture of picture.width x picture.height without row padding: the same bytes the whole
// conversion puts there. The rest of `out` is left as it is.
void i420_to_rgba_area(const I420View& picture, const PictureRect& area, uint8_t* out);

// Rows [first_row, first_row + rows) of the picture (inside it; otherwise nothing is written)
// into `out`, rows × width × 4 bytes without padding: the bytes the whole conversion gives them.
void i420_to_rgba_rows(const I420View& picture, uint32_t first_row, uint32_t rows, uint8_t* out);

// The RGBA of the picture's pixel (x, y), inside it, into out[0..3].
void i420_pixel_rgba(const I420View& picture, uint32_t x, uint32_t y, uint8_t* out);

// A picture's planes packed one after another without padding: luma, then the two chroma planes
// of half the size rounded up. Their size in bytes, and the view of such bytes.
size_t packed_i420_size(uint32_t width, uint32_t height);
I420View packed_i420(const uint8_t* bytes, uint32_t width, uint32_t height);
// The same view of `bytes` when they are exactly such planes of width × height; none otherwise.
std::optional<I420View> packed_i420_of(ByteView bytes, uint32_t width, uint32_t height);

// Both conversions use AVX2 where the processor has it and give the same bytes either way.
// Tests force the baseline instructions to compare the two paths. Any thread.
void force_baseline_colour_instructions(bool forced);

}  // namespace jx
