// Our JPEG encoder and decoder beside libjpeg-turbo (baseline, 4:2:0, accurate transform, a
// quality with the same luminance scale as preset 1) on the same 1920 x 1080 pictures. After
// the runs a summary prints ours / theirs for every pair.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "media/jpeg_decoder.h"
#include "media/jpeg_encoder.h"

namespace {

using jx::Bytes;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kTurboQuality = 83;  // libjpeg scales the typical tables by 2 - 0.02 q: 0.34 at 83

uint32_t next(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

void fill(Bytes& rgba, int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = y0; y < y0 + h && y < kHeight; ++y) {
    for (int x = x0; x < x0 + w && x < kWidth; ++x) {
      uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
}

// A desktop: flat background, two windows with title bars and lines of text, a photo-like
// region of smooth shading with grain, and a task bar.
Bytes desktop_picture() {
  Bytes rgba(size_t(kWidth) * kHeight * 4);
  uint32_t seed = 7;
  fill(rgba, 0, 0, kWidth, kHeight, 32, 96, 160);
  fill(rgba, 0, kHeight - 48, kWidth, 48, 28, 28, 32);
  for (auto [wx, wy, ww, wh] : {std::array{80, 60, 900, 700}, std::array{1040, 120, 800, 420}}) {
    fill(rgba, wx, wy, ww, wh, 250, 250, 250);
    fill(rgba, wx, wy, ww, 32, 220, 224, 230);
    for (int line = 0; line < (wh - 60) / 20; ++line) {
      const int baseline = wy + 48 + line * 20;
      int x = wx + 16;
      while (x < wx + ww - 40) {
        const int word = 3 + next(seed) % 8;
        for (int c = 0; c < word; ++c, x += 8) {
          const uint32_t glyph = next(seed);
          for (int gy = 0; gy < 11; ++gy)
            for (int gx = 0; gx < 6; ++gx)
              if ((glyph >> ((gy * 6 + gx) % 24)) & 1) fill(rgba, x + gx, baseline + gy, 1, 1, 20, 20, 20);
        }
        x += 8;
      }
    }
  }
  for (int y = 600; y < 1000; ++y) {  // the photo
    for (int x = 1100; x < 1740; ++x) {
      const int grain = int(next(seed) % 24) - 12;
      auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
      p[0] = clamp((x - 1100) * 200 / 640 + grain + 30);
      p[1] = clamp((y - 600) * 180 / 400 + grain + 40);
      p[2] = clamp(160 - (x + y - 1700) / 8 + grain);
      p[3] = 255;
    }
  }
  return rgba;
}

// Busy: every pixel different (a noisy picture, the worst case for both encoders).
Bytes busy_picture() {
  Bytes rgba(size_t(kWidth) * kHeight * 4);
  uint32_t seed = 11;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const uint32_t v = next(seed);
    rgba[i] = uint8_t(v), rgba[i + 1] = uint8_t(v >> 8), rgba[i + 2] = uint8_t(v >> 16), rgba[i + 3] = 255;
  }
  return rgba;
}

const Bytes& picture(int which) {
  static const Bytes desktop = desktop_picture();
  static const Bytes busy = busy_picture();
  return which == 0 ? desktop : busy;
}

const char* name_of(int which) { return which == 0 ? "desktop" : "busy"; }

Bytes turbo_encode(tjhandle handle, const Bytes& rgba) {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgba.data(), kWidth, 0, kHeight, TJPF_RGBA, &buffer, &size, TJSAMP_420, kTurboQuality,
              TJFLAG_ACCURATEDCT);
  Bytes out(buffer, buffer + size);
  tjFree(buffer);
  return out;
}

void BM_OurEncode(benchmark::State& state) {
  const Bytes& rgba = picture(int(state.range(0)));
  size_t size = 0;
  for (auto _ : state) {
    Bytes file = jx::encode_jpeg_file(rgba, kWidth, 0, 0, kWidth, kHeight, 1);
    size = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["bytes"] = double(size);
  state.SetLabel(name_of(int(state.range(0))));
}

void BM_TurboEncode(benchmark::State& state) {
  const Bytes& rgba = picture(int(state.range(0)));
  tjhandle handle = tjInitCompress();
  size_t size = 0;
  for (auto _ : state) {
    Bytes file = turbo_encode(handle, rgba);
    size = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  tjDestroy(handle);
  state.counters["bytes"] = double(size);
  state.SetLabel(name_of(int(state.range(0))));
}

// Both decoders read the same file: ours, preset 1.
const Bytes& our_file(int which) {
  static const Bytes desktop = jx::encode_jpeg_file(picture(0), kWidth, 0, 0, kWidth, kHeight, 1);
  static const Bytes busy = jx::encode_jpeg_file(picture(1), kWidth, 0, 0, kWidth, kHeight, 1);
  return which == 0 ? desktop : busy;
}

void BM_OurDecode(benchmark::State& state) {
  const Bytes& file = our_file(int(state.range(0)));
  for (auto _ : state) {
    auto decoded = jx::decode_jpeg(file);
    if (!decoded.ok()) state.SkipWithError(decoded.error().text.c_str());
    benchmark::DoNotOptimize(decoded->rgba.data());
  }
  state.SetLabel(name_of(int(state.range(0))));
}

void BM_TurboDecode(benchmark::State& state) {
  const Bytes& file = our_file(int(state.range(0)));
  tjhandle handle = tjInitDecompress();
  Bytes rgba(size_t(kWidth) * kHeight * 4);
  for (auto _ : state) {
    Bytes out(size_t(kWidth) * kHeight * 4);
    if (tjDecompress2(handle, file.data(), file.size(), out.data(), kWidth, 0, kHeight, TJPF_RGBA,
                      TJFLAG_ACCURATEDCT) != 0) {
      state.SkipWithError(tjGetErrorStr2(handle));
    }
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(handle);
  state.SetLabel(name_of(int(state.range(0))));
}

BENCHMARK(BM_OurEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps every run's time so that the summary can set ours beside theirs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The fastest repetition of each benchmark: the least disturbed by other work on the machine.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto [it, added] = times_.emplace(run.run_name.str(), run.GetAdjustedRealTime());
      if (!added) it->second = std::min(it->second, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    std::printf("\nours / libjpeg-turbo (time ratio, lower is better):\n");
    for (const char* step : {"Encode", "Decode"}) {
      for (int which : {0, 1}) {
        const std::string arg = "/" + std::to_string(which);
        auto ours = times_.find(std::string("BM_Our") + step + arg);
        auto theirs = times_.find(std::string("BM_Turbo") + step + arg);
        if (ours == times_.end() || theirs == times_.end()) continue;
        std::printf("  %s %-8s %7.2f ms vs %7.2f ms  ratio %.2f\n", step, name_of(which), ours->second, theirs->second,
                    ours->second / theirs->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions unless the command line asks otherwise; the summary takes the fastest.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  bool asked = false;
  for (char* a : args) asked = asked || std::string(a).rfind("--benchmark_repetitions", 0) == 0;
  if (!asked) args.push_back(repetitions.data());
  argc = int(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
