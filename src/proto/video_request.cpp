/*
 * Converts a picture request to and from the forms its users need: a range check, the three
 * control messages, preset values and display text. The functions keep no state; only
 * apply_video_preset changes the request it is given.
 */
#include "proto/video_request.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace jx {

bool video_request_in_range(const VideoRequest& r) {
  return kVideoModeRange.contains(r.mode) && kVideoQualityRange.contains(r.quality) &&
         kMaxEdgeRange.contains(r.max_edge) && kBitrateKbpsRange.contains(r.bitrate_kbps) &&
         kFpsRange.contains(r.fps);
}

std::array<Control, 3> video_request_controls(const VideoRequest& r) {
  return {Control{Control::SetQualityFps{r.quality, r.fps}},
          Control{Control::VideoCustom{r.max_edge, r.bitrate_kbps, r.fps}},
          Control{Control::SetAdaptProfile{r.mode}}};
}


void apply_video_preset(VideoRequest& settings, uint8_t mode) {
  for (const VideoPreset& preset : kVideoPresets) {
    if (preset.mode != mode) continue;
    settings.mode = mode;
    // The mode number doubles as the quality number, which works because both ranges run from 0 to
    // 2.
    settings.quality = mode;
    settings.bitrate_kbps = preset.bitrate_kbps;
    settings.max_edge = preset.max_edge;
    settings.fps = preset.fps;
    settings.custom_edge = false;
    settings.custom_rate = false;
  }
}

std::string max_edge_label(const VideoRequest& settings) {
  // A typed edge skips the list, so a typed 1920 shows as "1920 px" and a picked one as "1080p".
  if (!settings.custom_edge) {
    for (const MaxEdgeChoice& choice : kMaxEdgeChoices) {
      if (choice.max_edge == settings.max_edge) return std::string(choice.label);
    }
  }
  return std::to_string(settings.max_edge) + " px";
}

std::string bitrate_label(uint32_t bitrate_kbps) {
  char buffer[64];
  // The buffer cannot overflow: the largest input gives "4294967.295", 11 characters.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bitrate_kbps) / 1000.0,
                                     std::chars_format::fixed);
  return std::string(buffer, written.ptr) + " Mbps";
}

uint32_t bitrate_kbps_from_mbps(double mbps) {
  const double kbps = std::round(mbps * 1000.0);
  // These limits come before the cast, since converting NaN or an out-of-range double to an
  // integer is undefined behaviour.
  if (std::isnan(kbps) || kbps <= 0.0) return 0;
  if (kbps >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(kbps);
}

}  // namespace jx
