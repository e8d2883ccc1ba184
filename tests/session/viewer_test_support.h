#pragma once
// Fixtures for the viewer and end-to-end session tests: connected transports over 127.0.0.1,
// waiting helpers, picture builders and a picture comparison.

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "base/picture.h"
#include "media/video_pictures.h"  // solid_picture
#include "net/transport.h"
#include "proto/frame.h"
#include "proto/messages.h"

namespace jx::testing {

// Two transports joined by a TCP connection on 127.0.0.1, `viewer` dialled, `host` accepted,
// each with the session cipher installed.
struct TransportPairs {
  Transport viewer;
  Transport host;
};
TransportPairs connected_transports();

// Waits up to `timeout_ms` for the next message of `kind`, dropping the others.
std::optional<Frame> next_of_kind(Transport& transport, MessageKind kind, int timeout_ms = 3000);

// Polls `condition` every 5 ms for up to `timeout_ms`.
template <typename F>
bool wait_until(F condition, int timeout_ms = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A smooth picture (gradients) that lossy codecs keep well.
CapturedFrame gradient_picture(uint32_t width, uint32_t height, uint32_t phase = 0);

// One JPEG VideoFrame carrying `tile` at (x, y) of a frame_width x frame_height frame.
VideoFrame jpeg_video_frame(const CapturedFrame& tile, uint32_t x, uint32_t y, uint32_t frame_width,
                            uint32_t frame_height, bool key);

// Peak signal-to-noise ratio in dB over the R, G and B bytes of two equally sized RGBA buffers;
// infinity when they are equal.
double psnr_rgb(ByteView a, ByteView b);

}  // namespace jx::testing
