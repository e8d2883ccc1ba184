// Our JPEG encoder and decoder beside libjpeg-turbo on the same 1920 x 1080 RGBA pictures: a
// desktop (flat areas, windows with text), a real photo (a landscape from the Debian package
// lomiri-wallpapers-16.04, cropped to 16:9 and reduced by area averaging; a synthetic photo-like
// picture when that file is missing, which the label then says) and noise.
//
// Encoding: both at 4:2:0 with the same quantisation tables (ours for preset 1) and the typical
// Huffman tables; libjpeg-turbo with its accurate integer transform. Decoding: both decoders read
// the same file (ours, preset 1); libjpeg-turbo once as its defaults decode (accurate integer
// transform, smooth chroma upsampling) and once the way ours does (floating-point transform,
// plain chroma replication). Counters: output bytes and PSNR against the source picture (dB).
// Ours runs on the instruction path it measured as fastest ("ours") and on each path the processor
// has ("ours_baseline", "ours_avx2"); the summary names the measured choice.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/jpeg_decoder.h"
#include "media/jpeg_encoder.h"
#include "media/jpeg_path.h"
#include "media/libjpeg_reference.h"
#include "media/scale.h"
#include "media/video_pictures.h"
#include "media_ratio.h"

namespace jx {
namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr uint8_t kPreset = 1;
constexpr const char* kPhotoPath = "/usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg";

uint32_t next(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

void fill(Bytes& rgba, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  for (uint32_t y = y0; y < y0 + h && y < kHeight; ++y) {
    for (uint32_t x = x0; x < x0 + w && x < kWidth; ++x) {
      uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
}

// A desktop: flat background, two windows with title bars and lines of text, a small shaded
// picture with grain, and a task bar.
CapturedFrame desktop_picture() {
  Bytes rgba(size_t(kWidth) * kHeight * 4);
  uint32_t seed = 7;
  fill(rgba, 0, 0, kWidth, kHeight, 32, 96, 160);
  fill(rgba, 0, kHeight - 48, kWidth, 48, 28, 28, 32);
  for (auto [wx, wy, ww, wh] :
       {std::array<uint32_t, 4>{80, 60, 900, 700}, std::array<uint32_t, 4>{1040, 120, 800, 420}}) {
    fill(rgba, wx, wy, ww, wh, 250, 250, 250);
    fill(rgba, wx, wy, ww, 32, 220, 224, 230);
    for (uint32_t line = 0; line < (wh - 60) / 20; ++line) {
      const uint32_t baseline = wy + 48 + line * 20;
      uint32_t x = wx + 16;
      while (x < wx + ww - 40) {
        const uint32_t word = 3 + next(seed) % 8;
        for (uint32_t c = 0; c < word; ++c, x += 8) {
          const uint32_t glyph = next(seed);
          for (uint32_t gy = 0; gy < 11; ++gy)
            for (uint32_t gx = 0; gx < 6; ++gx)
              if ((glyph >> ((gy * 6 + gx) % 24)) & 1) fill(rgba, x + gx, baseline + gy, 1, 1, 20, 20, 20);
        }
        x += 8;
      }
    }
  }
  for (uint32_t y = 600; y < 1000; ++y) {
    for (uint32_t x = 1100; x < 1740; ++x) {
      const int grain = int(next(seed) % 24) - 12;
      auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
      p[0] = clamp(int(x - 1100) * 200 / 640 + grain + 30);
      p[1] = clamp(int(y - 600) * 180 / 400 + grain + 40);
      p[2] = clamp(160 - (int(x + y) - 1700) / 8 + grain);
      p[3] = 255;
    }
  }
  return CapturedFrame{std::move(rgba), kWidth, kHeight};
}

// The landscape photo at 1920 x 1080, or none when the file is missing or unreadable.
std::optional<CapturedFrame> real_photo() {
  std::FILE* file = std::fopen(kPhotoPath, "rb");
  if (file == nullptr) return std::nullopt;
  Bytes jpeg;
  uint8_t chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) jpeg.insert(jpeg.end(), chunk, chunk + n);
  std::fclose(file);
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  CapturedFrame full;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) == 0) {
    full = CapturedFrame{Bytes(size_t(width) * height * 4), uint32_t(width), uint32_t(height)};
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), full.rgba.data(), width, 0, height, TJPF_RGBA, 0) != 0) {
      full.rgba.clear();
    }
  }
  tjDestroy(handle);
  if (full.rgba.empty() || full.width < kWidth || full.height < kHeight) return std::nullopt;
  // The middle band of 16:9, then reduced to 1920 x 1080.
  const uint32_t band_height = std::min(full.height, full.width * 9 / 16);
  const uint32_t band_width = band_height * 16 / 9;
  const uint32_t x0 = (full.width - band_width) / 2, y0 = (full.height - band_height) / 2;
  CapturedFrame band{Bytes(size_t(band_width) * band_height * 4), band_width, band_height};
  for (uint32_t row = 0; row < band_height; ++row) {
    const uint8_t* from = full.rgba.data() + ((size_t(y0) + row) * full.width + x0) * 4;
    std::copy_n(from, size_t(band_width) * 4, band.rgba.data() + size_t(row) * band_width * 4);
  }
  return area_resample(band, kWidth, kHeight);
}

enum Picture { kDesktop, kPhoto, kNoise };
constexpr Picture kPictures[] = {kDesktop, kPhoto, kNoise};

// The photo, read once; synthetic when the file is missing.
const std::optional<CapturedFrame>& loaded_photo() {
  static const std::optional<CapturedFrame> photo = real_photo();
  return photo;
}

bool photo_is_real() { return loaded_photo().has_value(); }

const char* name_of(Picture p) { return p == kDesktop ? "desktop" : p == kPhoto ? "photo" : "noise"; }

const CapturedFrame& picture(Picture p) {
  static const CapturedFrame desktop = desktop_picture();
  static const CapturedFrame photo = photo_is_real() ? *loaded_photo() : testing::photo_picture(kWidth, kHeight);
  static const CapturedFrame noise = testing::busy_picture(kWidth, kHeight, 11);
  return p == kDesktop ? desktop : p == kPhoto ? photo : noise;
}

using testing::psnr;
using testing::ReferenceDecoding;

// libjpeg-turbo with our preset's quantisation tables at 4:2:0.
Bytes turbo_encode(const CapturedFrame& source) {
  static const std::array<uint8_t, 64> luma = jpeg_quantisation_table(kPreset, false);
  static const std::array<uint8_t, 64> chroma = jpeg_quantisation_table(kPreset, true);
  testing::ReferenceEncoding how;
  how.luma_table = &luma;
  how.chroma_table = &chroma;
  return testing::reference_encode(source, how);
}

const Bytes& our_file(Picture p) {
  static const Bytes files[] = {encode_jpeg_file(picture(kDesktop).rgba, kWidth, 0, 0, kWidth, kHeight, kPreset),
                                encode_jpeg_file(picture(kPhoto).rgba, kWidth, 0, 0, kWidth, kHeight, kPreset),
                                encode_jpeg_file(picture(kNoise).rgba, kWidth, 0, 0, kWidth, kHeight, kPreset)};
  return files[p];
}

void label(benchmark::State& state, Picture p) {
  state.SetLabel(p == kPhoto && !photo_is_real() ? "synthetic photo" : name_of(p));
}

using jpeg::VectorPath;

// Ours on the measured path, or on `path` where one is given.
void encode_ours(benchmark::State& state, Picture p, std::optional<VectorPath> path) {
  const CapturedFrame& source = picture(p);
  Bytes file;
  for (auto _ : state) {
    file = path ? jpeg::encode_on_path(*path, source.rgba, kWidth, 0, 0, kWidth, kHeight, kPreset)
                : encode_jpeg_file(source.rgba, kWidth, 0, 0, kWidth, kHeight, kPreset);
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["bytes"] = double(file.size());
  state.counters["psnr_db"] = psnr(decode_jpeg(file)->rgba, source.rgba);
  label(state, p);
}

void encode_turbo(benchmark::State& state, Picture p) {
  const CapturedFrame& source = picture(p);
  Bytes file;
  for (auto _ : state) {
    file = turbo_encode(source);
    benchmark::DoNotOptimize(file.data());
  }
  const Bytes decoded = testing::reference_decode(file, ReferenceDecoding::kDefaults);
  state.counters["bytes"] = double(file.size());
  state.counters["psnr_db"] = psnr(decoded, source.rgba);
  label(state, p);
}

void decode_ours(benchmark::State& state, Picture p, std::optional<VectorPath> path) {
  const Bytes& file = our_file(p);
  Bytes decoded;
  for (auto _ : state) {
    auto result = path ? jpeg::decode_on_path(*path, file) : decode_jpeg(file);
    if (!result.ok()) {
      state.SkipWithError(result.error().text.c_str());
      return;
    }
    decoded = std::move(result->rgba);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.counters["psnr_db"] = psnr(decoded, picture(p).rgba);
  label(state, p);
}

void decode_turbo(benchmark::State& state, Picture p, ReferenceDecoding how) {
  const Bytes& file = our_file(p);
  Bytes decoded;
  for (auto _ : state) {
    // A fresh picture each time, as ours returns one.
    decoded = testing::reference_decode(file, how);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.counters["psnr_db"] = psnr(decoded, picture(p).rgba);
  label(state, p);
}

// "ours" and "ours_<path>" for each path this processor has.
std::vector<std::pair<std::string, std::optional<VectorPath>>> our_variants() {
  std::vector<std::pair<std::string, std::optional<VectorPath>>> variants{{"ours", std::nullopt}};
  for (VectorPath path : jpeg::available_paths())
    variants.emplace_back("ours_" + std::string(jpeg::path_name(path)), path);
  return variants;
}

void register_all() {
  for (Picture p : kPictures) {
    const std::string n = name_of(p);
    for (const auto& [ours, path] : our_variants()) {
      benchmark::RegisterBenchmark(("encode/" + ours + "/" + n).c_str(), encode_ours, p, path)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("decode/" + ours + "/" + n).c_str(), decode_ours, p, path)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("encode/turbo/" + n).c_str(), encode_turbo, p)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/turbo_defaults/" + n).c_str(), decode_turbo, p, ReferenceDecoding::kDefaults)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/turbo_like_ours/" + n).c_str(), decode_turbo, p, ReferenceDecoding::kLikeOurs)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  return jx::bench::run_media_benchmarks(
      argc, argv, "9", jx::register_all, "ours / libjpeg-turbo", [](const jx::bench::MedianRatioReporter& reporter) {
        std::printf("  measured paths: encoder %s, decoder %s\n",
                    std::string(jx::jpeg::path_name(jx::jpeg::encoder_path())).c_str(),
                    std::string(jx::jpeg::path_name(jx::jpeg::decoder_path())).c_str());
        for (const auto& [ours, path] : jx::our_variants()) {
          for (jx::Picture p : jx::kPictures) {
            const std::string n = jx::name_of(p);
            reporter.print_ratio("encode " + n + " " + ours, "encode/" + ours + "/" + n, "encode/turbo/" + n);
          }
        }
        for (const auto& [ours, path] : jx::our_variants()) {
          for (jx::Picture p : jx::kPictures) {
            const std::string n = jx::name_of(p);
            const std::string mine = "decode/" + ours + "/" + n;
            reporter.print_ratio("decode " + n + " " + ours + " (turbo defaults)", mine, "decode/turbo_defaults/" + n);
            reporter.print_ratio("decode " + n + " " + ours + " (turbo like ours)", mine,
                                 "decode/turbo_like_ours/" + n);
          }
        }
        if (!jx::photo_is_real()) {
          std::printf("(photo: %s is missing; a synthetic photo-like picture stood in)\n", jx::kPhotoPath);
        }
      });
}
