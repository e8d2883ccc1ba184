#pragma once
// The picture a viewer asks of the host, and the ranges both ends hold it to.
//
// The viewer keeps one request per remote device (session/video_settings.h stores it) and sends
// it as three control messages; the host's capture loop limits each value it receives to the
// same ranges before it uses it. Plain values and pure functions; any thread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <string>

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

// What the video settings editor offers: presets, listed sizes and rates, and their labels.
// The field bounds under the names the settings editor reads.
inline constexpr uint16_t kMinMaxEdge = kMaxEdgeRange.min;
inline constexpr uint16_t kMaxMaxEdge = kMaxEdgeRange.max;
inline constexpr uint8_t kMinFps = kFpsRange.min;
inline constexpr uint8_t kMaxFps = kFpsRange.max;

struct VideoPreset {
  uint8_t mode;
  std::string_view label;
  uint32_t bitrate_kbps;
  uint16_t max_edge;
  uint8_t fps;
};
inline constexpr std::array<VideoPreset, 3> kVideoPresets = {{
    {0, "低延迟", 2000, 1280, 60},
    {1, "均衡", 4000, 1920, 30},
    {2, "高画质", 12000, 2560, 60},
}};

struct MaxEdgeChoice {
  uint16_t max_edge;
  std::string_view label;
};
inline constexpr std::array<MaxEdgeChoice, 5> kMaxEdgeChoices = {{
    {1280, "720p"},
    {1920, "1080p"},
    {2560, "1440p"},
    {3840, "4K"},
    {7680, "8K"},
}};
// The bitrate list in Mbps; stored as 1000 times these values.
inline constexpr std::array<uint32_t, 7> kBitrateChoicesMbps = {1, 2, 4, 8, 12, 20, 50};
inline constexpr std::array<std::string_view, 3> kQualityLabels = {"快速", "标准", "精细"};

inline constexpr std::string_view kVideoRequestSaveFailed = "保存画质失败：{}";

// Applies the preset numbered `mode` (0..2; other numbers change nothing): bitrate, longest edge
// and frame rate from the table, `quality` = `mode`, both custom flags cleared.
void apply_video_preset(VideoRequest& settings, uint8_t mode);

// "720p" … "8K" for a listed `max_edge` without `custom_edge`; otherwise "{n} px".
std::string max_edge_label(const VideoRequest& settings);
// "{} Mbps" with kbps / 1000 as the shortest decimal number: 4000 gives "4 Mbps", 2500 "2.5 Mbps".
std::string bitrate_label(uint32_t bitrate_kbps);
// A bitrate typed in Mbps: times 1000, rounded to the nearest integer (halves away from zero),
// limited to 0..4,294,967,295; not a number gives 0.
uint32_t bitrate_kbps_from_mbps(double mbps);

}  // namespace jx
