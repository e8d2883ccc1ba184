// Video encoding costs: one frame of the frame encoder when only a small region changed (JPEG
// mode), and H.264 frames per second on desktop-like and busy pictures.

#include <benchmark/benchmark.h>

#include <vector>

#include "media/frame_encoder.h"
#include "media/h264_encoder.h"
#include "media/video_pictures.h"

namespace jx {
namespace {

// A blinking caret-sized block in the text area: the typical change of an idle desktop.
void toggle_caret(CapturedFrame& picture, uint32_t step) {
  const uint8_t level = (step & 1) ? 20 : 236;
  for (uint32_t y = 200; y < 218; ++y) {
    for (uint32_t x = 300; x < 302; ++x) testing::set_pixel(picture, x, y, level, level, level);
  }
}

void BM_EncodeVideoFrameSmallChange(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  FrameEncoder encoder(kCodecJpegTiles);
  CapturedFrame picture = testing::desktop_picture(width, height);
  (void)encode_video_frame(encoder, picture, true);
  uint32_t step = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    toggle_caret(picture, ++step);
    CapturedFrame copy = picture;
    state.ResumeTiming();
    const auto frames = encode_video_frame(encoder, std::move(copy), false);
    for (const VideoFrame& f : frames) bytes += f.data.size();
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeVideoFrameSmallChange)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

enum PictureKind { kDesktop = 0, kBusy = 1 };

void BM_H264FramesPerSecond(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  const auto kind = static_cast<PictureKind>(state.range(2));
  std::vector<CapturedFrame> pictures;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    pictures.push_back(kind == kDesktop ? testing::desktop_picture(width, height, seed)
                                        : testing::busy_picture(width, height, seed));
  }
  const uint32_t bitrate = h264_bitrate(width, height, 1, std::nullopt);
  auto encoder = create_h264_encoder(width, height, 1, 30, bitrate, false);
  if (!encoder.ok()) {
    state.SkipWithError(encoder.error().text.c_str());
    return;
  }
  size_t index = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const CapturedFrame& picture = pictures[index++ % pictures.size()];
    auto encoded = encode_h264(**encoder, picture.rgba, width, height, false);
    if (!encoded.ok()) {
      state.SkipWithError(encoded.error().text.c_str());
      return;
    }
    bytes += encoded->size();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.SetLabel(kind == kDesktop ? "desktop" : "busy");
}
BENCHMARK(BM_H264FramesPerSecond)
    ->Args({1920, 1080, kDesktop})
    ->Args({1920, 1080, kBusy})
    ->Args({1280, 720, kDesktop})
    ->Args({1280, 720, kBusy})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace jx

BENCHMARK_MAIN();
