/*
 * Pulls frames off a transport until the wanted kind turns up, and builds RGBA pictures, wraps
 * them as JPEG tiles and scores a decoded result against its source.
 */
#include "viewer_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "media/jpeg_encoder.h"

namespace jx::testing {

std::optional<Frame> next_of_kind(Transport& transport, MessageKind kind, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits let the deadline be checked again; a plain timeout loops on, while a disconnect
    // gives up at once.
    auto received = transport.inbound().recv_for(std::chrono::milliseconds(20));
    if (received.status == RecvStatus::kDisconnected) return std::nullopt;
    if (received.ok() && received.value->kind == kind) return std::move(*received.value);
  }
  return std::nullopt;
}

CapturedFrame gradient_picture(uint32_t width, uint32_t height, uint32_t phase) {
  CapturedFrame picture{Bytes(static_cast<size_t>(width) * height * 4), width, height};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &picture.rgba[(static_cast<size_t>(y) * width + x) * 4];
      // Phase is in the divisor too, so red stays below 255: width 64, phase 0, x 63 gives 251.
      p[0] = static_cast<uint8_t>((x + phase) * 255 / (width + phase));
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>(128 + (x + y) % 64);
      p[3] = 255;
    }
  }
  return picture;
}

VideoFrame jpeg_video_frame(const CapturedFrame& tile, uint32_t x, uint32_t y, uint32_t frame_width,
                            uint32_t frame_height, bool key) {
  VideoFrame frame;
  frame.x = x;
  frame.y = y;
  // The declared size is the tile's own; tests wanting a mismatch overwrite it afterwards.
  frame.width = tile.width;
  frame.height = tile.height;
  frame.frame_width = frame_width;
  frame.frame_height = frame_height;
  frame.data = encode_jpeg_file(tile.rgba, tile.width, 0, 0, tile.width, tile.height, 2);
  frame.key = key;
  return frame;
}

double psnr_rgb(ByteView a, ByteView b) {
  EXPECT_EQ(a.size(), b.size());
  // EXPECT_EQ does not stop the function, so this return keeps the loop from reading past a
  // shorter b.
  if (a.size() != b.size() || a.empty()) return 0;
  double squared = 0;
  size_t samples = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Skips alpha, which would dilute the error.
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    squared += d * d;
    ++samples;
  }
  // Avoids dividing by zero; otherwise a mean squared error of 65.025 gives 30 dB.
  if (squared == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(samples)));
}

}  // namespace jx::testing
