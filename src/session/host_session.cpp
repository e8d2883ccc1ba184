/*
 * Runs the host side of a session on several threads joined by queues, a request mailbox and a
 * shared stop flag. The receive loop takes frames from the transport, drops those the session has
 * no right to, and hands the rest on: input to the injecting thread, pings to the pong thread,
 * tool events and folded requests to the capture thread. Pointer positions pass through the shared
 * geometry on the way, so the injector gets screen coordinates. When the receive loop ends it sets
 * the stop flag, which the input loop and the clipboard watch poll.
 */
#include "session/host_session.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "net/send.h"
#include "session/host_capture_loop.h"
#include "session/sunshine_stream.h"

namespace jx {
namespace {

// Scales a picture coordinate so that the first pixel lands on the area's first and the last on
// its last; adding last / 2 rounds to the nearest. With origin 10, frame 101, area 201 and value
// 50, the offset is (50 * 200 + 50) / 100 = 100 and the result 110. Values outside the picture are
// moved to its nearest edge.
int32_t map_axis(int32_t origin, int32_t value, uint32_t frame, uint32_t area) {
  // A picture of one pixel has `last` 0 and would divide by zero; a width of 0 would wrap around.
  if (frame <= 1) return origin;
  const uint64_t last = frame - 1;
  const uint64_t clamped = std::min<uint64_t>(static_cast<uint64_t>(std::max(value, 0)), last);
  const uint64_t factor = area == 0 ? 0 : area - 1;
  // The product fits in 64 bits: `clamped` is below 2^31 and `factor` below 2^32.
  const uint64_t offset = (clamped * factor + last / 2) / last;
  // The offset is never negative, so only the upper end of int32_t needs a limit.
  const int64_t sum = static_cast<int64_t>(origin) + static_cast<int64_t>(offset);
  return static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

// The position is filled in for every kind of action, so a click or a wheel turn carries its own
// place and does not depend on an earlier move.
MouseInput mouse_input_from_wire(const InputMouse& mouse, const CaptureGeometry& geometry) {
  const ScreenPoint at = map_picture_to_screen(geometry, mouse.x, mouse.y);
  MouseInput out;
  out.x = at.x;
  out.y = at.y;
  std::visit(
      [&](const auto& action) {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, MouseAction::Move>) {
          out.action = MouseInput::Action::kMove;
        } else if constexpr (std::is_same_v<A, MouseAction::Down> || std::is_same_v<A, MouseAction::Up>) {
          out.action = std::is_same_v<A, MouseAction::Down> ? MouseInput::Action::kDown : MouseInput::Action::kUp;
          out.button = static_cast<PointerButton>(action.button);
        } else {
          out.action = MouseInput::Action::kWheel;
          out.wheel_notches = action.delta;
        }
      },
      mouse.action.value);
  return out;
}

Bytes control_body(Control::Value value) { return control_to_bytes(Control{std::move(value)}); }

// Why the receive loop ended.
enum class ReceiveEnd { kStopped, kClosed, kPeerEnded, kQueueStalled };

}  // namespace

ScreenPoint map_picture_to_screen(const CaptureGeometry& geometry, int32_t x, int32_t y) {
  return {map_axis(geometry.origin_x, x, geometry.frame_width, geometry.area_width),
          map_axis(geometry.origin_y, y, geometry.frame_height, geometry.area_height)};
}

InputAction input_action_from_wire(const InputEvent& event, const CaptureGeometry& geometry) {
  if (const auto* mouse = std::get_if<InputKind::Mouse>(&event.kind.value)) {
    return mouse_input_from_wire(*mouse, geometry);
  }
  if (const auto* key = std::get_if<InputKind::Key>(&event.kind.value)) return KeyInput{key->code, key->down};
  // Text is what remains after mouse and key; std::get throws if the variant holds anything else.
  return TextInput{std::get<InputKind::Text>(event.kind.value).text};
}

// Injects queued actions until the stop flag is set or the queue is disconnected. The wait is
// bounded so that the flag is noticed even when no input arrives.
void host_input_loop(Receiver<InputAction> actions, InputInjector& injector, const StopFlag& stop,
                     SharedStatus& host_status) {
  HeldButtons held;
  while (!stop->load()) {
    Received<InputAction> next = actions.recv_for(std::chrono::milliseconds(kHostInputWaitMs));
    if (next.status == RecvStatus::kTimeout || next.status == RecvStatus::kEmpty) continue;
    if (next.status == RecvStatus::kDisconnected) break;
    // The flag may have been set during the wait; an action received then is dropped, not injected
    // into a session that is over.
    if (stop->load()) break;
    Status injected = inject_input(injector, held, *next.value);
    // A failed injection is only reported; the next action is still tried.
    if (!injected.ok()) host_status.set(injected.error().text);
  }
  // Both ways out of the loop lead here, so a button still held when the session ends does not
  // stay pressed.
  release_held_buttons(injector, held);
}

void host_clipboard_watch(const TransportSender& transport, Clipboard& clipboard, const StopFlag& stop) {
  // Text already on the clipboard at the start is the baseline and is not sent.
  std::string known = clipboard.get_text();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kHostClipboardPollMs));
    if (stop->load()) return;
    std::string text = clipboard.get_text();
    // An empty read leaves `known` alone, so "a", then empty, then "a" again sends nothing new.
    if (text.empty() || text == known) continue;
    // Copied before `text` is moved into the message. The result of sending is ignored, so a text
    // that failed to go out is not tried again until the clipboard changes.
    known = text;
    (void)send_payload(transport, static_cast<uint8_t>(MessageKind::kClipboard),
                       clipboard_msg_to_bytes(ClipboardMsg{std::move(text)}));
  }
}

// Answers pings on its own thread, so a slow send does not hold up the receive loop. recv() has no
// timeout here: the thread ends when the receive loop closes the channel or when a send fails.
void host_reply_forwarder(Receiver<uint64_t> pings, const TransportSender& transport) {
  for (;;) {
    Received<uint64_t> ping = pings.recv();
    if (!ping.ok()) return;
    Status sent = send_payload(transport, static_cast<uint8_t>(MessageKind::kControl),
                               control_body(Control::Pong{*ping.value}));
    if (!sent.ok()) return;
  }
}

void host_receive_loop(HostReceiveContext ctx) {
  const HostPermissions& rights = ctx.permissions;
  const TransportSender sender = clone_transport(ctx.transport);

  std::optional<SunshineStreamHandle> stream;
  if (rights.sunshine_stream) {
    SunshineTunnelSettings tunnel;
    tunnel.host_target = ctx.sunshine_host_target;
    if (ctx.clock) tunnel.clock = ctx.clock;
    stream.emplace(ctx.stop, sender, StreamSide::kHost, std::move(tunnel));
  }

  // Room for one ping, together with try_send below, keeps a flood of pings from piling up or
  // blocking the loop.
  auto [ping_tx, ping_rx] = make_channel<uint64_t>(1);
  Status pong_started = spawn_counted_thread("jx-pong", ctx.running_threads,
                                             [rx = std::make_shared<Receiver<uint64_t>>(std::move(ping_rx)), sender] {
                                               host_reply_forwarder(std::move(*rx), sender);
                                             });

  ReceiveEnd end = ReceiveEnd::kStopped;
  Clock& clock = ctx.clock ? *ctx.clock : machine_clock();
  const Bytes ready_body = control_to_bytes(Control{Control::Ready{}});
  // Queues a message for another host thread in order; a closed queue drops it, a stuck one
  // ends the session.
  auto queue = [&](auto& to, auto value, auto merge, std::string_view name) {
    if (queue_in_order(to, std::move(value), merge, ctx.stop, clock, ctx.queue_stall_limit_ms) ==
        QueueOutcome::kStalled) {
      log_line(format_text(kQueueStalledLog, {name}));
      // Only recorded here; the loop is left after the switch.
      end = ReceiveEnd::kQueueStalled;
    }
  };
  // What "jx-capture" takes (session events and folded requests) wakes its wait for drawing.
  bool handed_over = false;
  auto forward = [&](Frame frame) {
    queue(ctx.events, std::move(frame), merge_nothing<Frame>, kToolQueueName);
    handed_over = true;
  };

  // If the pong thread did not start, the loop is skipped and the code after it ends the session.
  while (pong_started.ok()) {
    if (ctx.stop->load()) break;
    Received<Frame> next = ctx.transport.inbound().recv_for(std::chrono::milliseconds(kHostReceiveWaitMs));
    if (next.status == RecvStatus::kTimeout || next.status == RecvStatus::kEmpty) continue;
    if (next.status == RecvStatus::kDisconnected) {
      // A lost connection is kept apart from kPeerEnded, so `peer_ended` is not set for it.
      end = ReceiveEnd::kClosed;
      break;
    }
    if (ctx.stop->load()) break;
    Frame& frame = *next.value;
    // A `break` inside the switch leaves only the switch: a frame without its right, or one that
    // does not parse, is dropped and the loop goes on. Ending the session goes through `end`.
    switch (frame.kind) {
      case MessageKind::kInput: {
        if (!rights.input) break;
        Result<InputEvent> event = parse_input_event(frame.body);
        if (!event.ok()) break;
        // Mapped with the geometry in force on arrival, so a later change of the capture area does
        // not move actions already queued.
        queue(ctx.input, input_action_from_wire(*event, ctx.geometry->get()), merge_pointer_move, kInputQueueName);
        break;
      }
      case MessageKind::kClipboard:
        if (!rights.clipboard) break;
        if (Result<ClipboardMsg> clip = parse_clipboard_msg(frame.body); clip.ok()) {
          ctx.requests->merge_clipboard(std::move(clip->text));
          handed_over = true;
        }
        break;
      case MessageKind::kControl: {
        // Compared as encoded bytes, so this message is recognised without parsing.
        if (frame.body == ready_body) {
          ctx.requests->merge_ready();
          handed_over = true;
          break;
        }
        Result<Control> control = parse_control(frame.body);
        if (!control.ok()) break;
        if (const auto* ping = std::get_if<Control::Ping>(&control->value)) {
          (void)ping_tx.try_send(ping->value);  // dropped while one pong is waiting
        } else if (std::holds_alternative<Control::EndSession>(control->value)) {
          end = ReceiveEnd::kPeerEnded;
        } else if (const auto* proof = std::get_if<Control::DeviceProof>(&control->value)) {
          // Kept small: a valid signature is 64 bytes.
          if (ctx.device_proof && proof->proof_signature.size() == 64 && !ctx.device_proof->get()) {
            // The first proof of that size is kept; later ones do not replace it.
            ctx.device_proof->set(*proof);
          }
        } else {
          // The remaining variants go here without sorting, since the merge ignores those that do
          // not touch the video.
          ctx.requests->merge_control(*control);
          handed_over = true;
        }
        break;
      }
      case MessageKind::kBye:
        end = ReceiveEnd::kPeerEnded;
        break;
      case MessageKind::kFileOffer:
        if (rights.files) {
          forward(std::move(frame));
        } else if (Result<FileOffer> offer = parse_file_offer(frame.body); offer.ok()) {
          // Refused at once so that the viewer's sender stops waiting.
          (void)send_message(sender, FileAck{offer->file_id, 0, false});
        }
        break;
      case MessageKind::kFileChunk:
      case MessageKind::kFileAck:
        // Without the right these get no answer; the refusal was already given to the offer.
        if (rights.files) forward(std::move(frame));
        break;
      case MessageKind::kTerminal:
        if (rights.terminal) forward(std::move(frame));
        break;
      case MessageKind::kTunnel:
        if (rights.port_forward) forward(std::move(frame));
        break;
      case MessageKind::kSunshineStream:
        // `stream` exists only when the session has this right, so testing it is the permission
        // check.
        if (stream) route_incoming_sunshine_packet(*stream, std::move(frame.body));
        break;
      default:
        break;
    }
    // One notice per frame, sent after the hand-over so that the woken loop finds the work. It
    // comes before the test of `end`, and the exchange clears the mark for the next frame.
    if (std::exchange(handed_over, false)) ctx.wake->notify();
    if (end != ReceiveEnd::kStopped) break;
  }

  // Closing the channel releases the pong thread from its wait.
  ping_tx.close();
  stream.reset();
  // Stored before `stop`, so a thread that sees the stop flag can already tell whether the viewer
  // ended the session.
  if (end == ReceiveEnd::kPeerEnded) ctx.peer_ended->store(true);
  ctx.stop->store(true);
  // Comes after `stop` is set, so that the capture loop, once woken, sees it.
  ctx.wake->notify();
}

HostSession spawn_host_session_threads(Transport transport, uint8_t codec, StopFlag stop,
                                       const HostPermissions& permissions, HostEnvironment environment) {
  HostEnvironment env = environment.with_defaults();
  // Cloned first, because the transport itself is moved into the receive thread's context below.
  const TransportSender sender = clone_transport(transport);

  // 1. Tell the viewer which rights this session has.
  (void)send_payload(sender, static_cast<uint8_t>(MessageKind::kControl), control_body(permissions));

  // 2. Learn the screen size and the capturer's name.
  ScreenSize screen;
  std::string capturer_name;
  {
    // This capturer lives only in this block; the capture loop creates its own later.
    std::unique_ptr<ScreenCapturer> capturer = env.make_capturer();
    screen = capturer->screen_size();
    capturer_name = capturer->name();
  }

  // 3. Shared state and channels.
  HostSession session;
  session.transport = sender;
  session.capturer_name = capturer_name;
  session.peer_ended = std::make_shared<std::atomic<bool>>(false);
  session.stop = stop;
  session.host_status = std::make_shared<SharedStatus>();
  session.tools = env.tools;
  session.running_threads = env.running_threads;
  session.device_proof = std::make_shared<Shared<std::optional<Control::DeviceProof>>>();
  session.screen_width = screen.width;
  session.screen_height = screen.height;
  // Starting from the whole screen lets input that arrives before the first capture be mapped.
  auto geometry = std::make_shared<SharedGeometry>(CaptureGeometry::whole_screen(screen.width, screen.height));
  auto [input_tx, input_rx] = make_host_input_queue();
  auto [event_tx, event_rx] = make_tool_message_queue();
  auto requests = std::make_shared<HostRequests>();

  // A session without one of its threads would run on and drop what that thread does (input
  // the viewer was granted, or the picture): it ends, with the reason.
  auto cannot_run = [&session, &stop](std::string_view what, const Error& error) {
    std::string reason = std::string(what) + error.text;
    session.host_status->set(reason);
    // The first reason stays here, while `host_status` shows the latest. A failure does not return
    // early: the steps below still run, and their threads find `stop` set.
    if (session.start_failure.empty()) session.start_failure = std::move(reason);
    stop->store(true);
  };

  // 4. "jx-inject".
  Status injecting = spawn_counted_thread(
      "jx-inject", env.running_threads,
      [rx = std::make_shared<Receiver<InputAction>>(std::move(input_rx)), make = env.make_injector, stop,
       status = session.host_status] {
        // Created on the thread that uses it, and destroyed there when the input loop returns.
        std::unique_ptr<InputInjector> injector = make();
        host_input_loop(std::move(*rx), *injector, stop, *status);
      });
  if (!injecting.ok()) cannot_run(kInjectThreadFailed, injecting.error());

  // 5. "jx-host-recv".
  auto receive = std::make_shared<HostReceiveContext>(HostReceiveContext{std::move(transport), input_tx, event_tx, stop,
                                                                         geometry, session.peer_ended, permissions,
                                                                         env.running_threads, requests, env.clock});
  receive->sunshine_host_target = env.sunshine_host_target;
  receive->device_proof = session.device_proof;
  auto wake = std::make_shared<ThreadWake>();
  // Both contexts must get this same object: HostLoopContext would otherwise make one of its own,
  // which the receive thread would never notify.
  receive->wake = wake;
  // Dropping the local senders leaves the receive context as their holder, so the queues do not
  // depend on this function's copies.
  input_tx = Sender<InputAction>();
  event_tx = Sender<Frame>();
  Status receiving = spawn_counted_thread("jx-host-recv", env.running_threads,
                                          [receive] { host_receive_loop(std::move(*receive)); });
  if (!receiving.ok()) cannot_run(kReceiveThreadFailed, receiving.error());

  // 6. "jx-capture".
  auto loop = std::make_shared<HostLoopContext>(HostLoopContext{sender, std::move(event_rx), geometry, stop,
                                                                session.peer_ended, session.host_status, codec, env,
                                                                {}, requests, wake});
  Status capturing =
      spawn_counted_thread("jx-capture", env.running_threads, [loop] { run_host_session_loop(std::move(*loop)); });
  if (!capturing.ok()) cannot_run(kCaptureThreadFailed, capturing.error());

  // 7. "jx-clip", only with the clipboard right.
  if (permissions.clipboard) {
    (void)spawn_counted_thread("jx-clip", env.running_threads, [sender, clipboard = env.clipboard, stop] {
      // A failed start is ignored, as the session can run without this thread. The watch sees
      // `stop` at its next poll, up to kHostClipboardPollMs later.
      host_clipboard_watch(sender, *clipboard, stop);
    });
  }
  // Returned even when a thread did not start; `start_failure` then holds the reason, and the
  // caller has to look at it.
  return session;
}

}  // namespace jx
