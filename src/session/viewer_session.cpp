/*
 * Connects one transport to five thread bodies: the receive loop owns the transport itself, and
 * the others send through a cloned handle. Incoming messages pass through one dispatcher to the
 * video decoder, the shared records, the clipboard, the tools or the tool queue, and visible
 * changes ask for a repaint. The threads meet in the shared record, whose stop flag every loop
 * polls between bounded waits; the receive loop sets it on its way out. Queues and context must be
 * in place before the first thread starts, and the destructor stops and joins before the members
 * those threads point to are destroyed.
 */
#include "session/viewer_session.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/stage_timing.h"
#include "base/text.h"
#include "net/send.h"
#include "session/cursor_feedback_viewer.h"
#include "session/session_queues.h"
#include "session/sunshine_stream.h"
#include "session/viewer_device_key.h"
#include "session/viewer_video.h"

namespace jx {

namespace {

using std::chrono::milliseconds;

// Casting a double outside the target's range is undefined, so both ends are clamped first. The
// negated comparison also sends NaN to 0; 1234.9 becomes 1234.
uint32_t saturate_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// The statistics window of the receive thread: completed pictures and video payload bytes
// since `start_ms`, published once a whole second has passed.
struct StatsWindow {
  int64_t start_ms = 0;
  uint64_t pictures = 0;
  uint64_t payload_bytes = 0;

  // True when the published figures changed (the session page shows them).
  bool publish_if_due(SessionStats& stats, int64_t now_ms) {
    const int64_t elapsed_ms = now_ms - start_ms;
    if (elapsed_ms < 1000) return false;
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    // Divides by the time really elapsed, since the loop may come here late: 45 pictures in 1500
    // ms give 300 (30.0 fps), and 750,000 bytes in that time give 4000 kbps.
    const uint32_t fps_x10 = saturate_u32(static_cast<double>(pictures) / seconds * 10.0);
    const uint32_t kbps = saturate_u32(static_cast<double>(payload_bytes) * 8.0 / seconds / 1000.0);
    // The two exchanges are separate statements on purpose: joined directly by ||, a changed frame
    // rate would skip storing the bit rate.
    const bool fps_changed = stats.fps_x10.exchange(fps_x10) != fps_x10;
    const bool kbps_changed = stats.kbps.exchange(kbps) != kbps;
    pictures = 0;
    payload_bytes = 0;
    start_ms = now_ms;
    return fps_changed || kbps_changed;
  }
};

enum class Next { kContinue, kLeave };

// True when the pong changes what the session page shows: the round trip, or the end of a wait
// long enough for a stalled link's notice.
bool handle_pong(SessionStats& stats, uint64_t value, Clock& clock) {
  const uint64_t last = stats.last_ping_ms.load();
  // The first test keeps the unsigned subtraction from wrapping and refuses values newer than the
  // last ping. With the last ping at 50,000, an echo of 20,001 counts and one of 20,000 is too
  // old.
  if (value > last || last - value >= kPongMaxAgeMs) return false;
  const int64_t now = clock.monotonic_ms();
  const int64_t rtt = now - static_cast<int64_t>(value);
  const uint32_t rtt_ms = static_cast<uint32_t>(std::clamp<int64_t>(rtt, 0, std::numeric_limits<uint32_t>::max()));
  // Stored as at least 1, because 0 stands for "no pong yet" in the test below.
  const uint64_t previous_pong = stats.last_pong_ms.exchange(static_cast<uint64_t>(std::max<int64_t>(now, 1)));
  const bool rtt_changed = stats.rtt_ms.exchange(rtt_ms) != rtt_ms;
  return rtt_changed || previous_pong == 0 || now - static_cast<int64_t>(previous_pong) >= kPongQuietMs;
}

// Runs on the receive thread, so reading the key file holds up incoming messages. Without a proof
// nothing is sent, not even Ready, which otherwise follows the proof.
void answer_challenge(const ViewerContext& context, const Key32& challenge) {
  auto proof = answer_device_challenge(challenge, context.connect_target, context.session_id);
  if (!proof) return;
  (void)send_message(context.sender, Control{std::move(*proof)});
  (void)send_message(context.sender, Control{Control::Ready{}});
}

Next handle_control(const ViewerContext& context, const Control& control) {
  ViewerShared& shared = *context.shared;
  // The case numbers are positions in Control's variant, while std::get asks by type. Inserting an
  // alternative before these shifts the numbers, and std::get would then throw on a mismatch.
  switch (control.value.index()) {
    case 2:  // EndSession
      // Unlike a Bye, this leaves `peer_ended` unset.
      return Next::kLeave;
    case 4:
      if (handle_pong(shared.stats, std::get<Control::Pong>(control.value).value, *context.clock)) {
        context.repaint->request_repaint_after(0);
      }
      break;
    case 10:
      // The change is made under the frame's lock; the repaint is requested after the lock is
      // released.
      shared.frame.with([](RemoteFrame& frame) { mark_host_draws_cursor(frame); });
      context.repaint->request_repaint_after(0);
      break;
    case 12: {
      const auto& report = std::get<CursorFeedback>(control.value);
      if (shared.frame.with([&](RemoteFrame& frame) { return accept_cursor_feedback(frame, report); })) {
        context.repaint->request_repaint_after(0);
      }
      break;
    }
    case 13:
      shared.permissions.set(std::get<HostPermissions>(control.value));
      context.repaint->request_repaint_after(0);
      break;
    case 15:
      answer_challenge(context, std::get<Control::ProofChallenge>(control.value).challenge);
      break;
    default:
      break;
  }
  return Next::kContinue;
}

// A non-empty clipboard text from the host goes onto the local clipboard. No right is checked on
// this side: the host sends its clipboard only when it granted the clipboard, and may do so
// before its rights announcement arrives.
void handle_clipboard(const ViewerContext& context, ByteView body) {
  auto message = parse_clipboard_msg(body);
  if (!message || message.value().text.empty()) return;
  context.clipboard->set_text(message.value().text);
}

}  // namespace

void viewer_receive_loop(const ViewerContext& context, Transport transport, Sender<Frame> tool_channel,
                         const SunshineStreamHandle& stream) {
  ViewerShared& shared = *context.shared;
  ViewerVideo video(context.codec);
  Clock& clock = *context.clock;
  StatsWindow window{clock.monotonic_ms()};

  auto dispatch = [&](Frame& message, int64_t received_us) -> Next {
    switch (message.kind) {
      case MessageKind::kVideo: {
        auto frame = parse_video_frame(message.body);
        // A body that does not parse is dropped and the session goes on; the other kinds parsed
        // here do the same.
        if (!frame) break;
        // Counted before decoding, so the bit rate includes frames the decoder drops, while the
        // picture count below does not.
        window.payload_bytes += frame.value().data.size();
        // A picture sent as several tiles returns kStored until its last part, so it counts once
        // and asks for one repaint.
        if (video.handle(frame.value(), shared.frame, clock.monotonic_ms(), received_us) ==
            VideoOutcome::kCompleted) {
          ++window.pictures;
          context.repaint->request_repaint_after(0);
        }
        break;
      }
      case MessageKind::kClipboard:
        handle_clipboard(context, message.body);
        break;
      case MessageKind::kControl: {
        auto control = parse_control(message.body);
        if (control) return handle_control(context, control.value());
        break;
      }
      case MessageKind::kBye:
        // Set before the stop flag, so that whoever sees this stop can already tell that the host
        // ended the session.
        shared.peer_ended.store(true);
        shared.stop->store(true);
        return Next::kLeave;
      case MessageKind::kFileOffer: {
        auto offer = parse_file_offer(message.body);
        if (offer) context.tools->on_file_offer(offer.value(), context.sender);
        break;
      }
      case MessageKind::kFileChunk: {
        auto chunk = parse_file_chunk_view(message.body);
        if (chunk) context.tools->on_file_chunk(chunk.value(), context.sender);
        break;
      }
      case MessageKind::kFileAck: {
        auto ack = parse_file_ack(message.body);
        if (ack) context.tools->on_file_ack(ack.value());
        break;
      }
      case MessageKind::kSunshineStream:
        route_incoming_sunshine_packet(stream, std::move(message.body));
        break;
      case MessageKind::kTerminal:
      case MessageKind::kTunnel:
        // In order, waiting while the connection manager catches up; a manager that stops
        // taking them ends the session rather than letting the host fill memory.
        if (queue_in_order(tool_channel, std::move(message), merge_nothing<Frame>, shared.stop, clock) ==
            QueueOutcome::kStalled) {
          log_line(format_text(kQueueStalledLog, {kToolQueueName}));
          return Next::kLeave;
        }
        break;
      default:
        break;
    }
    return Next::kContinue;
  };

  // Runs until the receive thread has ended and everything it delivered was taken: a Bye the
  // host sent just before closing its end is read even when the end of the connection was
  // noticed before this loop came to it. A connection closed here ends that thread too.
  for (;;) {
    // The bounded wait lets the loop reach the statistics and the stop flag even when the host is
    // silent.
    auto received = transport.inbound().recv_for(milliseconds(kViewerReceiveWaitMs));
    if (received.status == RecvStatus::kDisconnected) break;
    // The time mark is taken before dispatch runs, so it precedes parsing and decoding.
    if (received.ok() && dispatch(*received.value, stage_mark_us()) == Next::kLeave) break;
    // Also reached after a timeout, so the shown rates fall to 0 when nothing arrives.
    if (window.publish_if_due(shared.stats, clock.monotonic_ms())) context.repaint->request_repaint_after(0);
    if (shared.stop->load()) break;
  }

  // From here the order matters: the pointer is cleared and the stop flag set before the repaint
  // is requested, so the frame it brings shows the ended state.
  transport.close();
  shared.frame.with([](RemoteFrame& frame) { clear_remote_cursor(frame); });
  shared.stop->store(true);
  context.repaint->request_repaint_after(0);
  // Assigning an empty sender drops this end of the queue now rather than at return, and so before
  // the tools hear of the end.
  tool_channel = Sender<Frame>();
  context.tools->on_session_end();
}

// The receiver is held by value, so returning drops it and `send_input` then reports false. A
// timeout only leads back to the stop check.
void viewer_input_sender(const ViewerContext& context, Receiver<InputEvent> input) {
  while (!context.shared->stop->load()) {
    auto received = input.recv_for(milliseconds(kViewerInputWaitMs));
    if (received.status == RecvStatus::kDisconnected) return;
    if (!received.ok()) continue;
    if (!send_message(context.sender, std::move(*received.value))) return;
  }
}

void viewer_control_sender(const ViewerContext& context, Receiver<Control> commands) {
  while (!context.shared->stop->load()) {
    auto received = commands.recv_for(milliseconds(kViewerCommandWaitMs));
    if (received.status == RecvStatus::kDisconnected) return;
    if (!received.ok()) continue;
    // A failed send is logged and the loop goes on; a lost connection ends this thread through the
    // stop flag the receive loop sets.
    Status sent = send_message(context.sender, std::move(*received.value));
    if (!sent) log_line(format_text(kControlSendFailed, {sent.error().text}));
  }
}

// If the clipboard holds "a" at the first permitted read, "a" is only remembered. A later "b" is
// sent, an empty clipboard is remembered but not sent, and "b" after that is sent again.
void viewer_clipboard_watch(const ViewerContext& context) {
  std::optional<std::string> remembered;
  for (;;) {
    // This sleep cannot be interrupted, so a stop may go unnoticed for the whole poll period; it
    // is the longest pause `join` has to wait out here.
    std::this_thread::sleep_for(milliseconds(kViewerClipboardPollMs));
    if (context.shared->stop->load()) return;
    const auto granted = context.shared->permissions.get();
    // The clipboard is not read without the right. `remembered` survives a withdrawn right, so a
    // text changed meanwhile is sent once the right returns.
    if (!granted || !granted->clipboard) continue;
    std::string text = context.clipboard->get_text();
    if (!remembered) {
      remembered = std::move(text);
      continue;
    }
    if (text == *remembered) continue;
    // Updated before sending and whatever the result, so a failed send is not repeated at the next
    // poll.
    remembered = text;
    if (!text.empty()) (void)send_message(context.sender, ClipboardMsg{std::move(text)});
  }
}

void viewer_ping_loop(const ViewerContext& context) {
  SessionStats& stats = context.shared->stats;
  Clock& clock = *context.clock;
  int64_t last_ping = clock.monotonic_ms();
  while (!context.shared->stop->load()) {
    if (clock.monotonic_ms() - last_ping >= kPingIntervalMs) {
      const auto value = static_cast<uint64_t>(clock.monotonic_ms());
      // Must be stored before the ping goes out: `handle_pong` ignores values above the last ping,
      // so a fast answer could otherwise be lost.
      stats.last_ping_ms.store(value);
      (void)send_message(context.sender, Control{Control::Ping{value}});
      // Read again after the send, so a slow send delays the next ping instead of bunching them.
      last_ping = clock.monotonic_ms();
    }
    std::this_thread::sleep_for(milliseconds(kPingTickMs));
  }
}

Result<std::unique_ptr<ViewerSession>> ViewerSession::start(Transport transport, ViewerContext context) {
  // Has to precede both the session's constructor, which builds the stream handle from this
  // sender, and the move of the transport into the receive body.
  context.sender = clone_transport(transport);
  std::unique_ptr<ViewerSession> session(new ViewerSession(std::move(context)));
  auto [input_tx, input_rx] = make_channel<InputEvent>(kViewerInputQueueItems);
  auto [command_tx, command_rx] = make_channel<Control>(kViewerCommandQueueItems);
  auto [tool_tx, tool_rx] = make_tool_message_queue();
  session->input_ = std::move(input_tx);
  session->commands_ = std::move(command_tx);
  session->tool_messages_ = std::move(tool_rx);

  // Plain pointers are enough: the session lives on the heap, so handing on the unique_ptr does
  // not move it, and its destructor joins the threads before these members go.
  const ViewerContext* ctx = &session->context_;
  const SunshineStreamHandle* stream = &session->stream_;
  // std::function needs copyable callables, so the queue ends and the transport sit behind shared
  // pointers. Those bodies move them out when run, so each can run only once.
  std::pair<const char*, std::function<void()>> bodies[] = {
      {"jx-ping", [ctx] { viewer_ping_loop(*ctx); }},
      {"jx-view-clip", [ctx] { viewer_clipboard_watch(*ctx); }},
      {"jx-view-ctrl",
       [ctx, rx = std::make_shared<Receiver<Control>>(std::move(command_rx))]() mutable {
         viewer_control_sender(*ctx, std::move(*rx));
       }},
      {"jx-view-recv",
       [ctx, stream, t = std::make_shared<Transport>(std::move(transport)),
        tx = std::make_shared<Sender<Frame>>(std::move(tool_tx))]() mutable {
         viewer_receive_loop(*ctx, std::move(*t), std::move(*tx), *stream);
       }},
      {"jx-view-send",
       [ctx, rx = std::make_shared<Receiver<InputEvent>>(std::move(input_rx))]() mutable {
         viewer_input_sender(*ctx, std::move(*rx));
       }},
  };
  static_assert(std::size(bodies) == std::extent_v<decltype(threads_)>);
  for (size_t i = 0; i < std::size(bodies); ++i) {
    Result<JoinHandle> started = spawn_thread(bodies[i].first, std::move(bodies[i].second));
    if (!started.ok()) {
      // The session's destructor stops and joins the threads already running; the transport
      // is closed for every handle and goes with the bodies that never ran.
      session->context_.sender.close();
      return std::move(started).error();
    }
    session->threads_[i] = std::move(started).value();
  }
  return session;
}

void ViewerSession::join() {
  // After a failed start some handles were never filled, and the destructor calls this even after
  // an earlier explicit join, so joining such a handle must be harmless.
  for (JoinHandle& thread : threads_) thread.join();
}

ViewerSession::~ViewerSession() {
  // The flag comes first; joining without it would wait until something else ended the session.
  stop();
  join();
}

}  // namespace jx
