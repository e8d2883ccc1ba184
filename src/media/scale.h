#pragma once
// Reduction of captured pictures to the size the viewer asked for: the scale factor, the
// reduced size, and the two resamplers (area averaging for reductions by more than half,
// bilinear interpolation otherwise). Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/picture.h"
#include "base/rect.h"

namespace jx {

// The limit on the longest edge: a custom edge in pixels, or none for the preset's own limits.
struct ScaleLimit {
  uint8_t preset = 1;
  std::optional<uint16_t> custom_edge;
};

// The factor a width x height picture is multiplied by (may be 1 or more: no reduction).
double scale_factor(uint32_t width, uint32_t height, const ScaleLimit& limit);

// The reduced size for a factor below 1: each side cut toward zero, raised to 2 below 3 and
// rounded down to an even number.
std::pair<uint32_t, uint32_t> reduced_size(uint32_t width, uint32_t height, double factor);

// For each output index of a source length n resampled to m, the (source index, weight) pairs
// covering it; each output's weights add up to n. Requires 0 < m <= n.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> area_resample_weights(uint32_t n, uint32_t m);

// Resamplers from an RGBA picture to out_width x out_height (both non-zero; no larger than the
// source for the area resampler, at most twice its size for the bilinear one); all four
// channels are resampled.
CapturedFrame area_resample(const CapturedFrame& source, uint32_t out_width, uint32_t out_height);
CapturedFrame bilinear_resample(const CapturedFrame& source, uint32_t out_width, uint32_t out_height);
// The same bilinear picture written into `out`, whose pixel buffer is reused when it is large
// enough (every byte is overwritten).
void bilinear_resample_into(const CapturedFrame& source, uint32_t out_width, uint32_t out_height, CapturedFrame& out);
// Only the pixels of `region` (output coordinates, inside out_width x out_height) of the same
// bilinear picture, from `source` (RGBA, `source_width` pixels a row, no padding): row r of the
// region is written at out + r * out_row_bytes. Gives the bytes the whole picture has there.
void bilinear_resample_region(const uint8_t* source, uint32_t source_width, uint32_t source_height,
                              uint32_t out_width, uint32_t out_height, const PictureRect& region, uint8_t* out,
                              size_t out_row_bytes);

// The bilinear resampler uses the best vector instructions the processor has and gives the
// same bytes on each; tests and benchmarks force a lower level to compare them. Any thread.
enum class ScaleInstructions { kBaseline, kAvx2, kAvx512, kBest };
void force_scale_instructions(ScaleInstructions level);
// The level the resamplers use now: the best the processor has, or the lower one forced.
ScaleInstructions scale_instructions_in_use();

// How the scale rule reduces a width x height picture: none when the factor is 1 or more (or
// the reduced size is the picture's own), else the reduced size, by area averaging when either
// side shrinks by more than half, by bilinear interpolation otherwise.
struct Reduction {
  uint32_t width = 0;
  uint32_t height = 0;
  bool by_area = false;
};
std::optional<Reduction> reduction_for(uint32_t width, uint32_t height, const ScaleLimit& limit);
// Reduces `picture` as `reduction` says into `out`, whose pixel buffer is reused when the
// bilinear resampler makes it.
void reduce_into(const CapturedFrame& picture, const Reduction& reduction, CapturedFrame& out);

// Applies the scale rule: the picture unchanged, or reduced as reduction_for says.
CapturedFrame scale_for_limit(CapturedFrame picture, const ScaleLimit& limit);

}  // namespace jx
