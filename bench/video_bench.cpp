// Video costs, each beside a reference in the same process with interleaved repetitions:
// - our H.264 path (RGBA to I420 with our conversion, then OpenH264 through our wrapper) against
//   OpenH264 called directly with the same parameters on libyuv's conversion of the same pictures;
// - our RGBA to I420 and I420 to RGBA against libyuv's (libyuv rounds differently; ours keeps its
//   own formulas), on the processor's best instructions and on the baseline ones;
// - our bilinear reduction of hosts wider than 1920 pixels against libyuv's bilinear ARGB scaler
//   (libyuv uses fixed-point weights; ours keeps its single-precision rule), into a picture
//   that already exists, as the host reuses its buffers;
// - one frame of the frame encoder when only a small region changed (JPEG mode), and a box
//   moving over a still desktop in both codecs, on their own.
// A summary prints ours / reference from the medians.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale_argb.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/colour.h"
#include "media/frame_encoder.h"
#include "media/h264_encoder.h"
#include "media/scale.h"
#include "media/video_pictures.h"
#include "media_ratio.h"

namespace jx {
namespace {

enum PictureKind { kDesktop, kPhoto, kBusy };
constexpr PictureKind kKinds[] = {kDesktop, kPhoto, kBusy};

const char* name_of(PictureKind kind) { return kind == kDesktop ? "desktop" : kind == kPhoto ? "photo" : "busy"; }

// Four different pictures of a kind, so that the encoders see motion.
std::vector<CapturedFrame> pictures_of(PictureKind kind, uint32_t width, uint32_t height) {
  std::vector<CapturedFrame> pictures;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    pictures.push_back(kind == kDesktop ? testing::desktop_picture(width, height, seed)
                       : kind == kPhoto ? testing::photo_picture(width, height, seed)
                                        : testing::busy_picture(width, height, seed));
  }
  return pictures;
}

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

// A 96 x 96 box moving 16 pixels a frame over a still desktop: the frame encoder in the
// session's default custom mode, with the codec agreed in the handshake. Each iteration is one
// captured picture (the copy the capturer would have made is not timed).
void BM_EncodeVideoFrameMovingBox(benchmark::State& state, uint8_t codec) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  FrameEncoder encoder(codec);
  encoder.custom = CustomVideo{1920, 4000};
  encoder.fps = 60;
  const CapturedFrame desktop = testing::desktop_picture(width, height);
  (void)encode_video_frame(encoder, desktop, true);
  uint32_t step = 0;
  size_t bytes = 0;
  CapturedFrame picture = desktop;
  for (auto _ : state) {
    state.PauseTiming();
    // The box leaves its old place (the desktop shows again) and appears at the next one.
    const uint32_t old_x = 100 + (step % 100) * 16;
    ++step;
    const uint32_t new_x = 100 + (step % 100) * 16;
    for (uint32_t y = 700; y < 796; ++y) {
      const size_t row = size_t{y} * width * 4;
      std::memcpy(picture.rgba.data() + row + old_x * 4, desktop.rgba.data() + row + old_x * 4, 96 * 4);
      for (uint32_t x = new_x; x < new_x + 96; ++x) testing::set_pixel(picture, x, y, 200, 30, uint8_t(step));
    }
    CapturedFrame copy;
    if (!encoder.spare_pixels.empty()) copy.rgba = std::exchange(encoder.spare_pixels, Bytes{});
    copy.rgba.assign(picture.rgba.begin(), picture.rgba.end());
    copy.width = width;
    copy.height = height;
    state.ResumeTiming();
    const auto frames = encode_video_frame(encoder, std::move(copy), false);
    for (const VideoFrame& f : frames) bytes += f.data.size();
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr uint8_t kPreset = 1;
constexpr uint32_t kFps = 30;

// Our path: the wrapper converts and encodes.
void h264_ours(benchmark::State& state, PictureKind kind) {
  const std::vector<CapturedFrame> pictures = pictures_of(kind, kWidth, kHeight);
  auto encoder = create_h264_encoder(kWidth, kHeight, kPreset, kFps, h264_bitrate(kWidth, kHeight, kPreset, {}), false);
  if (!encoder.ok()) {
    state.SkipWithError(encoder.error().text.c_str());
    return;
  }
  size_t index = 0, bytes = 0;
  for (auto _ : state) {
    auto encoded = encode_h264(**encoder, pictures[index++ % pictures.size()].rgba, kWidth, kHeight, false);
    if (!encoded.ok()) {
      state.SkipWithError(encoded.error().text.c_str());
      return;
    }
    bytes += encoded->size();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.SetLabel(name_of(kind));
}

// The reference: libyuv's conversion and OpenH264 driven directly, with the parameters our
// wrapper sets (complexity by preset from the start).
void h264_direct(benchmark::State& state, PictureKind kind) {
  const std::vector<CapturedFrame> pictures = pictures_of(kind, kWidth, kHeight);
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    state.SkipWithError("WelsCreateSVCEncoder");
    return;
  }
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt params;
  std::memset(&params, 0, sizeof params);
  encoder->GetDefaultParams(&params);
  params.iUsageType = CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = kWidth;
  params.iPicHeight = kHeight;
  params.iTargetBitrate = static_cast<int>(h264_bitrate(kWidth, kHeight, kPreset, {}));
  params.iRCMode = RC_BITRATE_MODE;
  params.fMaxFrameRate = kFps;
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.bEnableFrameSkip = false;
  params.iMultipleThreadIdc = 0;
  params.bEnableDenoise = false;
  params.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(kPreset);
  if (encoder->InitializeExt(&params) != 0) {
    state.SkipWithError("InitializeExt");
    WelsDestroySVCEncoder(encoder);
    return;
  }
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  Bytes i420(size_t{kWidth} * kHeight * 3 / 2);
  uint8_t* y = i420.data();
  uint8_t* u = y + size_t{kWidth} * kHeight;
  uint8_t* v = u + size_t{kWidth} * kHeight / 4;
  size_t index = 0, bytes = 0;
  for (auto _ : state) {
    const CapturedFrame& picture = pictures[index++ % pictures.size()];
    // libyuv names formats by the 32-bit word: RGBA bytes in memory are its "ABGR".
    libyuv::ABGRToI420(picture.rgba.data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight);
    SSourcePicture source;
    std::memset(&source, 0, sizeof source);
    source.iColorFormat = videoFormatI420;
    source.iStride[0] = kWidth;
    source.iStride[1] = source.iStride[2] = kWidth / 2;
    source.pData[0] = y;
    source.pData[1] = u;
    source.pData[2] = v;
    source.iPicWidth = kWidth;
    source.iPicHeight = kHeight;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (encoder->EncodeFrame(&source, &info) != 0) {
      state.SkipWithError("EncodeFrame");
      break;
    }
    Bytes out;
    if (info.eFrameType != videoFrameTypeSkip) {
      for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        size_t size = 0;
        for (int nal = 0; nal < l.iNalCount; ++nal) size += static_cast<size_t>(l.pNalLengthInByte[nal]);
        out.insert(out.end(), l.pBsBuf, l.pBsBuf + size);
      }
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.SetLabel(name_of(kind));
}

// RGBA to I420 as the host does before every H.264 picture.
void rgba_to_i420_ours(benchmark::State& state, bool baseline) {
  force_baseline_colour_instructions(baseline);
  const CapturedFrame picture = testing::busy_picture(kWidth, kHeight);
  Bytes i420(size_t{kWidth} * kHeight * 3 / 2);
  for (auto _ : state) {
    rgba_to_i420(picture.rgba, kWidth, kHeight, kWidth, kHeight, i420.data());
    benchmark::DoNotOptimize(i420.data());
    benchmark::ClobberMemory();
  }
  force_baseline_colour_instructions(false);
  state.SetLabel(baseline ? "baseline" : "best");
}

void rgba_to_i420_libyuv(benchmark::State& state) {
  const CapturedFrame picture = testing::busy_picture(kWidth, kHeight);
  Bytes i420(size_t{kWidth} * kHeight * 3 / 2);
  uint8_t* y = i420.data();
  uint8_t* u = y + size_t{kWidth} * kHeight;
  uint8_t* v = u + size_t{kWidth} * kHeight / 4;
  for (auto _ : state) {
    libyuv::ABGRToI420(picture.rgba.data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight);
    benchmark::DoNotOptimize(i420.data());
    benchmark::ClobberMemory();
  }
}

// I420 planes laid out as a decoder gives them: luma rows padded to a larger stride.
struct PaddedI420 {
  Bytes planes;
  I420View view;
};

PaddedI420 padded_i420() {
  const CapturedFrame picture = testing::busy_picture(kWidth, kHeight);
  Bytes packed(size_t{kWidth} * kHeight * 3 / 2);
  rgba_to_i420(picture.rgba, kWidth, kHeight, kWidth, kHeight, packed.data());
  PaddedI420 out;
  const uint32_t y_stride = kWidth + 64, uv_stride = y_stride / 2;
  out.planes.resize(size_t{y_stride} * kHeight + size_t{uv_stride} * kHeight);
  uint8_t* u_plane = out.planes.data() + size_t{y_stride} * kHeight;
  uint8_t* v_plane = u_plane + size_t{uv_stride} * (kHeight / 2);
  const uint8_t* u_packed = packed.data() + size_t{kWidth} * kHeight;
  const uint8_t* v_packed = u_packed + size_t{kWidth / 2} * (kHeight / 2);
  for (uint32_t row = 0; row < kHeight; ++row) {
    std::memcpy(out.planes.data() + size_t{row} * y_stride, packed.data() + size_t{row} * kWidth, kWidth);
  }
  for (uint32_t row = 0; row < kHeight / 2; ++row) {
    std::memcpy(u_plane + size_t{row} * uv_stride, u_packed + size_t{row} * (kWidth / 2), kWidth / 2);
    std::memcpy(v_plane + size_t{row} * uv_stride, v_packed + size_t{row} * (kWidth / 2), kWidth / 2);
  }
  out.view = I420View{out.planes.data(), u_plane, v_plane, y_stride, uv_stride, kWidth, kHeight};
  return out;
}

// I420 to RGBA as the viewer does after every decoded H.264 picture, into a new picture.
void i420_to_rgba_ours(benchmark::State& state, bool baseline) {
  force_baseline_colour_instructions(baseline);
  const PaddedI420 source = padded_i420();
  for (auto _ : state) {
    Bytes rgba = i420_to_rgba(source.view);
    benchmark::DoNotOptimize(rgba.data());
  }
  force_baseline_colour_instructions(false);
  state.SetLabel(baseline ? "baseline" : "best");
}

void i420_to_rgba_libyuv(benchmark::State& state) {
  const PaddedI420 source = padded_i420();
  const I420View& v = source.view;
  for (auto _ : state) {
    Bytes rgba(size_t{kWidth} * kHeight * 4);
    libyuv::I420ToABGR(v.y, int(v.y_stride), v.u, int(v.uv_stride), v.v, int(v.uv_stride), rgba.data(), kWidth * 4,
                       kWidth, kHeight);
    benchmark::DoNotOptimize(rgba.data());
  }
}

// The host sizes whose pictures are reduced bilinearly to 1920 x 1080.
constexpr std::pair<uint32_t, uint32_t> kScaledHosts[] = {{2560, 1440}, {3840, 2160}};
constexpr uint32_t kScaledWidth = 1920, kScaledHeight = 1080;

std::string host_name(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

void scale_ours(benchmark::State& state, uint32_t width, uint32_t height, ScaleInstructions level) {
  force_scale_instructions(level);
  const CapturedFrame source = testing::desktop_picture(width, height);
  CapturedFrame out;
  bilinear_resample_into(source, kScaledWidth, kScaledHeight, out);
  for (auto _ : state) {
    bilinear_resample_into(source, kScaledWidth, kScaledHeight, out);
    benchmark::DoNotOptimize(out.rgba.data());
    benchmark::ClobberMemory();
  }
  force_scale_instructions(ScaleInstructions::kBest);
}

void scale_libyuv(benchmark::State& state, uint32_t width, uint32_t height) {
  const CapturedFrame source = testing::desktop_picture(width, height);
  Bytes out(size_t{kScaledWidth} * kScaledHeight * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(source.rgba.data(), int(width * 4), int(width), int(height), out.data(), int(kScaledWidth * 4),
                      int(kScaledWidth), int(kScaledHeight), libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void register_all() {
  benchmark::RegisterBenchmark("frame_encoder/small_change/1920x1080", BM_EncodeVideoFrameSmallChange)
      ->Args({1920, 1080})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("frame_encoder/moving_box/h264/1920x1080", BM_EncodeVideoFrameMovingBox, kCodecH264)
      ->Args({1920, 1080})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("frame_encoder/moving_box/jpeg/1920x1080", BM_EncodeVideoFrameMovingBox, kCodecJpegTiles)
      ->Args({1920, 1080})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("frame_encoder/moving_box/h264/2560x1440", BM_EncodeVideoFrameMovingBox, kCodecH264)
      ->Args({2560, 1440})
      ->Unit(benchmark::kMillisecond);
  for (PictureKind kind : kKinds) {
    const std::string n = name_of(kind);
    benchmark::RegisterBenchmark(("h264/ours/" + n).c_str(), h264_ours, kind)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("h264/direct/" + n).c_str(), h264_direct, kind)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("rgba_to_i420/ours", rgba_to_i420_ours, false)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("rgba_to_i420/ours_baseline", rgba_to_i420_ours, true)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("rgba_to_i420/libyuv", rgba_to_i420_libyuv)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("i420_to_rgba/ours", i420_to_rgba_ours, false)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("i420_to_rgba/ours_baseline", i420_to_rgba_ours, true)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("i420_to_rgba/libyuv", i420_to_rgba_libyuv)->Unit(benchmark::kMicrosecond);
  for (const auto& [width, height] : kScaledHosts) {
    const std::string n = host_name(width, height);
    benchmark::RegisterBenchmark(("scale/ours/" + n).c_str(), scale_ours, width, height, ScaleInstructions::kBest)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("scale/ours_avx2/" + n).c_str(), scale_ours, width, height, ScaleInstructions::kAvx2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("scale/ours_baseline/" + n).c_str(), scale_ours, width, height,
                                 ScaleInstructions::kBaseline)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("scale/libyuv/" + n).c_str(), scale_libyuv, width, height)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  return jx::bench::run_media_benchmarks(
      argc, argv, "9", jx::register_all, "ours / reference at 1920 x 1080",
      [](const jx::bench::MedianRatioReporter& reporter) {
        for (jx::PictureKind kind : jx::kKinds) {
          const std::string n = jx::name_of(kind);
          reporter.print_ratio("H.264 " + n + " / OpenH264 direct", "h264/ours/" + n, "h264/direct/" + n);
        }
        reporter.print_ratio("RGBA to I420 / libyuv", "rgba_to_i420/ours", "rgba_to_i420/libyuv");
        reporter.print_ratio("RGBA to I420 (baseline) / libyuv", "rgba_to_i420/ours_baseline", "rgba_to_i420/libyuv");
        reporter.print_ratio("I420 to RGBA / libyuv", "i420_to_rgba/ours", "i420_to_rgba/libyuv");
        reporter.print_ratio("I420 to RGBA (baseline) / libyuv", "i420_to_rgba/ours_baseline", "i420_to_rgba/libyuv");
        for (const auto& [width, height] : jx::kScaledHosts) {
          const std::string n = jx::host_name(width, height);
          reporter.print_ratio("bilinear " + n + " to 1920x1080 / libyuv", "scale/ours/" + n, "scale/libyuv/" + n);
          reporter.print_ratio("bilinear " + n + " (AVX2) / libyuv", "scale/ours_avx2/" + n, "scale/libyuv/" + n);
          reporter.print_ratio("bilinear " + n + " (baseline) / libyuv", "scale/ours_baseline/" + n,
                               "scale/libyuv/" + n);
        }
      });
}
