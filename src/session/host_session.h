#pragma once
// The host side of a remote session: `spawn_host_session_threads` announces the granted rights,
// reads the screen size and starts the host's threads on an authenticated connection:
//   "jx-inject"    injects the viewer's input (host_input_loop);
//   "jx-host-recv" receives every message and filters it by the granted rights
//                  (host_receive_loop), with "jx-pong" that answers pings;
//   "jx-capture"   captures, encodes and sends the screen and handles session events
//                  (run_host_session_loop, session/host_capture_loop.h);
//   "jx-clip"      sends clipboard changes, only with the clipboard right;
//   "jx-cursor"    reports the pointer after the viewer took it over (session/cursor_feedback_host.h).
// Every thread ends within its poll interval once the session's stop flag is set; the receive
// thread and the capture loop set it whenever they end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/thread.h"
#include "base/thread_wake.h"
#include "net/transport.h"
#include "platform/input_injector.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "session/host_requests.h"
#include "session/host_shared.h"
#include "session/session_queues.h"

namespace jx {

inline constexpr std::string_view kInputMethodName = "SendInput";
inline constexpr std::string_view kReceiveThreadFailed = "输入接收线程启动失败：";
inline constexpr std::string_view kInjectThreadFailed = "输入注入线程启动失败：";
inline constexpr std::string_view kCaptureThreadFailed = "屏幕采集线程启动失败：";

// Poll intervals of the host threads, in milliseconds.
inline constexpr int kHostInputWaitMs = 120;
inline constexpr int kHostReceiveWaitMs = 120;
inline constexpr int kHostClipboardPollMs = 600;

// What the connection manager keeps while this machine is shared.
struct HostSession {
  TransportSender transport;
  std::string capturer_name;  // the capturer's name, shown in the session information
  std::string input_method{kInputMethodName};
  SharedFlag peer_ended;  // set when the viewer ended the session (Bye or EndSession)
  StopFlag stop;          // the caller's stop flag; every host thread ends when it is set
  std::shared_ptr<SharedStatus> host_status;
  // The session's file, terminal and tunnel handlers (they own the terminal and the tunnels).
  std::shared_ptr<HostSessionTools> tools;
  std::shared_ptr<std::atomic<int>> running_threads;
  // The first device-key proof the viewer sent during the session (the answer to a challenge
  // the connection manager sent on `transport`); unchecked here.
  std::shared_ptr<Shared<std::optional<Control::DeviceProof>>> device_proof;
  int32_t screen_width = 0;
  int32_t screen_height = 0;
  bool active = true;
  // Why the session could not run whole, when a thread it needs (input injection, input
  // receiving, capture) was refused by the system: `stop` is set with it, and the session ends
  // with this reason. Empty otherwise.
  std::string start_failure;
};

// Starts sharing on `transport` (already authenticated, cipher installed). `codec` is the byte
// agreed in the handshake (kCodecH264 or kCodecJpegTiles). The threads are background threads
// (base/thread.h): they end on their own once `stop` is set and are joined after. Never fails; a thread that cannot start is reported in
// `host_status`, and one the session cannot do without (injection, receiving, capture) also
// sets `stop` and `start_failure`.
HostSession spawn_host_session_threads(Transport transport, uint8_t codec, StopFlag stop,
                                       const HostPermissions& permissions, HostEnvironment environment = {});

// A position in the viewer's picture mapped onto the captured area of the screen picture:
// the picture's last column lands on the area's last column, rounded to a near pixel, and
// positions outside the picture are held at its edge. Sums are limited to INT32_MAX.
struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};
ScreenPoint map_picture_to_screen(const CaptureGeometry& geometry, int32_t x, int32_t y);

// The wire input event as the platform's input action, with a mouse position mapped through
// `geometry`.
InputAction input_action_from_wire(const InputEvent& event, const CaptureGeometry& geometry);

// Body of "jx-inject": injects each action until `stop` is set or the channel closes, then
// releases every button still held. A failure text replaces `host_status`.
void host_input_loop(Receiver<InputAction> actions, InputInjector& injector, const StopFlag& stop,
                     SharedStatus& host_status);

// Body of "jx-clip": sends the clipboard text whenever it changes (not the text present at
// start), polling every kHostClipboardPollMs until `stop` is set.
void host_clipboard_watch(const TransportSender& transport, Clipboard& clipboard, const StopFlag& stop);

// Body of the pong thread: answers each ping value with Control Pong until a send fails or the
// channel closes.
void host_reply_forwarder(Receiver<uint64_t> pings, const TransportSender& transport);

// What "jx-host-recv" needs.
struct HostReceiveContext {
  Transport transport;
  Sender<InputAction> input;  // to "jx-inject" (session/session_queues.h: make_host_input_queue)
  Sender<Frame> events;       // file, terminal and tunnel messages to "jx-capture" (make_tool_message_queue)
  StopFlag stop;
  std::shared_ptr<SharedGeometry> geometry;
  SharedFlag peer_ended;
  HostPermissions permissions;
  std::shared_ptr<std::atomic<int>> running_threads;
  // Video requests, the pointer handover and clipboard text, folded for "jx-capture".
  std::shared_ptr<HostRequests> requests = std::make_shared<HostRequests>();
  // Times the wait for room in a full queue; the machine's clock when null (the session's
  // set-up gives its environment's).
  Clock* clock = nullptr;
  int64_t queue_stall_limit_ms = kQueueStallLimitMs;
  // Where the game-stream tunnel replays to Sunshine.
  std::string sunshine_host_target = "127.0.0.1";
  // Receives the viewer's first DeviceProof; later ones are ignored. None: proofs are ignored.
  std::shared_ptr<Shared<std::optional<Control::DeviceProof>>> device_proof = nullptr;
  // Notified after each session event or request handed to "jx-capture", and at the end.
  std::shared_ptr<ThreadWake> wake = std::make_shared<ThreadWake>();
};

// Body of "jx-host-recv": receives and filters messages until the connection closes, the viewer
// ends the session, a queue to another host thread stays full for `queue_stall_limit_ms` (logged
// as "对端消息积压过多（{}），结束会话") or `stop` is set; then always sets `stop`. Pointer moves
// merge while one waits; every other input event and tool message waits for room in order.
void host_receive_loop(HostReceiveContext context);

}  // namespace jx
