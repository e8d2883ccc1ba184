// Video encoding costs: one frame of the frame encoder when only a small region changed (JPEG
// mode), H.264 frames per second on desktop-like and busy pictures, and the colour conversions
// around H.264 on their own.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "media/colour.h"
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

// The third argument of the colour benchmarks: 1 forces the baseline instructions, 0 lets the
// conversions use the processor's best.
void set_colour_path(benchmark::State& state) {
  const bool baseline = state.range(2) != 0;
  force_baseline_colour_instructions(baseline);
  state.SetLabel(baseline ? "baseline" : "best");
}

// RGBA to I420 as the host does before every H.264 picture (a 1365 x 767 picture pads to 1366 x 768).
void BM_RgbaToI420(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  set_colour_path(state);
  const uint32_t even_width = (width + 1) & ~1u;
  const uint32_t even_height = (height + 1) & ~1u;
  const CapturedFrame picture = testing::busy_picture(width, height);
  Bytes i420(size_t{even_width} * even_height * 3 / 2);
  for (auto _ : state) {
    rgba_to_i420(picture.rgba, width, height, even_width, even_height, i420.data());
    benchmark::DoNotOptimize(i420.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(picture.rgba.size()));
  force_baseline_colour_instructions(false);
}
BENCHMARK(BM_RgbaToI420)->ArgsProduct({{1920}, {1080}, {0, 1}})->Args({1365, 767, 0})->Unit(benchmark::kMicrosecond);

// I420 to RGBA as the viewer does after every decoded H.264 picture, luma rows padded as a
// decoder lays them out.
void BM_I420ToRgba(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  set_colour_path(state);
  const CapturedFrame picture = testing::busy_picture(width, height);
  const uint32_t y_stride = width + 64;
  const uint32_t uv_stride = y_stride / 2;
  const uint32_t even_width = (width + 1) & ~1u;
  const uint32_t even_height = (height + 1) & ~1u;
  Bytes packed(size_t{even_width} * even_height * 3 / 2);
  rgba_to_i420(picture.rgba, width, height, even_width, even_height, packed.data());
  Bytes planes(size_t{y_stride} * even_height + size_t{uv_stride} * even_height);
  for (uint32_t row = 0; row < even_height; ++row) {
    std::memcpy(planes.data() + size_t{row} * y_stride, packed.data() + size_t{row} * even_width, even_width);
  }
  const uint8_t* u_packed = packed.data() + size_t{even_width} * even_height;
  const uint8_t* v_packed = u_packed + size_t{even_width / 2} * (even_height / 2);
  uint8_t* u_plane = planes.data() + size_t{y_stride} * even_height;
  uint8_t* v_plane = u_plane + size_t{uv_stride} * (even_height / 2);
  for (uint32_t row = 0; row < even_height / 2; ++row) {
    std::memcpy(u_plane + size_t{row} * uv_stride, u_packed + size_t{row} * (even_width / 2), even_width / 2);
    std::memcpy(v_plane + size_t{row} * uv_stride, v_packed + size_t{row} * (even_width / 2), even_width / 2);
  }
  const I420View view{planes.data(), u_plane, v_plane, y_stride, uv_stride, width, height};
  for (auto _ : state) {
    Bytes rgba = i420_to_rgba(view);
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width * height * 4);
  force_baseline_colour_instructions(false);
}
BENCHMARK(BM_I420ToRgba)->ArgsProduct({{1920}, {1080}, {0, 1}})->Args({1365, 767, 0})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace jx

BENCHMARK_MAIN();
