#pragma once
// Fixtures for the viewer and end-to-end session tests: message waits, picture builders and a
// picture comparison. Connected transports and condition waits come from tests/support.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/picture.h"
#include "media/video_pictures.h"  // solid_picture
#include "net/transport.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx::testing {

// Waits up to `timeout_ms` for the next message of `kind`, dropping the others.
std::optional<Frame> next_of_kind(Transport& transport, MessageKind kind, int timeout_ms = 3000);

// A smooth picture (gradients) that lossy codecs keep well.
CapturedFrame gradient_picture(uint32_t width, uint32_t height, uint32_t phase = 0);

// One JPEG VideoFrame carrying `tile` at (x, y) of a frame_width x frame_height frame.
VideoFrame jpeg_video_frame(const CapturedFrame& tile, uint32_t x, uint32_t y, uint32_t frame_width,
                            uint32_t frame_height, bool key);

// Peak signal-to-noise ratio in dB over the R, G and B bytes of two equally sized RGBA buffers;
// infinity when they are equal.
double psnr_rgb(ByteView a, ByteView b);

}  // namespace jx::testing
