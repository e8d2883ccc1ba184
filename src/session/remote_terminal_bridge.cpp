/*
 * Links one local telnet client to the shell on the host. Opening binds a loopback port, sends
 * Open and starts a thread that accepts one connection and relays what is typed as Input. Output
 * comes the other way: route_tool_messages takes it from the session's frames and queues it on the
 * stream in the shared slot. Reports from both sides pass through one event channel, which
 * apply_terminal_events turns into the window's state. To end a bridge, the stop flag is set
 * before the slot is closed, and the thread is joined last.
 */
#include "session/remote_terminal_bridge.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "base/peer_text.h"
#include "net/send.h"
#include "platform/process_launcher.h"
#include "session/telnet_server.h"

namespace jx {

void TerminalLocalSlot::put(std::shared_ptr<TunnelStream> stream) {
  std::shared_ptr<TunnelStream> previous;
  {
    std::lock_guard lock(mutex_);
    // Swapped under the lock but aborted after it, so ending the old connection does not hold up
    // write() or connected().
    previous = std::exchange(stream_, std::move(stream));
  }
  if (previous) previous->abort();
}

void TerminalLocalSlot::write(ByteView bytes) {
  Bytes escaped;
  // The copy is made only when the byte occurs. Telnet doubles a literal 0xFF, so 41 FF 42 goes
  // out as 41 FF FF 42.
  if (std::find(bytes.begin(), bytes.end(), telnet::kIac) != bytes.end()) {
    TelnetServer::escape_output(bytes, escaped);
    // `escaped` lives until the function returns, so the view stays valid for the enqueue below.
    bytes = escaped;
  }
  std::lock_guard lock(mutex_);
  // Output that arrives while no connection is stored is dropped, not kept for a later one.
  if (stream_) (void)stream_->enqueue(bytes);
}

void TerminalLocalSlot::close() {
  std::shared_ptr<TunnelStream> stream;
  {
    std::lock_guard lock(mutex_);
    // Leaves the slot empty, so a second close() does nothing and later output is dropped.
    stream = std::move(stream_);
  }
  if (stream) stream->abort();
}

bool TerminalLocalSlot::connected() const {
  std::lock_guard lock(mutex_);
  // Tells whether a stream is stored. One that has ended by itself still counts until close()
  // empties the slot.
  return stream_ != nullptr;
}

void local_terminal_bridge(TcpListener listener, StopFlag stop, TransportSender sender, Sender<TerminalEvent> events,
                           std::shared_ptr<TerminalLocalSlot> slot, Clock& clock) {
  const int64_t deadline = clock.monotonic_ms() + kLocalTerminalWaitMs;
  Socket connection;
  while (!stop->load()) {
    // The short timeout brings the loop back to the stop flag, so a stop is noticed within about
    // 50 ms.
    Result<Socket> accepted = listener.accept(kLocalTerminalRetryMs);
    if (accepted.ok()) {
      // Only a program of this user may drive the remote shell.
      if (connected_by_this_user(accepted->fd())) {
        connection = std::move(accepted).value();
        break;
      }
      // The refused socket is closed as `accepted` goes out of scope, and the wait goes on.
      continue;
    }
    // A timeout only means that nobody has connected yet. It skips the deadline, so the user may
    // take as long as they like to open a terminal.
    if (accepted.error().kind == ErrorKind::kTimedOut) continue;
    if (clock.monotonic_ms() >= deadline) {
      (void)events.try_send({TerminalEvent::Type::kStatus, false, std::string(kLocalTerminalWaitTimedOut), 0});
      return;
    }
    // A real accept error can return at once; without this pause the loop would spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLocalTerminalRetryMs));
  }
  // Reached without a connection only when stop was set. No event or Close is sent then.
  if (!connection.valid()) return;
  { TcpListener closing = std::move(listener); }  // exactly one connection is taken
  // Keystrokes are tiny writes, which would otherwise be held back to be merged.
  set_no_delay(connection.fd());
  Result<std::shared_ptr<TunnelStream>> created = TunnelStream::create();
  if (!created.ok()) {
    (void)events.try_send({TerminalEvent::Type::kStatus, false, std::string(kTerminalDisconnected), 0});
    return;
  }
  std::shared_ptr<TunnelStream> stream = std::move(created).value();
  stream->attach(std::move(connection));
  // The offer goes out before any of the shell's output can be queued behind it.
  TelnetServer telnet_end;
  (void)stream->enqueue(TelnetServer::greeting());
  // From here on the manager can queue output and close the connection.
  slot->put(stream);
  (void)events.try_send({TerminalEvent::Type::kLocalConnected, false, "", 0});
  // Checked after put() because whoever ends the bridge sets stop before closing the slot. Either
  // that close finds this stream and aborts it, or the flag is already visible here and the pump
  // never starts.
  if (!stop->load()) {
    Bytes to_shell;
    Bytes answers;
    stream->pump([&](ByteView bytes) {
      to_shell.clear();
      answers.clear();
      // Splits the client's bytes into what the user typed and the replies telnet needs. The
      // replies go back on the same connection and never reach the shell.
      telnet_end.from_client(bytes, to_shell, answers);
      if (!answers.empty()) (void)stream->enqueue(answers);
      // Bytes that were pure telnet negotiation leave nothing to send, so no empty Input goes out.
      // Returning false, on a stop or a failed send, ends the relay.
      if (to_shell.empty()) return !stop->load();
      return send_terminal_message(sender, TerminalMsg::Input{to_shell}).ok() && !stop->load();
    });
  }
  // A stop comes from send_terminal_closed, which has told the host already; a late Close
  // could otherwise end a terminal opened after this one.
  if (!stop->load()) (void)send_terminal_message(sender, TerminalMsg::Close{std::string(kLocalTerminalClosed)});
  (void)events.try_send({TerminalEvent::Type::kStatus, false, std::string(kTerminalDisconnected), 0});
  stream->abort();
}

TerminalBridge::TerminalBridge(Clock& time) : clock(time) {
  auto [tx, rx] = make_channel<TerminalEvent>();
  // The bridge keeps a sender of its own, so route_tool_messages can report the host's answer
  // through the same channel as the thread.
  event_sender = std::move(tx);
  events = std::move(rx);
}

TerminalBridge::~TerminalBridge() {
  // The order matters. If the slot were closed first, the thread could store its stream just
  // afterwards, see no stop and relay on, and the join would block.
  stop->store(true);
  slot->close();
  thread.join();
}

TerminalOpenOutcome open_remote_terminal(const TransportSender* session,
                                         const std::optional<HostPermissions>& permissions,
                                         std::unique_ptr<TerminalBridge>& bridge, Clock& clock) {
  using Action = TerminalOpenOutcome::Action;
  if (session == nullptr) return {Action::kToast, std::string(kTerminalNeedsSession)};
  // Comes before the permission checks, so an open bridge gets its window back whatever the
  // permissions say now.
  if (bridge) return {Action::kShowWindow, ""};
  if (!permissions) return {Action::kToast, std::string(kTerminalRightsUnknown)};
  if (!permissions->terminal) return {Action::kToast, std::string(kTerminalNotGranted)};
  auto created = std::make_unique<TerminalBridge>(clock);
  // Port 0 lets the system pick a free port, and the loopback address keeps other machines out.
  Result<TcpListener> listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  if (listener.ok()) {
    (void)created->event_sender.try_send(
        {TerminalEvent::Type::kListening, false, "", listener->local_address().port()});
    (void)send_terminal_message(*session, TerminalMsg::Open{created->columns, created->rows});
    // The lambda is not mutable, so a listener captured directly would be const; the shared
    // pointer lets it be moved out. `clock` is captured by reference and must outlive the bridge,
    // whose destructor joins the thread.
    Result<JoinHandle> thread = spawn_thread(
        "jx-term-local", [listener = std::make_shared<TcpListener>(std::move(listener).value()), stop = created->stop,
                          sender = *session, events = created->event_sender, slot = created->slot, &clock] {
          local_terminal_bridge(std::move(*listener), stop, sender, events, slot, clock);
        });
    if (thread.ok()) {
      created->thread = std::move(thread).value();
    } else {
      (void)created->event_sender.try_send(
          {TerminalEvent::Type::kStatus, false, format_text(kTerminalListenFailed, {thread.error().text}), 0});
    }
  } else {
    (void)created->event_sender.try_send(
        {TerminalEvent::Type::kStatus, false, format_text(kTerminalListenFailed, {listener.error().text}), 0});
  }
  // Recorded even when the bind or the thread failed, so that the queued status can still reach
  // the view.
  bridge = std::move(created);
  return {Action::kStarted, ""};
}

void send_terminal_closed(TerminalBridge& bridge, const TransportSender& link) {
  // Set before the Close is sent, so the thread sees it and does not send a second Close when its
  // connection ends.
  bridge.stop->store(true);
  (void)send_message_within(link, TerminalMsg{TerminalMsg::Close{std::string(kViewerClosedTool)}}, bridge.clock);
  bridge.slot->close();
}

void close_terminal_bridge(std::unique_ptr<TerminalBridge>& bridge, const TransportSender* session,
                           TerminalView& view) {
  // Without a session the host is not told, but the bridge is still taken down.
  if (bridge && session != nullptr) send_terminal_closed(*bridge, *session);
  // Waits for the thread through the destructor; with no bridge this does nothing.
  bridge.reset();
  view = TerminalView{};
}

void apply_terminal_events(TerminalBridge& bridge, TerminalView& view) {
  for (;;) {
    // Takes what is waiting and returns when the channel is empty. Later events overwrite the
    // status of earlier ones.
    Received<TerminalEvent> received = bridge.events.try_recv();
    if (!received.ok()) return;
    const TerminalEvent& event = *received.value;
    switch (event.type) {
      case TerminalEvent::Type::kPeerAnswered:
        view.status = format_text(event.ok ? kPeerStartedShell : kPeerRefusedTerminal, {event.text});
        break;
      case TerminalEvent::Type::kLocalConnected:
        // A repeated report changes nothing, so it cannot overwrite a newer status.
        if (!view.connected) {
          view.connected = true;
          view.status = std::string(kTerminalConnected);
        }
        break;
      case TerminalEvent::Type::kStatus:
        // Every plain status counts as not connected. The port is left as it was.
        view.connected = false;
        view.status = event.text;
        break;
      case TerminalEvent::Type::kListening:
        view.port = event.port;
        view.status = format_text(kTerminalReady, {std::to_string(event.port)});
        break;
    }
  }
}

std::optional<std::string> start_local_terminal_program(uint16_t port) {
  if (port == 0) return std::nullopt;
  const std::string port_text = std::to_string(port);
  // Checked first because the emulator itself would start without telnet, and its success would
  // hide the problem.
  if (!find_program("telnet")) return format_text(kTerminalLaunchFailed, {kNoTelnetClient});
  for (const char* program : {"x-terminal-emulator", "xterm"}) {
    LaunchSpec spec{program, {"-e", "telnet", "127.0.0.1", port_text}, ""};
    // Success means the emulator was started, not that telnet has connected; that arrives later as
    // kLocalConnected.
    if (launch_process(spec).ok()) return format_text(kTerminalLaunched, {port_text});
  }
  return format_text(kTerminalLaunchFailed, {kNoTerminalProgram});
}

void route_tool_messages(Receiver<Frame>& messages, TerminalBridge* bridge,
                         std::vector<std::unique_ptr<PortForward>>& forwards, size_t limit) {
  // Dropped messages count too, which bounds one pass: with 300 waiting and a limit of 256, 44
  // stay for the next call.
  for (size_t taken = 0; taken < limit; ++taken) {
    Received<Frame> received = messages.try_recv();
    if (!received.ok()) return;
    const Frame& frame = *received.value;
    if (frame.kind == MessageKind::kTerminal) {
      Result<TerminalMsg> message = parse_terminal_msg(frame.body);
      // Terminal messages can still arrive after the bridge is gone; they are taken off the queue
      // and dropped.
      if (!message.ok() || bridge == nullptr) continue;
      if (const auto* output = std::get_if<TerminalMsg::Output>(&message->value)) {
        bridge->slot->write(output->data);
      } else if (const auto* opened = std::get_if<TerminalMsg::Opened>(&message->value)) {
        // The host's words reach the terminal window's status line.
        (void)bridge->event_sender.try_send({TerminalEvent::Type::kPeerAnswered, opened->ok,
                                             escape_peer_text(opened->ok ? opened->shell : opened->error), 0});
      }
    } else if (frame.kind == MessageKind::kTunnel) {
      Result<TunnelMsg> message = parse_tunnel_msg(frame.body);
      // Tunnel messages are routed whether or not a terminal bridge exists.
      if (message.ok()) route_tunnel_message(*message, forwards);
    }
  }
}

}  // namespace jx
