#pragma once
// The viewer's video request per remote device and the small JSON files that keep it.
//
// Each peer key (a device ID, or the address text of a connection by address) has its own file
// "video/<sha256 hex of the key>.json" in the data directory; the empty key holds the defaults
// for devices without a file of their own. Files are rewritten whole with `write_file_atomic`.
// Reading never fails: a missing or invalid file counts as absent. Thread-safe (no state).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "proto/video_request.h"

namespace jx {

// The stored form of a viewer's request: every field is required in a file, each within the
// ranges of proto/video_request.h.
using VideoSettings = VideoRequest;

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

inline constexpr std::string_view kVideoSettingsSaveFailed = "保存画质失败：{}";

// Applies the preset numbered `mode` (0..2; other numbers change nothing): bitrate, longest edge
// and frame rate from the table, `quality` = `mode`, both custom flags cleared.
void apply_video_preset(VideoSettings& settings, uint8_t mode);

// "720p" … "8K" for a listed `max_edge` without `custom_edge`; otherwise "{n} px".
std::string max_edge_label(const VideoSettings& settings);
// "{} Mbps" with kbps / 1000 as the shortest decimal number: 4000 gives "4 Mbps", 2500 "2.5 Mbps".
std::string bitrate_label(uint32_t bitrate_kbps);
// A bitrate typed in Mbps: times 1000, rounded to the nearest integer (halves away from zero),
// limited to 0..4,294,967,295; not a number gives 0.
uint32_t bitrate_kbps_from_mbps(double mbps);

// data_dir()/"video"/"<lower-case hex SHA-256 of the key's UTF-8 bytes>.json".
fs::path video_settings_path(std::string_view peer_key);

// The compact file form: the seven keys in field order, no spaces.
std::string video_settings_to_json(const VideoSettings& settings);
// The file form back: an object with the seven keys in any order (unknown keys ignored) or an
// array of the seven values in field order; nothing when a key is missing or repeated, a value
// has the wrong type or is out of range, or anything but white space follows.
std::optional<VideoSettings> parse_video_settings(std::string_view text);

// The peer's own file, or nothing when it is missing, unreadable or invalid.
std::optional<VideoSettings> read_video_settings_file(std::string_view peer_key);
// The peer's file, else the new-device defaults file (empty key), else the built-in defaults.
VideoSettings load_video_settings(std::string_view peer_key);
// Writes the peer's file atomically (creating the "video" folder). Error: "保存画质失败：{}".
Status save_video_settings(std::string_view peer_key, const VideoSettings& settings);

}  // namespace jx
