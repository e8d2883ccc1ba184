/*
 * Drives one host session from a single thread. Each pass applies what the viewer asked for,
 * handles queued session events, and then decides whether a picture is due; if so it is captured,
 * encoded and sent, and the pass reports how long to wait. The next capture time, the pending
 * key-frame request and the encoder's previous picture tie the steps together: dropping the
 * previous picture forces a full capture. Link congestion skips captures and, when adaptation is
 * on, lowers size, bit rate and frame rate. The shared stop flag ends the loop, and finish() must
 * follow the last pass.
 */
#include "session/host_capture_loop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "net/send.h"
#include "proto/video_request.h"
#include "session/cursor_feedback_host.h"

namespace jx {
namespace {

// At level 4 the bit rate is down to 100 - 17 * 4 = 32 percent of its base, before the floor is
// applied.
constexpr uint8_t kMaxAdaptLevel = 4;
// Quality drops after one bad window but returns one level after four good ones in a row, which
// damps swinging back and forth.
constexpr uint32_t kGoodWindowsToRecover = 4;
// Below this share of congested slots a window counts as good.
constexpr uint32_t kQuietPercent = 4;
constexpr int64_t kAdaptWindowMs = 1000;
// At low frame rates one second holds too few samples to judge, so the window stretches until it
// has four.
constexpr uint32_t kAdaptWindowMinFrames = 4;

struct ProfileFactors {
  int32_t threshold_percent;
  int32_t edge_step;  // percent per level
  int32_t fps_step;
};
// Indexed by profile. Profile 0 reacts soonest and gives up picture size first; profile 2
// tolerates the most congestion, keeps the full size and gives up frame rate instead.
constexpr ProfileFactors kProfiles[3] = {{10, -12, -5}, {20, -8, -9}, {30, 0, -15}};
constexpr int32_t kKbpsStep = -17;

// (100 + step * level) percent of `base`, within [floor, base].
uint32_t scaled(uint32_t base, int32_t step, uint8_t level, uint32_t floor) {
  // Computed in 64 bits so the product cannot overflow. Base 1,920 with step -12 at level 2 gives
  // 76 percent, which is 1,459.
  const int64_t value = (100 + int64_t{step} * level) * int64_t{base} / 100;
  // The limit to `base` is applied last, so a base already below the floor stays as it is rather
  // than being raised.
  return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(value, floor), base));
}

}  // namespace

// Works from the base values and not from the current ones, so steps do not compound and level 0
// gives the base back exactly. Profiles above 2 are treated as 2.
AdaptedVideo adapted_video(uint8_t profile, uint8_t level, uint16_t base_edge, uint32_t base_kbps,
                           uint32_t base_fps) {
  const ProfileFactors& f = kProfiles[std::min<uint8_t>(profile, 2)];
  return {static_cast<uint16_t>(scaled(base_edge, f.edge_step, level, kMaxEdgeRange.min)),
          scaled(base_kbps, kKbpsStep, level, kBitrateKbpsRange.min),
          scaled(base_fps, f.fps_step, level, kFpsRange.min)};
}

// Counts one capture slot and, at the end of a window, moves the level by at most one. True means
// the level changed and the caller has to apply new settings. For profile 0, 3 congested slots of
// 30 make 10 percent and raise the level; 1 of 30 rounds down to 3 and counts as good.
bool adaptation_step(AdaptiveVideoState& s, bool congested, int64_t now_ms) {
  s.frames += 1;
  if (congested) s.congested += 1;
  if (s.frames < kAdaptWindowMinFrames || now_ms - s.window_start_ms < kAdaptWindowMs) return false;
  const uint32_t percent = s.congested * 100 / s.frames;
  // The counters restart before the verdict, so each window is judged on its own samples.
  s.window_start_ms = now_ms;
  s.frames = 0;
  s.congested = 0;
  const uint8_t before = s.level;
  const uint32_t threshold = static_cast<uint32_t>(kProfiles[std::min<uint8_t>(s.profile, 2)].threshold_percent);
  if (percent >= threshold) {
    s.level = std::min<uint8_t>(s.level + 1, kMaxAdaptLevel);
    s.good_windows = 0;
  } else if (percent >= kQuietPercent) {
    // Between quiet and the threshold the level holds, but the run of good windows starts over.
    s.good_windows = 0;
  } else if (++s.good_windows >= kGoodWindowsToRecover) {
    // At level 0 nothing changes, so the function returns false and no key frame is spent.
    s.level = s.level > 0 ? s.level - 1 : 0;
    s.good_windows = 0;
  }
  return s.level != before;
}

int64_t frame_interval_ms(uint32_t fps) {
  // 30 frames a second give 33 ms. The inner limit keeps the divisor from falling below the lowest
  // allowed rate, the outer one keeps the interval above zero for rates over 1,000.
  return std::max<int64_t>(1000 / std::max<uint32_t>(fps, kFpsRange.min), 1);
}

// The picture is taken by value so that it can be handed back without copying pixels when nothing
// has to be cut.
CapturedFrame crop_to_area(CapturedFrame picture, const std::optional<SecondaryArea>& area, uint32_t& x0,
                           uint32_t& y0) {
  // Set before the early return, so the caller gets a valid origin for the whole picture too.
  x0 = 0;
  y0 = 0;
  if (!area || picture.width == 0 || picture.height == 0) return picture;
  // An origin outside the picture is pulled to its last column or row, so the cut is at least one
  // pixel wide and high if the area is. In a picture 1,920 wide, x 1,800 with width 400 leaves
  // 120.
  x0 = std::min(area->x, picture.width - 1);
  y0 = std::min(area->y, picture.height - 1);
  const uint32_t width = std::min(area->width, picture.width - x0);
  const uint32_t height = std::min(area->height, picture.height - y0);
  if (x0 == 0 && y0 == 0 && width == picture.width && height == picture.height) return picture;
  CapturedFrame part;
  part.width = width;
  part.height = height;
  part.rgba.resize(size_t{width} * height * 4);
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t row = 0; row < height; ++row) {
    // Rows are packed without padding, 4 bytes a pixel, so the offset counts whole source rows and
    // then `x0` pixels.
    const size_t from = (size_t{y0 + row} * picture.width + x0) * 4;
    std::memcpy(part.rgba.data() + row * row_bytes, picture.rgba.data() + from, row_bytes);
  }
  return part;
}

namespace {
// The constructor's initialisers already use the clock and the capturer factory, so the defaults
// have to be filled in before the context is stored.
HostLoopContext with_environment_defaults(HostLoopContext context) {
  context.environment = context.environment.with_defaults();
  return context;
}
}  // namespace

HostCaptureLoop::HostCaptureLoop(HostLoopContext context)
    : ctx_(with_environment_defaults(std::move(context))),
      clock_(*ctx_.environment.clock),
      capturer_(ctx_.environment.make_capturer()),
      encoder_(ctx_.codec) {
  if (!ctx_.frames_in_flight) {
    // Holds its own copy of the sender, so the function does not depend on this object.
    ctx_.frames_in_flight = [sender = ctx_.transport] { return sender.queued_frames(); };
  }
  if (capturer_->draws_cursor()) {
    (void)send_payload(ctx_.transport, static_cast<uint8_t>(MessageKind::kControl),
                       control_to_bytes(Control{Control::HostDrawsCursor{}}));
  }
  // Serialised once, so that handle_event can recognise the message by comparing bytes.
  ready_body_ = control_to_bytes(Control{Control::Ready{}});
  // The cursor thread reads this separate copy, which capture_and_send updates only when the
  // captured area changes.
  cursor_geometry_ = std::make_shared<SharedGeometry>(ctx_.geometry->get());
  // Due at once: the first pass does not wait for a slot.
  next_capture_ms_ = clock_.monotonic_ms();
}

void HostCaptureLoop::set_custom(uint16_t edge, uint32_t kbps) { encoder_.custom = CustomVideo{edge, kbps}; }

void HostCaptureLoop::handle_control(const Control& control) {
  VideoChange video;
  video.merge(control);
  apply_video(video);
}

// The order matters. Custom values and the frame rate are applied before adaptation is switched
// on, because it takes them as its base.
void HostCaptureLoop::apply_video(const VideoChange& video) {
  if (video.area) {
    if (*video.area != area_) area_log_due_ = true;
    area_ = *video.area;
    // The previous picture shows the old area and cannot serve for comparison. Without it the next
    // due slot captures instead of being held.
    encoder_.previous.reset();
    log_capture_area_if_due();
  }
  if (video.preset) encoder_.preset = *video.preset;
  if (video.mode == VideoChange::Mode::kPreset) encoder_.custom.reset();
  if (video.mode == VideoChange::Mode::kCustom) set_custom(video.custom.edge, video.custom.bitrate_kbps);
  if (video.fps) encoder_.fps = *video.fps;
  if (video.adapt == VideoChange::Adapt::kOff) adapt_.reset();
  // Without custom settings there is no base size or bit rate to scale, so the request is ignored.
  if (video.adapt == VideoChange::Adapt::kOn && encoder_.custom) {
    AdaptiveVideoState s;
    s.window_start_ms = clock_.monotonic_ms();
    s.profile = video.adapt_profile;
    s.base_edge = encoder_.custom->edge;
    s.base_kbps = encoder_.custom->bitrate_kbps;
    s.base_fps = encoder_.fps;
    adapt_ = s;
  }
  if (video.key_frame) request_key_frame();
}

// Limits how often area changes are logged. A change inside the interval stays due, and pass()
// calls again until it may be written; of several quick changes the last one is logged.
void HostCaptureLoop::log_capture_area_if_due() {
  if (!area_log_due_) return;
  const int64_t now = clock_.monotonic_ms();
  if (area_logged_at_ms_ && now - *area_logged_at_ms_ < kCaptureAreaLogIntervalMs) return;
  area_log_due_ = false;
  area_logged_at_ms_ = now;
  if (area_) {
    log_line(std::string(kLogCaptureArea) + std::to_string(area_->width) + "×" + std::to_string(area_->height) + " @" +
             std::to_string(area_->x) + "," + std::to_string(area_->y));
  } else {
    log_line(std::string(kLogCaptureArea) + std::string(kWholeScreen));
  }
}

// Moves the pointer from the picture to the viewer. The previous picture still has the pointer
// drawn in, so it is dropped and a key frame requested; the cursor thread waits for that frame to
// be sent. Nothing changes if the capturer does not draw the pointer or cannot stop drawing it.
void HostCaptureLoop::hand_pointer_over() {
  if (capturer_->draws_cursor() && capturer_->disable_cursor_drawing()) {
    encoder_.previous.reset();
    request_key_frame();
    cursor_wanted_ = true;
  }
}

void HostCaptureLoop::apply_request(const HostLoopRequest& request) {
  apply_video(request.video);
  if (request.ready) hand_pointer_over();
  if (request.clipboard) ctx_.environment.clipboard->set_text(*request.clipboard);
}

// Bodies that do not parse and kinds without a case are dropped silently, so a bad message does
// not end the session.
void HostCaptureLoop::handle_event(Frame event) {
  HostSessionTools& tools = *ctx_.environment.tools;
  switch (event.kind) {
    case MessageKind::kControl: {
      if (event.body == ready_body_) {
        hand_pointer_over();
        return;
      }
      if (Result<Control> control = parse_control(event.body); control.ok()) handle_control(*control);
      return;
    }
    case MessageKind::kClipboard: {
      Result<ClipboardMsg> clip = parse_clipboard_msg(event.body);
      // An empty text is skipped, so it does not wipe the host's clipboard.
      if (clip.ok() && !clip->text.empty()) ctx_.environment.clipboard->set_text(clip->text);
      return;
    }
    case MessageKind::kBye:
      // Only raises the flag; pass() then discards the events it still takes and reports the end.
      ctx_.stop->store(true);
      return;
    case MessageKind::kFileOffer:
      if (Result<FileOffer> offer = parse_file_offer(event.body); offer.ok()) tools.on_file_offer(*offer, ctx_.transport);
      return;
    case MessageKind::kFileChunk:
      if (Result<FileChunkView> chunk = parse_file_chunk_view(event.body); chunk.ok()) {
        tools.on_file_chunk(*chunk, ctx_.transport);
      }
      return;
    case MessageKind::kFileAck:
      if (Result<FileAck> ack = parse_file_ack(event.body); ack.ok()) tools.on_file_ack(*ack);
      return;
    case MessageKind::kTerminal:
      if (Result<TerminalMsg> msg = parse_terminal_msg(event.body); msg.ok()) tools.on_terminal(*msg, ctx_.transport);
      return;
    case MessageKind::kTunnel:
      if (Result<TunnelMsg> msg = parse_tunnel_msg(event.body); msg.ok()) tools.on_tunnel(*msg, ctx_.transport);
      return;
    default:
      return;
  }
}

// Returns the milliseconds wait() may wait, or nothing when the session is to end.
std::optional<int64_t> HostCaptureLoop::pass() {
  // 1. What the viewer asked since the last pass, then session events, at most kEventsPerPass.
  // The notices are taken first: one given for work handed over after this look wakes the wait.
  (void)ctx_.wake->take();
  // The request is taken out even when the session is stopping, but applied only when it is not.
  if (HostLoopRequest request = ctx_.requests->take(); !ctx_.stop->load()) apply_request(request);
  log_capture_area_if_due();
  // The limit keeps a long queue, such as a file arriving in chunks, from holding up the pictures.
  for (int i = 0; i < kEventsPerPass; ++i) {
    Received<Frame> next = ctx_.events.try_recv();
    if (!next.ok()) break;
    if (ctx_.stop->load()) continue;
    handle_event(std::move(*next.value));
  }

  // 2. Pacing.
  int64_t wait_ms = 0;
  bool go_on = true;
  const int64_t now = clock_.monotonic_ms();
  // A new key-frame request brings the slot forward to now. One left over from the last pass does
  // not, or a congested link or failing capture would be retried on each pass without pacing.
  if (pending_key_ && !pending_key_before_) next_capture_ms_ = now;
  // The drawing notice is used up here, so it counts for one pass.
  const bool drawn_in_held_slot = slot_held_ && std::exchange(drawn_since_wait_, false);
  if (now < next_capture_ms_ && drawn_in_held_slot && !pending_key_ &&
      ctx_.frames_in_flight() < kMaxFramesInFlight && !capturer_->unchanged_since_last_capture()) {
    // The last slot found the screen still and was held open: what was drawn since is captured
    // now rather than at the next slot. The slot came a whole interval after the capture before
    // it, so pictures never come closer than the frame rate allows.
    slot_held_ = false;
    next_capture_ms_ = now + frame_interval_ms(encoder_.fps);
    go_on = capture_and_send(now, wait_ms);
  } else if (now < next_capture_ms_) {
    // Drawing heard of that could not be captured yet (frames in flight) waits for the next slot.
    wait_ms = slot_held_ && !drawn_in_held_slot ? kHeldSlotWaitMs : std::min(next_capture_ms_ - now, kMaxPassSleepMs);
  } else {
    slot_held_ = false;
    // Counted from now and not from the missed slot, so a late pass is not followed by a burst of
    // captures.
    next_capture_ms_ = now + frame_interval_ms(encoder_.fps);
    // Sampled before anything new is queued, so it tells how far the link has got with earlier
    // frames.
    const bool congested = ctx_.frames_in_flight() >= kMaxFramesInFlight;
    // 3. Adaptation, once per capture slot.
    if (adapt_ && encoder_.custom && adaptation_step(*adapt_, congested, now)) {
      const AdaptedVideo video =
          adapted_video(adapt_->profile, adapt_->level, adapt_->base_edge, adapt_->base_kbps, adapt_->base_fps);
      set_custom(video.edge, video.kbps);
      encoder_.fps = video.fps;
      // The old picture was prepared for other settings, so the encoder starts afresh with a key
      // frame. If the link is congested right now, the request waits for a later slot.
      encoder_.previous.reset();
      request_key_frame();
    }
    // 4. No capture while the link is congested; the key-frame request stays. Nor when the
    // screen is known to be the one last captured: the encoder would send nothing for it, and
    // the slot stays open for the first drawing until the next one.
    if (!congested) {
      // A pending key frame or a missing previous picture needs pixels even when the screen is
      // still.
      if (!pending_key_ && encoder_.previous && capturer_->unchanged_since_last_capture()) {
        slot_held_ = true;
        wait_ms = kHeldSlotWaitMs;
      } else {
        go_on = capture_and_send(now, wait_ms);
      }
    }
  }
  // Lets the next pass tell a new request from one still waiting.
  pending_key_before_ = pending_key_;
  if (!go_on || ctx_.stop->load()) return std::nullopt;
  return wait_ms;
}

// Updates the encoder's previous picture in place and encodes from the bands that changed, which
// saves holding a second full picture. An empty optional tells the caller to do an ordinary
// capture; an error is a failed capture; an empty list means there is nothing to send.
std::optional<Result<std::vector<VideoFrame>>> HostCaptureLoop::refresh_and_encode(uint32_t& width,
                                                                                  uint32_t& height) {
  // With an area set, the previous picture holds just the cut-out part, not the whole screen. The
  // dereference below relies on encodes_in_place() being true only when there is a previous
  // picture.
  if (area_ || !encodes_in_place(encoder_)) return std::nullopt;
  CapturedFrame& picture = *encoder_.previous;
  width = picture.width;
  height = picture.height;
  BandDiff changes(width, height, compares_tiles(encoder_));
  Result<bool> refreshed = capturer_->refresh(
      picture,
      [&](ByteView before, ByteView after, uint32_t top, uint32_t count) { changes.compare(before, after, top, count); },
      !compares_tiles(encoder_));
  if (!refreshed.ok()) {
    encoder_.previous.reset();  // its pixels are undefined now
    return Result<std::vector<VideoFrame>>(refreshed.error());
  }
  // Width and height are already set here, but the caller's ordinary capture overwrites them.
  if (!*refreshed) return std::nullopt;
  return Result<std::vector<VideoFrame>>(encode_updated_previous(encoder_, changes, pending_key_));
}

// A failed capture does not end the session: true keeps the loop going, after a pause, and the
// key-frame request makes the next good picture a complete one.
bool HostCaptureLoop::capture_failed(const Error& error, int64_t& wait_ms) {
  ctx_.host_status->set(std::string(kCaptureFailed) + error.text);
  wait_ms = kCaptureFailurePauseMs;
  request_key_frame();
  return true;
}

// False ends the session and comes from a failed send or a cursor thread that would not start.
bool HostCaptureLoop::capture_and_send(int64_t now_ms, int64_t& wait_ms) {
  // The last picture sent is brought up to date where it is when it can be; else a capture.
  uint32_t x0 = 0, y0 = 0, area_width = 0, area_height = 0;
  std::vector<VideoFrame> frames;
  if (std::optional<Result<std::vector<VideoFrame>>> refreshed = refresh_and_encode(area_width, area_height)) {
    if (!refreshed->ok()) return capture_failed(refreshed->error(), wait_ms);
    frames = std::move(**refreshed);
  } else {
    Result<CapturedFrame> captured = capturer_->capture();
    if (!captured.ok()) return capture_failed(captured.error(), wait_ms);
    CapturedFrame picture = crop_to_area(std::move(*captured), area_, x0, y0);
    area_width = picture.width;
    area_height = picture.height;
    frames = encode_video_frame(encoder_, std::move(picture), pending_key_);
  }
  // Hands the encoder's unused buffer back to the capturer; the exchange leaves an empty one
  // behind, so it is not given twice.
  if (!encoder_.spare_pixels.empty()) capturer_->reuse_pixels(std::exchange(encoder_.spare_pixels, Bytes{}));
  // kbps equals bits per millisecond: 50,000 bytes are 400,000 bits, which at 4,000 kbps take 100
  // ms. A rate of zero skips the division.
  if (encoder_.custom && encoder_.custom->bitrate_kbps > 0) {
    uint64_t bytes = 0;
    for (const VideoFrame& f : frames) bytes += f.data.size();
    // Milliseconds this many bits take at the custom bit rate.
    const int64_t budget_ms = static_cast<int64_t>(bytes * 8 / encoder_.custom->bitrate_kbps);
    // The larger value wins, so a big picture delays the next slot and a small one cannot bring it
    // closer than the frame rate allows.
    next_capture_ms_ = std::max(next_capture_ms_, now_ms + budget_ms);
  }
  // Nothing went out, so the geometry and a pending key-frame request stay as they are.
  if (frames.empty()) return true;

  // Read before the loop, which moves the frames away.
  const uint32_t frame_width = frames.front().frame_width, frame_height = frames.front().frame_height;
  const bool first_is_key = frames.front().key;
  for (VideoFrame& frame : frames) {
    if (!send_message(ctx_.transport, std::move(frame)).ok()) return false;
  }
  const CaptureGeometry geometry{static_cast<int32_t>(x0), static_cast<int32_t>(y0), area_width, area_height,
                                 frame_width,           frame_height};
  ctx_.geometry->set(geometry);
  const CaptureGeometry cursor_copy = cursor_geometry_->get();
  // The encoded size is left out of the comparison, so a mere change of scale does not wake the
  // cursor thread.
  if (cursor_copy.origin_x != geometry.origin_x || cursor_copy.origin_y != geometry.origin_y ||
      cursor_copy.area_width != geometry.area_width || cursor_copy.area_height != geometry.area_height) {
    cursor_geometry_->set(geometry);
    cursor_wake_->notify();
  }
  // Waits for a key frame that has gone out, so the viewer has a picture without the drawn pointer
  // before cursor messages start.
  if (cursor_wanted_ && first_is_key) {
    cursor_wanted_ = false;
    // The source is created on the new thread, which also destroys it. The clock is passed as a
    // plain pointer and has to outlive the thread.
    Status started = spawn_counted_thread(
        "jx-cursor", ctx_.environment.running_threads,
        [sender = ctx_.transport, stop = ctx_.stop, geometry_copy = cursor_geometry_,
         make_source = ctx_.environment.make_cursor_source, clock = &clock_, wake = cursor_wake_] {
          std::unique_ptr<CursorSource> source = make_source();
          cursor_feedback_loop(sender, stop, *geometry_copy, *source, *clock, wake.get());
        });
    if (!started.ok()) {
      ctx_.host_status->set(std::string(kCursorThreadFailed) + started.error().text);
      return false;
    }
    cursor_started_ = true;
  }
  // Cleared only after the frames were sent, so a request survives congestion, failed captures and
  // empty results.
  pending_key_ = false;
  return true;
}

void HostCaptureLoop::finish() {
  if (finished_) return;
  finished_ = true;
  // Set before the notice, so the cursor thread finds the flag raised when it wakes. The check
  // above makes a second call harmless.
  ctx_.stop->store(true);
  cursor_wake_->notify();
  ctx_.environment.tools->on_session_end();
}

// A held slot waits for drawing and can be woken early; the next pass reads the outcome. The plain
// sleep cannot be woken.
void HostCaptureLoop::wait(int64_t wait_ms) {
  if (slot_held_) {
    drawn_since_wait_ = capturer_->wait_for_drawing(wait_ms, ctx_.wake.get());
  } else if (wait_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
}

void run_host_session_loop(HostLoopContext context) {
  HostCaptureLoop loop(std::move(context));
  while (!loop.stopped()) {
    std::optional<int64_t> wait_ms = loop.pass();
    if (!wait_ms) break;
    loop.wait(*wait_ms);
  }
  loop.finish();
}

}  // namespace jx
