/*
 * Folds the viewer's messages into one pending request, so the capture loop applies only their net
 * effect. Each message overwrites just the fields it decides and leaves the rest as earlier
 * messages set them, so the order of folding matters. The merge functions and take() hold the same
 * mutex, so a request is never taken half folded.
 */
#include "session/host_requests.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace jx {

void VideoChange::merge(const Control& control) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Control::RequestKeyFrame>) {
          key_frame = true;
        } else if constexpr (std::is_same_v<V, Control::SetQuality>) {
          // Preset mode at this quality; the frame rate stays.
          preset = kVideoQualityRange.clamp(v.quality);
          // `custom` may still hold values from an earlier message; they count only with kCustom.
          mode = Mode::kPreset;
          adapt = Adapt::kOff;
          key_frame = true;
        } else if constexpr (std::is_same_v<V, Control::SetQualityFps>) {
          preset = kVideoQualityRange.clamp(v.quality);
          fps = kFpsRange.clamp(v.fps);
          mode = Mode::kPreset;
          adapt = Adapt::kOff;
          key_frame = true;
        } else if constexpr (std::is_same_v<V, Control::VideoCustom>) {
          mode = Mode::kCustom;
          custom = CustomVideo{kMaxEdgeRange.clamp(v.max_edge),
                               kBitrateKbpsRange.clamp(v.bitrate_kbps)};
          fps = kFpsRange.clamp(v.fps);
          adapt = Adapt::kOff;
          key_frame = true;
        } else if constexpr (std::is_same_v<V, Control::SetAdaptProfile>) {
          // Only custom mode adapts; in preset mode the message means nothing.
          if (mode == Mode::kPreset) return;
          // Also reached with kUnchanged, because only the loop knows the mode in force. Profile 2
          // gives kOn with 2; profile 3 gives kOff with 0.
          adapt = v.profile <= 2 ? Adapt::kOn : Adapt::kOff;
          adapt_profile = v.profile <= 2 ? v.profile : 0;
        } else if constexpr (std::is_same_v<V, Control::SetCaptureArea>) {
          if (v.area) {
            // Only the size is clamped: 100 x 5000 becomes 160 x 4320.
            area = SecondaryArea{v.area->x, v.area->y, std::clamp(v.area->width, kMinAreaWidth, kMaxAreaWidth),
                                 std::clamp(v.area->height, kMinAreaHeight, kMaxAreaHeight)};
          } else {
            // Assigning a bare std::nullopt would clear the outer optional, which means "no
            // change".
            area = std::optional<SecondaryArea>();
          }
          key_frame = true;
        }
      },
      control.value);
}

void HostRequests::merge_control(const Control& control) {
  std::lock_guard lock(mutex_);
  pending_.video.merge(control);
}

void HostRequests::merge_ready() {
  std::lock_guard lock(mutex_);
  pending_.ready = true;
}

void HostRequests::merge_clipboard(std::string text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  pending_.clipboard = std::move(text);
}

HostLoopRequest HostRequests::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, HostLoopRequest{});
}

}  // namespace jx
