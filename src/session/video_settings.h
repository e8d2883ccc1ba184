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

inline constexpr std::string_view kVideoSettingsSaveFailed = "保存画质失败：{}";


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
