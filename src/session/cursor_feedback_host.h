#pragma once
// The host's pointer reports ("jx-cursor"): once the viewer draws the pointer itself, the host
// reports the pointer's position relative to the captured area, its visibility, the held
// buttons and, when it changes, its shape, as Control CursorFeedback. Reports go out only on
// change and pause while the link is congested.

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/thread.h"
#include "net/transport.h"
#include "platform/cursor_source.h"
#include "proto/messages.h"
#include "session/host_shared.h"

namespace jx {

inline constexpr int64_t kCursorPollMs = 8;
// The shape is read again at least this often, so that a pointer replaced under an unchanged
// serial is caught.
inline constexpr int64_t kCursorShapeRefreshMs = 250;
// The longest wait for a still pointer: the shape's refresh is due then.
inline constexpr int64_t kCursorIdleWaitMs = kCursorShapeRefreshMs;
inline constexpr uint16_t kMaxCursorEdge = 128;

// The pointer picture as a wire shape, or nothing when it breaks the wire's rules (edges 1..128,
// hot spot inside, width × height × 4 bytes).
std::optional<CursorShape> cursor_shape_from_image(const CursorImage& image);

// The report-building state of one cursor thread. Not thread-safe; owned by "jx-cursor".
class CursorReporter {
 public:
  // One poll: reads the pointer from `source`, the area from `geometry`, and returns the report
  // to send, or nothing when nothing changed. `now_ms` times the forced shape refresh.
  std::optional<CursorFeedback> poll(CursorSource& source, const CaptureGeometry& geometry, int64_t now_ms);

 private:
  struct LastReport {
    int32_t origin_x = 0, origin_y = 0;
    uint32_t area_width = 0, area_height = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
    uint8_t buttons = 0;
  };

  std::optional<uint64_t> last_serial_;   // the pointer seen last; forgotten at each refresh
  std::optional<uint64_t> shape_serial_;  // the pointer whose shape was read successfully
  int64_t refresh_ms_ = 0;
  bool refresh_started_ = false;
  std::optional<CursorShape> last_shape_;
  std::optional<LastReport> last_;
  uint64_t seq_ = 0;
};

// Body of "jx-cursor": polls the pointer until `stop` is set or a report cannot be sent, at most
// once every kCursorPollMs, and while the pointer is still only when the source reports a change
// (at once), when `wake` is notified (the capture loop's new geometry, the session's end) or
// after kCursorIdleWaitMs; skips polls while kMaxFramesInFlight or more frames wait to be
// written. `geometry` is the capture loop's cursor copy.
void cursor_feedback_loop(const TransportSender& transport, const StopFlag& stop, const SharedGeometry& geometry,
                          CursorSource& source, Clock& clock, ThreadWake* wake);

}  // namespace jx
