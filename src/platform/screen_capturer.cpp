/*
 * Provides what a capturer without drawing notices needs, a deterministic test picture, and two
 * painters that edit a CapturedFrame in place. TestPatternCapturer::capture takes the next picture
 * number, fills the gradient and bar, then blends the pointer block through
 * composite_premultiplied_argb. The picture number is the only state that advances between
 * captures, so pixels depend only on it, the size and whether the pointer is drawn. Both painters
 * cut their area to the frame before touching memory.
 */
#include "platform/screen_capturer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace jx {

// The base version hears of no drawing, so it returns false however the wait ended. Without
// `wake`, a zero or negative timeout returns at once.
bool ScreenCapturer::wait_for_drawing(int64_t timeout_ms, const ThreadWake* wake) {
  if (wake) {
    (void)wake->wait_for(timeout_ms);
  } else if (timeout_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  }
  return false;
}

Rgb test_pattern_pixel(uint32_t x, uint32_t y, uint64_t n, uint32_t width) {
  const uint64_t w = std::max<uint32_t>(width, 1);
  // Adding w before subtracting keeps the unsigned value from going below zero: with width 100, n
  // = 30 and x = 10 this is (10 + 100 - 30) % 100 = 80.
  const auto gx = static_cast<uint32_t>((x + w - n % w) % w);  // the gradient scrolls right by n
  const uint64_t bar = (n * 4) % w;
  // The bar is cut at the right edge, not wrapped: with width 100 and n = 24 it starts at 96 and
  // covers only columns 96 to 99.
  if (x >= bar && x < bar + 16) return {255, 255, 0};
  return {static_cast<uint8_t>(gx), static_cast<uint8_t>(y), static_cast<uint8_t>((gx + y) / 2)};
}

PixelPoint test_pattern_pointer(uint64_t n, ScreenSize size) {
  // Subtracting the block's 8 pixels keeps it wholly inside the picture; the floor of 1 avoids a
  // modulo by zero on tiny screens. For picture 300 at 1920 × 1080, x is 2100 % 1912 = 188 and y
  // is 1500 % 1072 = 428.
  const int64_t w = std::max(size.width - 8, 1);
  const int64_t h = std::max(size.height - 8, 1);
  return {static_cast<int32_t>((static_cast<int64_t>(n % 1'000'000) * 7) % w),
          static_cast<int32_t>((static_cast<int64_t>(n % 1'000'000) * 5) % h)};
}

Result<CapturedFrame> TestPatternCapturer::capture() {
  // Checked before the picture number is taken, so a failed capture does not use one up.
  if (size_.width <= 0 || size_.height <= 0) return Error(kEmptyScreenError);
  const uint64_t n = frame_index_++;
  CapturedFrame frame;
  frame.width = static_cast<uint32_t>(size_.width);
  frame.height = static_cast<uint32_t>(size_.height);
  frame.rgba.resize(static_cast<size_t>(frame.width) * frame.height * 4);
  // The same pixels as test_pattern_pixel, computed a row at a time: the gradient column steps
  // by one with a wrap, so no division is needed per pixel.
  const uint32_t w = frame.width;
  // Column 0 of the formula in test_pattern_pixel. A change to either place must be made in both,
  // or the picture no longer matches that function.
  const uint32_t first_column = static_cast<uint32_t>((w - n % w) % w);
  const uint64_t bar = (n * 4) % w;
  uint8_t* out = frame.rgba.data();
  for (uint32_t y = 0; y < frame.height; ++y) {
    uint32_t gx = first_column;
    for (uint32_t x = 0; x < w; ++x) {
      if (x >= bar && x < bar + 16) {
        out[0] = 255;
        out[1] = 255;
        out[2] = 0;
      } else {
        out[0] = static_cast<uint8_t>(gx);
        out[1] = static_cast<uint8_t>(y);
        out[2] = static_cast<uint8_t>((gx + y) / 2);
      }
      out[3] = 255;
      out += 4;
      if (++gx == w) gx = 0;
    }
  }
  if (draw_cursor_) {
    const PixelPoint p = test_pattern_pointer(n, size_);
    std::vector<uint32_t> block(64, 0xFFFFFFFFu);
    composite_premultiplied_argb(frame, p.x, p.y, 8, 8, block);
  }
  return frame;
}

void blank_rectangles(CapturedFrame& frame, std::span<const PixelRect> rects) {
  const int64_t fw = frame.width;
  const int64_t fh = frame.height;
  for (const PixelRect& r : rects) {
    const int64_t x0 = std::clamp<int64_t>(r.x, 0, fw);
    const int64_t y0 = std::clamp<int64_t>(r.y, 0, fh);
    // An empty rectangle is skipped before its right and bottom edges are used. The others are
    // clamped at both ends, so one reaching from -10 to 20 paints columns 0 to 19, and one wholly
    // outside paints nothing.
    if (r.empty()) continue;
    const int64_t x1 = std::clamp<int64_t>(r.right(), 0, fw);
    const int64_t y1 = std::clamp<int64_t>(r.bottom(), 0, fh);
    for (int64_t y = y0; y < y1; ++y) {
      uint8_t* row = frame.rgba.data() + (static_cast<size_t>(y) * fw + x0) * 4;
      for (int64_t x = x0; x < x1; ++x, row += 4) {
        row[0] = row[1] = row[2] = 0;
        row[3] = 255;
      }
    }
  }
}

void composite_premultiplied_argb(CapturedFrame& frame, int32_t left, int32_t top, int32_t width,
                                  int32_t height, std::span<const uint32_t> argb) {
  // An image with fewer values than width × height is not drawn at all, which keeps the index
  // below within `argb`.
  if (width <= 0 || height <= 0 || argb.size() < static_cast<size_t>(width) * height) return;
  const int64_t fw = frame.width;
  const int64_t fh = frame.height;
  const int64_t x0 = std::max<int64_t>(left, 0);
  const int64_t y0 = std::max<int64_t>(top, 0);
  // The sum is made in 64 bits so that a position near the int32 limit cannot overflow.
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(left) + width, fw);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(top) + height, fh);
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      const uint32_t s = argb[static_cast<size_t>(y - top) * width + (x - left)];
      const uint32_t a = s >> 24;
      if (a == 0) continue;
      uint8_t* d = frame.rgba.data() + (static_cast<size_t>(y) * fw + x) * 4;
      const uint32_t sc[3] = {(s >> 16) & 0xFF, (s >> 8) & 0xFF, s & 0xFF};
      for (int i = 0; i < 3; ++i) {
        // The source is already multiplied by its alpha, so only the old pixel is scaled; 127
        // rounds to nearest. With alpha 128, source 128 and old value 100 this is 128 + 12827 /
        // 255 = 178. The cap below matters when a colour exceeds its alpha.
        const uint32_t v = sc[i] + (d[i] * (255 - a) + 127) / 255;
        d[i] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
      }
      d[3] = 255;
    }
  }
}

}  // namespace jx
