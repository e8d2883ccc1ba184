#include "proto/video_request.h"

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

}  // namespace jx
