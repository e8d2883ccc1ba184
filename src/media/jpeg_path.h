#pragma once
// Which instructions the JPEG encoder and decoder run. Every path gives the same files and the
// same pixels; they differ only in speed, and the widest vectors are not the fastest on every
// processor (some lower their clock while wide vector code runs). So each codec times its paths
// once per process, at its first use, on a small fixed picture, and keeps the fastest.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/picture.h"
#include "base/result.h"

namespace jx::jpeg {

enum class VectorPath : uint8_t {
  kBaseline,  // what every processor of the build's architecture runs (SSE2 on x86-64)
  kAvx2,      // eight single-precision lanes per instruction
};

std::string_view path_name(VectorPath path);

// The paths this processor can run, narrowest first; kBaseline always.
std::span<const VectorPath> available_paths();

// Runs a codec once on `path` and says how long that took.
using PathTimer = std::function<std::chrono::nanoseconds(VectorPath)>;

// The path whose shortest of `runs` timings is the shortest of all; on a tie the earlier path.
// Each path is run once untimed first (code and tables come into the caches), then timed `runs`
// times; the paths one after the other in the order given, so that a clock that wide code
// lowered does not fall on a narrower path's timings.
VectorPath fastest_path(std::span<const VectorPath> paths, int runs, const PathTimer& time_once);

// The path each codec runs: the forced one, else the one measured at the codec's first use.
// Any thread.
VectorPath encoder_path();
VectorPath decoder_path();

// Makes both codecs run `path` (tests and benchmarks comparing the paths); nullopt returns them
// to the measured ones. Any thread.
void force_path(std::optional<VectorPath> path);

// The codecs on a given path; `path` must be one of available_paths(). encode_jpeg_file and
// decode_jpeg run these on the path chosen above.
Bytes encode_on_path(VectorPath path, ByteView rgba, uint32_t picture_width, uint32_t x, uint32_t y, uint32_t width,
                     uint32_t height, uint8_t preset);
// The same into `out`, whose contents it replaces and whose memory it reuses: the measurement
// times the codec rather than the kernel's first touch of fresh pages.
void encode_on_path(VectorPath path, ByteView rgba, uint32_t picture_width, uint32_t x, uint32_t y, uint32_t width,
                    uint32_t height, uint8_t preset, Bytes& out);
Result<CapturedFrame> decode_on_path(VectorPath path, ByteView bytes);

}  // namespace jx::jpeg
