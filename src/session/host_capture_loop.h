#pragma once
// The host's capture, encode and control loop (body of "jx-capture"). Each pass first applies
// what the viewer asked of the video since the last pass (session/host_requests.h) and handles
// up to kEventsPerPass session events forwarded by the receive thread, then, when the next frame
// is due and fewer than kMaxFramesInFlight frames wait to be written, captures the screen, crops
// it to the chosen area, encodes it and queues the frames. A frame slot that finds the screen
// still (the capturer knows it) captures nothing and stays open: the loop waits for the capturer
// to hear of drawing (or for the viewer's messages) instead of passing again and again, and the
// first drawing heard of is captured at once, never sooner than a frame interval after the
// capture before. The loop is the only writer of the
// video state, the capture area, the adaptation state and the CaptureGeometry (and its copy for
// the cursor thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/thread.h"
#include "base/thread_wake.h"
#include "media/frame_encoder.h"
#include "net/transport.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "session/host_requests.h"
#include "session/host_shared.h"

namespace jx {

inline constexpr std::string_view kCaptureFailed = "采集失败：";
inline constexpr std::string_view kCursorThreadFailed = "光标反馈启动失败：";
inline constexpr std::string_view kLogCaptureArea = "副屏区域：";
inline constexpr std::string_view kWholeScreen = "整屏";

inline constexpr int kEventsPerPass = 64;
// "副屏区域：" lines: one per change of the area, at most one per this many milliseconds (a
// change within the interval is logged once it has passed), so a viewer switching areas in a
// loop cannot flood the start-up log.
inline constexpr int64_t kCaptureAreaLogIntervalMs = 1000;
inline constexpr int64_t kMaxPassSleepMs = 8;
// The wait of a slot held open on a still screen: drawing, the viewer's messages and the
// session's end (from "jx-host-recv") end it sooner; the stop flag set by other threads is seen
// within this time. Adaptation counts one slot per such wait.
inline constexpr int64_t kHeldSlotWaitMs = 100;
inline constexpr int64_t kCaptureFailurePauseMs = 300;

// Adaptive video inside custom mode: the measuring window and the level it has reached.
struct AdaptiveVideoState {
  int64_t window_start_ms = 0;
  uint8_t profile = 0;  // 0 keeps the frame rate, 2 keeps the resolution, 1 lowers both
  uint8_t level = 0;    // 0..4
  uint32_t frames = 0;
  uint32_t congested = 0;
  uint32_t good_windows = 0;
  uint16_t base_edge = 0;
  uint32_t base_kbps = 0;
  uint32_t base_fps = 0;

  bool operator==(const AdaptiveVideoState&) const = default;
};

// The custom edge, bit rate and frame rate for an adaptation level.
struct AdaptedVideo {
  uint16_t edge = 0;
  uint32_t kbps = 0;
  uint32_t fps = 0;
  bool operator==(const AdaptedVideo&) const = default;
};
AdaptedVideo adapted_video(uint8_t profile, uint8_t level, uint16_t base_edge, uint32_t base_kbps,
                           uint32_t base_fps);

// Counts one capture slot (congested when kMaxFramesInFlight or more frames were in flight) and
// closes the window once it holds at least 4 frames and 1 s has passed. Returns true when the
// level changed.
bool adaptation_step(AdaptiveVideoState& state, bool congested, int64_t now_ms);

// The frame interval in milliseconds for a frame rate: 1000 / max(fps, 10), at least 1.
int64_t frame_interval_ms(uint32_t fps);

// The part of the picture inside `area`, cut at the picture's edges; the whole picture when
// there is no area. `x0` and `y0` receive the part's top-left corner.
CapturedFrame crop_to_area(CapturedFrame picture, const std::optional<SecondaryArea>& area, uint32_t& x0,
                           uint32_t& y0);

// What the loop shares with the other host threads.
struct HostLoopContext {
  TransportSender transport;
  Receiver<Frame> events;  // session events from "jx-host-recv"
  std::shared_ptr<SharedGeometry> geometry;
  StopFlag stop;
  SharedFlag peer_ended;
  std::shared_ptr<SharedStatus> host_status;
  uint8_t codec = kCodecH264;
  HostEnvironment environment;  // with defaults filled in
  // Frames queued and not yet written to the socket; the transport's counter unless replaced.
  std::function<uint64_t()> frames_in_flight;
  // Video requests, the pointer handover and clipboard text folded by "jx-host-recv".
  std::shared_ptr<HostRequests> requests = std::make_shared<HostRequests>();
  // Notified by "jx-host-recv" after each event or request it hands over, and when it ends: the
  // loop's waits end on it.
  std::shared_ptr<ThreadWake> wake = std::make_shared<ThreadWake>();
};

class HostCaptureLoop {
 public:
  // The start of the loop: creates the capturer (announcing HostDrawsCursor when it draws the
  // pointer), the encoder and the cursor copy of the geometry.
  explicit HostCaptureLoop(HostLoopContext context);

  // One pass. Returns how many milliseconds to wait before the next pass (0: go on at once), or
  // nothing when the loop must end.
  std::optional<int64_t> pass();
  // The wait between passes: while a slot is held open on a still screen, the capturer's wait
  // for drawing, which ends early when something is drawn or on a notice of `wake`; otherwise a
  // sleep.
  void wait(int64_t wait_ms);

  // Handles one session event (kind and body) as a pass does. Control (kind 25) and clipboard
  // (kind 24) messages are also taken here, as if folded into a request of their own.
  void handle_event(Frame event);
  void handle_control(const Control& control);
  // Applies what the viewer asked since the last pass.
  void apply_request(const HostLoopRequest& request);

  // Sets `stop` and tells the tools the session is over. Called once at the end.
  void finish();

  // Read access for tests and the session information.
  const FrameEncoder& encoder() const { return encoder_; }
  const std::optional<SecondaryArea>& capture_area() const { return area_; }
  const std::optional<AdaptiveVideoState>& adaptation() const { return adapt_; }
  bool pending_key() const { return pending_key_; }
  bool cursor_wanted() const { return cursor_wanted_; }
  bool cursor_started() const { return cursor_started_; }
  bool stopped() const { return ctx_.stop->load(); }
  const std::shared_ptr<SharedGeometry>& cursor_geometry() const { return cursor_geometry_; }

 private:
  void request_key_frame() { pending_key_ = true; }
  void set_custom(uint16_t edge, uint32_t kbps);
  void apply_video(const VideoChange& video);
  // Writes the "副屏区域：" line for the area in force when one is due and the interval allows.
  void log_capture_area_if_due();
  // The viewer draws the pointer from now on.
  void hand_pointer_over();
  // Brings the last picture sent up to date in place and encodes it, when the capturer and the
  // encoder can (no capture area, no reduction), giving the picture's size; none when they
  // cannot. After a failure the encoder has no previous picture.
  std::optional<Result<std::vector<VideoFrame>>> refresh_and_encode(uint32_t& width, uint32_t& height);
  // Reports a failed capture; the loop goes on after a pause, with a key frame.
  bool capture_failed(const Error& error, int64_t& wait_ms);
  // Capture, crop, encode and send; false when the loop must end.
  bool capture_and_send(int64_t now_ms, int64_t& wait_ms);

  HostLoopContext ctx_;
  Clock& clock_;
  std::unique_ptr<ScreenCapturer> capturer_;
  FrameEncoder encoder_;
  Bytes ready_body_;
  std::optional<SecondaryArea> area_;
  std::optional<AdaptiveVideoState> adapt_;
  bool pending_key_ = true;
  bool pending_key_before_ = false;
  int64_t next_capture_ms_ = 0;
  // The last slot found the screen still; whether the wait since heard of drawing.
  bool slot_held_ = false;
  bool drawn_since_wait_ = false;
  bool cursor_wanted_ = false;
  bool cursor_started_ = false;
  bool finished_ = false;
  bool area_log_due_ = false;
  std::optional<int64_t> area_logged_at_ms_;
  std::shared_ptr<SharedGeometry> cursor_geometry_;
  // Wakes "jx-cursor" for a new cursor geometry and at the end.
  std::shared_ptr<ThreadWake> cursor_wake_ = std::make_shared<ThreadWake>();
};

// Body of "jx-capture": runs passes until the loop ends; on return `stop` is set.
void run_host_session_loop(HostLoopContext context);

}  // namespace jx
