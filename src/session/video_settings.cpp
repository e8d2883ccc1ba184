/*
 * Turns a viewer's video request into compact JSON text and back, and stores one such text per
 * peer key. Loading goes from the path to the file's text and then to a strict parse, which yields
 * a complete record or nothing. One table of seven names ties the parser together: a position in
 * it selects the member to fill, the slot of the array form and the flag that catches a repeated
 * key. A lookup that finds no valid file still ends with a usable record.
 */
#include "session/video_settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "crypto/sha256.h"

namespace jx {
namespace {

using Json = nlohmann::json;

// The keys of the file form, in field order; the array form uses the same order.
constexpr std::array<std::string_view, 7> kFieldKeys = {"mode",        "quality",     "max_edge", "bitrate_kbps",
                                                        "custom_edge", "custom_rate", "fps"};

// Accepts whole JSON numbers only: 30 passes, 30.0 and "30" do not. The limit check comes before
// the narrowing cast, so for an 8-bit member 256 is refused instead of wrapping to 0. On failure
// `out` keeps its value.
template <typename T>
bool take_unsigned(const Json& value, T& out) {
  uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    // A number written with a minus sign is held as signed: -0 passes as 0, while -1 is refused
    // before the cast could make it huge.
    const int64_t signed_number = value.get<int64_t>();
    if (signed_number < 0) return false;
    number = static_cast<uint64_t>(signed_number);
  } else {
    return false;
  }
  if (number > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(number);
  return true;
}

bool take_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// `index` is a position in kFieldKeys, so the cases and that table must change together. Earlier
// members stay set when a later one fails; the parser then discards the whole record.
bool set_field(VideoSettings& settings, size_t index, const Json& value) {
  switch (index) {
    case 0:
      return take_unsigned(value, settings.mode);
    case 1:
      return take_unsigned(value, settings.quality);
    case 2:
      return take_unsigned(value, settings.max_edge);
    case 3:
      return take_unsigned(value, settings.bitrate_kbps);
    case 4:
      return take_bool(value, settings.custom_edge);
    case 5:
      return take_bool(value, settings.custom_rate);
    case 6:
      return take_unsigned(value, settings.fps);
    default:
      return false;
  }
}

std::optional<size_t> field_index(std::string_view key) {
  for (size_t i = 0; i < kFieldKeys.size(); ++i) {
    if (kFieldKeys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace


// Hashing gives a file name of fixed length and plain characters whatever the key contains, such
// as the colon of an address.
fs::path video_settings_path(std::string_view peer_key) {
  return data_dir() / "video" / (to_hex(sha256(peer_key)) + ".json");
}

std::string video_settings_to_json(const VideoSettings& s) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string out = "{\"mode\":" + std::to_string(s.mode) + ",\"quality\":" + std::to_string(s.quality) +
                    ",\"max_edge\":" + std::to_string(s.max_edge) +
                    ",\"bitrate_kbps\":" + std::to_string(s.bitrate_kbps) + ",\"custom_edge\":" + flag(s.custom_edge) +
                    ",\"custom_rate\":" + flag(s.custom_rate) + ",\"fps\":" + std::to_string(s.fps) + "}";
  return out;
}

std::optional<VideoSettings> parse_video_settings(std::string_view text) {
  // The library would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Repeated keys of the record make the file invalid; the library would keep the last one.
  bool repeated = false;
  std::array<bool, kFieldKeys.size()> seen_key{};
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means the outermost object, so {"mode":1,"x":{"mode":2}} is no repeat.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (auto index = field_index(parsed.get_ref<const std::string&>())) {
        if (seen_key[*index]) repeated = true;
        seen_key[*index] = true;
      }
    }
    // False would only drop the element, not stop the parse, hence the separate flag.
    return true;
  };
  const Json json = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (json.is_discarded() || repeated) return std::nullopt;

  VideoSettings settings;
  if (json.is_object()) {
    for (size_t i = 0; i < kFieldKeys.size(); ++i) {
      const auto found = json.find(std::string(kFieldKeys[i]));
      if (found == json.end() || !set_field(settings, i, *found)) return std::nullopt;
    }
  } else if (json.is_array()) {
    // The exact size also keeps json[i] within bounds, which the const operator does not check.
    if (json.size() != kFieldKeys.size()) return std::nullopt;
    for (size_t i = 0; i < kFieldKeys.size(); ++i) {
      if (!set_field(settings, i, json[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!video_request_in_range(settings)) return std::nullopt;
  return settings;
}

std::optional<VideoSettings> read_video_settings_file(std::string_view peer_key) {
  auto text = read_file(video_settings_path(peer_key));
  if (!text.ok()) return std::nullopt;
  return parse_video_settings(*text);
}

VideoSettings load_video_settings(std::string_view peer_key) {
  // An invalid file is skipped as a whole; its good fields are not merged with the defaults.
  if (auto own = read_video_settings_file(peer_key)) return *own;
  if (auto defaults = read_video_settings_file("")) return *defaults;
  return VideoSettings{};
}

Status save_video_settings(std::string_view peer_key, const VideoSettings& settings) {
  Status written = write_file_atomic(video_settings_path(peer_key), video_settings_to_json(settings));
  if (!written.ok()) return Error(format_text(kVideoSettingsSaveFailed, {written.error().text}), written.error().kind);
  return Ok{};
}

}  // namespace jx
