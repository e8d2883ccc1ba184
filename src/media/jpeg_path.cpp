/*
 * Picks the fastest instruction path for the JPEG encoder and decoder by timing them on a
 * generated picture. encoder_path and decoder_path look at the forced value first and otherwise
 * return a function-local static, which the language initialises once even when several threads
 * arrive together. That initialiser gives fastest_path the processor's paths and a timer that runs
 * encode_on_path or decode_on_path on the path it is handed.
 */
#include "media/jpeg_path.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace jx::jpeg {
namespace {

// The picture the paths are timed on: at 128 x 64 one encode or decode takes some tens of
// microseconds, so that timing all of a codec's paths costs about a millisecond.
constexpr uint32_t kProbeWidth = 128, kProbeHeight = 64;
constexpr uint8_t kProbePreset = 1;
constexpr int kProbeRuns = 5;

// Half a desktop (flat background, text-like strokes on a window), half a grainy gradient as
// in a photo: the flat blocks, the transform and the entropy coding all take their share.
const Bytes& probe_picture() {
  static const Bytes rgba = [] {
    Bytes out(size_t{kProbeWidth} * kProbeHeight * 4);
    uint32_t seed = 1;
    for (uint32_t y = 0; y < kProbeHeight; ++y) {
      for (uint32_t x = 0; x < kProbeWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        uint8_t* p = &out[(size_t{y} * kProbeWidth + x) * 4];
        if (x < kProbeWidth / 2) {
          const bool window = y >= 16 && x >= 8 && x < kProbeWidth / 2 - 8;
          // Two rows in twelve stay blank like line spacing, as (y / 2) % 6 is 0 for y = 24 and
          // 25; on the other window rows, five of the sixteen values of the top four bits make a
          // dark pixel.
          const bool stroke = window && (y / 2) % 6 != 0 && (seed >> 28) < 5;
          const uint8_t v = stroke ? 24 : window ? 248 : 0;
          p[0] = window ? v : 40, p[1] = window ? v : 100, p[2] = window ? v : 170;
        } else {
          // Runs from -8 to 7, so the sums below are signed and clamped: at y = 0 green can come
          // to -8, which a bare cast would turn into 248.
          const int grain = static_cast<int>(seed >> 28) - 8;
          p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(x) + grain, 0, 255));
          p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(y * 2) + grain, 0, 255));
          p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(255 - x - y / 2) + grain, 0, 255));
        }
        p[3] = 255;
      }
    }
    return out;
  }();
  return rgba;
}

template <typename Work>
std::chrono::nanoseconds time_of(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

VectorPath measured_encoder_path() {
  // Shared by all runs so that its memory is reused; the untimed run in fastest_path has filled it
  // before the first timing.
  Bytes file;
  return fastest_path(available_paths(), kProbeRuns, [&](VectorPath path) {
    return time_of([&] {
      encode_on_path(path, probe_picture(), kProbeWidth, 0, 0, kProbeWidth, kProbeHeight, kProbePreset, file);
    });
  });
}

VectorPath measured_decoder_path() {
  // Encoded once, outside the timing, so that each decoder path is timed on the same bytes.
  const Bytes file = encode_on_path(VectorPath::kBaseline, probe_picture(), kProbeWidth, 0, 0, kProbeWidth,
                                    kProbeHeight, kProbePreset);
  return fastest_path(available_paths(), kProbeRuns,
                      [&](VectorPath path) { return time_of([&] { (void)decode_on_path(path, file); }); });
}

// Lies outside VectorPath's values, so one atomic int holds both the choice and its absence.
constexpr int kNotForced = -1;
std::atomic<int> forced{kNotForced};

std::optional<VectorPath> forced_path() {
  const int value = forced.load(std::memory_order_relaxed);
  if (value == kNotForced) return std::nullopt;
  return static_cast<VectorPath>(value);
}

}  // namespace

std::string_view path_name(VectorPath path) {
  switch (path) {
    case VectorPath::kBaseline:
      return "baseline";
    case VectorPath::kAvx2:
      return "avx2";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

std::span<const VectorPath> available_paths() {
  // Static, so the returned span stays valid after the call.
  static const std::vector<VectorPath> paths = [] {
    std::vector<VectorPath> out{VectorPath::kBaseline};
#if defined(__x86_64__)
    // The decoder's AVX2 code also uses BMI1 and BMI2, which every AVX2 processor has.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) {
      out.push_back(VectorPath::kAvx2);
    }
#endif
    return out;
  }();
  return paths;
}

VectorPath fastest_path(std::span<const VectorPath> paths, int runs, const PathTimer& time_once) {
  // Also the result when `runs` is 0, since no time is then below the maximum.
  VectorPath best = paths.empty() ? VectorPath::kBaseline : paths.front();
  auto best_time = std::chrono::nanoseconds::max();
  for (VectorPath path : paths) {
    (void)time_once(path);
    auto shortest = std::chrono::nanoseconds::max();
    // Interruptions only lengthen a run, so the minimum counts: 48, 40 and 95 microseconds give
    // 40.
    for (int run = 0; run < runs; ++run) shortest = std::min(shortest, time_once(path));
    if (shortest < best_time) {
      best_time = shortest;
      best = path;
    }
  }
  return best;
}

VectorPath encoder_path() {
  // Looked at before the static, so while a path is forced no measurement starts.
  if (auto path = forced_path()) return *path;
  static const VectorPath measured = measured_encoder_path();
  return measured;
}

VectorPath decoder_path() {
  if (auto path = forced_path()) return *path;
  static const VectorPath measured = measured_decoder_path();
  return measured;
}

void force_path(std::optional<VectorPath> path) {
  forced.store(path ? static_cast<int>(*path) : kNotForced, std::memory_order_relaxed);
}

}  // namespace jx::jpeg
