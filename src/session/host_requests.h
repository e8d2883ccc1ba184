#pragma once
// What the viewer asked of the host's picture between two passes of the capture loop.
//
// The control messages that change the video (key frame, quality, frame rate, custom video,
// adaptation profile, capture area), the pointer handover (Ready) and clipboard text only ever
// mean "from now on": the receive thread folds each into one `HostLoopRequest` instead of queuing
// it, and the capture loop takes the whole at the start of its next pass. Folding is exact:
// applying the folded request leaves the loop in the state that applying each message in turn
// would, so a flood of them costs the host neither memory nor time in the loop.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "media/frame_encoder.h"
#include "proto/messages.h"
#include "proto/video_request.h"
#include "session/video_settings.h"

namespace jx {

// Limits of a capture area (the video limits are those of session/video_settings.h).
inline constexpr uint32_t kMinAreaWidth = 160, kMaxAreaWidth = 7680;
inline constexpr uint32_t kMinAreaHeight = 120, kMaxAreaHeight = 4320;

// The video changes of a run of control messages, with the limits already applied.
struct VideoChange {
  enum class Mode : uint8_t { kUnchanged, kPreset, kCustom };
  enum class Adapt : uint8_t { kUnchanged, kOff, kOn };

  bool key_frame = false;
  std::optional<uint8_t> preset;  // 0..2
  std::optional<uint32_t> fps;    // 10..60
  Mode mode = Mode::kUnchanged;
  CustomVideo custom;  // with kCustom
  Adapt adapt = Adapt::kUnchanged;
  // With kOn: 0..2. Adaptation starts only when the loop is in custom mode once `mode` applies,
  // from the custom edge, bit rate and frame rate it then has.
  uint8_t adapt_profile = 0;
  // Set: the new capture area (none: the whole screen).
  std::optional<std::optional<SecondaryArea>> area;

  // Folds one control message in, after everything folded so far. Variants that do not touch
  // the video are ignored.
  void merge(const Control& control);

  bool operator==(const VideoChange&) const = default;
};

struct HostLoopRequest {
  VideoChange video;
  bool ready = false;                    // the viewer draws the pointer from now on
  std::optional<std::string> clipboard;  // the latest non-empty text

  bool operator==(const HostLoopRequest&) const = default;
};

// The mailbox between "jx-host-recv" (which folds) and "jx-capture" (which takes). Thread-safe;
// each call holds the lock briefly. Holds at most one clipboard text.
class HostRequests {
 public:
  void merge_control(const Control& control);
  void merge_ready();
  // An empty text is ignored, as the loop ignores it.
  void merge_clipboard(std::string text);
  // Everything folded since the last call; the mailbox is empty afterwards.
  HostLoopRequest take();

 private:
  std::mutex mutex_;
  HostLoopRequest pending_;
};

}  // namespace jx
