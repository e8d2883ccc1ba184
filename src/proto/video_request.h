#pragma once
// The picture a viewer asks of the host, and the ranges both ends hold it to.
//
// The viewer keeps one request per remote device (session/video_settings.h stores it) and sends
// it as three control messages; the host's capture loop limits each value it receives to the
// same ranges before it uses it. Plain values and pure functions; any thread.

#include <algorithm>
#include <array>
#include <cstdint>

#include "proto/messages.h"

namespace jx {

// A closed range [min, max] of one field.
template <typename T>
struct ValueRange {
  T min;
  T max;

  constexpr bool contains(uint64_t value) const { return value >= min && value <= max; }
  // The value moved to the nearer end when it lies outside.
  constexpr T clamp(uint64_t value) const { return static_cast<T>(std::clamp<uint64_t>(value, min, max)); }
};

inline constexpr ValueRange<uint8_t> kVideoModeRange{0, 2};        // 0 low latency, 1 balanced, 2 high quality
inline constexpr ValueRange<uint8_t> kVideoQualityRange{0, 2};     // 0 fast, 1 standard, 2 fine
inline constexpr ValueRange<uint16_t> kMaxEdgeRange{640, 7680};    // longest edge in pixels
inline constexpr ValueRange<uint32_t> kBitrateKbpsRange{500, 100'000};
inline constexpr ValueRange<uint8_t> kFpsRange{10, 60};

// The defaults are the balanced preset. `custom_edge` and `custom_rate` only tell the editor
// whether a value was typed rather than picked from its list; they never go on the wire.
struct VideoRequest {
  uint8_t mode = 1;              // kVideoModeRange: the preset last chosen; the host's adaptation profile
  uint8_t quality = 1;           // kVideoQualityRange
  uint16_t max_edge = 1920;      // kMaxEdgeRange
  uint32_t bitrate_kbps = 4000;  // kBitrateKbpsRange
  bool custom_edge = false;
  bool custom_rate = false;
  uint8_t fps = 30;              // kFpsRange

  bool operator==(const VideoRequest&) const = default;
};

// True when every field lies inside its range.
bool video_request_in_range(const VideoRequest& request);

// The control messages that carry a request to the host, in the order they are sent:
// SetQualityFps (quality, fps), VideoCustom (max_edge, bitrate_kbps, fps), SetAdaptProfile (mode).
std::array<Control, 3> video_request_controls(const VideoRequest& request);

}  // namespace jx
