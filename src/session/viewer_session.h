#pragma once
// The viewer side of a running session: five threads over one authenticated connection.
//
// "jx-view-recv" takes everything the host sends, decodes pictures into the shared
// `RemoteFrame` and answers device-key challenges; "jx-view-send" sends the input the session
// page queues; "jx-view-ctrl" sends control requests; "jx-view-clip" sends local clipboard
// changes while the host grants the clipboard; "jx-ping" measures the round-trip time. Every
// thread ends on the session's stop flag, which the receive thread sets when it ends (on Bye,
// on EndSession, when the connection closes, or when someone else set the flag).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "base/thread.h"
#include "net/transport.h"
#include "platform/clipboard.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "session/session_tools.h"
#include "model/remote_frame.h"
#include "session/sunshine_stream.h"

namespace jx {

inline constexpr std::string_view kControlSendFailed = "控制指令发送失败：{}";

// Waits and periods of the viewer threads, in milliseconds.
inline constexpr int kViewerReceiveWaitMs = 50;
inline constexpr int kViewerInputWaitMs = 120;
inline constexpr int kViewerCommandWaitMs = 120;
inline constexpr int kViewerClipboardPollMs = 600;
inline constexpr int kPingIntervalMs = 1000;
inline constexpr int kPingTickMs = 100;
// A pong echoing a ping this much or more older than the last ping is ignored.
inline constexpr uint64_t kPongMaxAgeMs = 30'000;
// A pong after this long without one may end a stalled link's notice: it asks for a frame even
// when the round trip is the same.
inline constexpr int64_t kPongQuietMs = 2 * kPingIntervalMs;

// What the threads of one viewer session share. Built once before the threads start; the
// threads only read it (the shared records have their own locks).
struct ViewerContext {
  TransportSender sender;
  uint8_t codec = kCodecH264;
  std::string connect_target;  // device ID or address the user connected to
  uint64_t session_id = 0;
  std::shared_ptr<ViewerShared> shared = std::make_shared<ViewerShared>();
  std::shared_ptr<Clipboard> clipboard = std::make_shared<NullClipboard>();
  std::shared_ptr<ViewerSessionTools> tools = make_null_viewer_tools();
  // The window's: asked for a frame at once when a picture is complete, the host's pointer
  // moved or the session ended, so that the screen follows without waiting for a timer.
  std::shared_ptr<RepaintHandle> repaint = std::make_shared<NullRepaintHandle>();
  // Times the statistics, the pings and the waits for a full tool queue; the connection manager
  // gives its own clock.
  Clock* clock = &machine_clock();
};

// Body of "jx-view-recv". Owns the connection's inbound side. File messages (kinds 27 to 29)
// go to `context.tools`; terminal and tunnel messages (kinds 30 and 31) go unchanged, in order,
// to `tool_channel` (bounded: the loop waits for room, and ends the session with a log line when
// none comes for kQueueStallLimitMs), whose sender is dropped when the loop ends; game-stream
// packets (kind 33) go to `stream`. At the end it marks the connection closed, forgets the remote
// pointer, sets the stop flag, drops the tool channel and then calls the tools' `on_session_end`
// (partial incoming files are deleted).
void viewer_receive_loop(const ViewerContext& context, Transport transport, Sender<Frame> tool_channel,
                         const SunshineStreamHandle& stream);

// Body of "jx-view-send": sends each queued input event; ends on a send failure, a closed
// channel or the stop flag.
void viewer_input_sender(const ViewerContext& context, Receiver<InputEvent> input);

// Body of "jx-view-ctrl": sends each queued control value, logging failures; ends on a closed
// channel or the stop flag.
void viewer_control_sender(const ViewerContext& context, Receiver<Control> commands);

// Body of "jx-view-clip": every 600 ms, while the host grants the clipboard, sends a changed
// non-empty local clipboard text. The text present at the first read is only remembered.
void viewer_clipboard_watch(const ViewerContext& context);

// Body of "jx-ping": about once a second sends a ping carrying the context clock's monotonic_ms().
void viewer_ping_loop(const ViewerContext& context);

// The handle the connection manager keeps for one running viewer session. Dropping it sets the
// stop flag and waits for the five threads (at most about 600 ms).
class ViewerSession {
 public:
  // Starts "jx-ping", "jx-view-clip", "jx-view-ctrl", "jx-view-recv" and "jx-view-send" in
  // this order. `context.sender` is replaced by the transport's own sending handle. When a
  // thread cannot be started, the ones already running are stopped and joined, the transport
  // is closed and the system's text is the error.
  static Result<std::unique_ptr<ViewerSession>> start(Transport transport, ViewerContext context);
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  const std::shared_ptr<ViewerShared>& shared() const { return context_.shared; }
  const TransportSender& sender() const { return context_.sender; }
  // The session's game-stream handle (viewer side): closed with the session's stop flag, sending
  // over this session's connection. Copies share its state, so game-streaming work may keep one.
  const SunshineStreamHandle& stream_handle() const { return stream_; }

  // Queue for the input and command threads; never wait. False once the thread is gone or the
  // queue is full.
  bool send_input(InputEvent event) { return input_.try_send(std::move(event)) == SendStatus::kOk; }
  bool send_command(Control command) { return commands_.try_send(std::move(command)) == SendStatus::kOk; }

  // The rights the host announced, or none until it has.
  std::optional<HostPermissions> peer_permissions() const { return context_.shared->permissions.get(); }
  // Terminal and tunnel messages from the host, in arrival order.
  Receiver<Frame>& tool_messages() { return tool_messages_; }

  bool stopped() const { return context_.shared->stop->load(); }
  // Sets the stop flag; the threads end within their wait times.
  void stop() { context_.shared->stop->store(true); }
  // Waits for every thread.
  void join();

 private:
  explicit ViewerSession(ViewerContext context)
      : context_(std::move(context)), stream_(context_.shared->stop, context_.sender, StreamSide::kViewer,
                SunshineTunnelSettings{.clock = context_.clock}) {}

  ViewerContext context_;
  SunshineStreamHandle stream_;
  Sender<InputEvent> input_;
  Sender<Control> commands_;
  Receiver<Frame> tool_messages_;
  JoinHandle threads_[5];
};

// The rights the host announced in this viewer session, or none until it has; for the
// connection manager and the session page.
inline std::optional<HostPermissions> peer_permissions(const ViewerSession& session) {
  return session.peer_permissions();
}

}  // namespace jx
