// The viewer's picture assembly per 1920 x 1080 H.264 picture: decode, find what changed and lay
// it into the shared picture (ViewerVideo::handle), for a 96 x 96 box moving 8 pixels a picture
// on a still desktop and for a desktop scrolled 4 rows a picture. The pictures are encoded once
// before timing; each iteration hands the same sequence to a fresh viewer. For comparison: the
// library's decode alone (what the assembly adds is the difference) and whole conversions.
//
//   taskset -c 6 build/bench/viewer_video_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "media/diff.h"
#include "media/h264_decoder.h"
#include "media/h264_encoder.h"
#include "session/viewer_video.h"

namespace jx::bench {
namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kPictures = 120;

CapturedFrame desktop(uint32_t shift) {
  CapturedFrame picture{Bytes(size_t{kWidth} * kHeight * 4), kWidth, kHeight};
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &picture.rgba[(size_t{y} * kWidth + x) * 4];
      const uint32_t row = y + shift;
      p[0] = static_cast<uint8_t>((row / 20) % 2 == 0 ? 230 : 40 + x % 64);
      p[1] = static_cast<uint8_t>(200 - (row % 50));
      p[2] = static_cast<uint8_t>((x * 3 + row) % 256);
      p[3] = 255;
    }
  }
  return picture;
}

std::vector<VideoFrame> encoded(bool scroll) {
  H264EncoderConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = 60;
  config.bitrate = 12'000'000;
  auto encoder = H264Encoder::create(config);
  std::vector<VideoFrame> frames;
  if (!encoder.ok()) return frames;
  const CapturedFrame still = desktop(0);
  for (int i = 0; i < kPictures; ++i) {
    CapturedFrame picture = scroll ? desktop(static_cast<uint32_t>(i) * 4) : still;
    if (!scroll) {
      const uint32_t left = 100 + 8 * static_cast<uint32_t>(i);
      for (uint32_t y = 300; y < 396; ++y) {
        for (uint32_t x = left; x < left + 96; ++x) std::memset(&picture.rgba[(size_t{y} * kWidth + x) * 4], 250, 3);
      }
    }
    auto unit = encoder.value()->encode(picture.rgba, kWidth, kHeight, i == 0);
    if (!unit.ok()) return {};
    VideoFrame frame;
    frame.width = frame.frame_width = kWidth;
    frame.height = frame.frame_height = kHeight;
    frame.key = i == 0;
    frame.data = *unit;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Reports the time per picture of `pictures` handled per iteration.
void count_pictures(benchmark::State& state, size_t pictures) {
  state.counters["ms/picture"] = benchmark::Counter(static_cast<double>(pictures) * 1e-3,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void assemble(benchmark::State& state, bool scroll) {
  const std::vector<VideoFrame> frames = encoded(scroll);
  if (frames.empty()) {
    state.SkipWithError("encoder failed");
    return;
  }
  for (auto _ : state) {
    ViewerVideo video(kCodecH264);
    SharedRemoteFrame shared;
    for (const VideoFrame& frame : frames) benchmark::DoNotOptimize(video.handle(frame, shared, 0));
  }
  count_pictures(state, frames.size());
}

// Hands the encoded sequence to a fresh library decoder in each iteration: `each(decoder, frames)`.
template <typename Each>
void with_fresh_decoder(benchmark::State& state, bool scroll, Each each) {
  const std::vector<VideoFrame> frames = encoded(scroll);
  if (frames.empty()) {
    state.SkipWithError("encoder failed");
    return;
  }
  for (auto _ : state) {
    auto decoder = H264Decoder::create();
    if (!decoder.ok()) {
      state.SkipWithError("decoder failed");
      return;
    }
    each(*decoder.value(), frames);
  }
  count_pictures(state, frames.size());
}

// For comparison: every picture converted whole and compared with the shown one as RGBA.
void convert_whole(benchmark::State& state, bool scroll) {
  with_fresh_decoder(state, scroll, [](H264Decoder& decoder, const std::vector<VideoFrame>& frames) {
    Bytes shown;
    Bytes spare;
    for (const VideoFrame& frame : frames) {
      std::optional<CapturedFrame> picture = decoder.decode(frame.data, std::move(spare));
      if (!picture) continue;
      if (shown.size() == picture->rgba.size()) {
        benchmark::DoNotOptimize(changed_areas(shown, picture->rgba, picture->width, picture->height));
      }
      std::swap(shown, picture->rgba);
      spare = std::move(picture->rgba);
    }
  });
}

// For comparison: the library's decode alone, nothing compared, converted or stored.
void decode_only(benchmark::State& state, bool scroll) {
  with_fresh_decoder(state, scroll, [](H264Decoder& decoder, const std::vector<VideoFrame>& frames) {
    for (const VideoFrame& frame : frames) benchmark::DoNotOptimize(decoder.decode_planes(frame.data));
  });
}

BENCHMARK_CAPTURE(decode_only, box, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(decode_only, scroll, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(convert_whole, box, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(convert_whole, scroll, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(assemble, box, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(assemble, scroll, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace jx::bench

BENCHMARK_MAIN();
