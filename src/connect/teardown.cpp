/*
 * Ends sessions and connect attempts, and runs the viewer's terminal and port forwards, which end
 * with the session. disconnect_session() is the full teardown: it takes the session out of the
 * manager, says goodbye, stops the host or viewer side, and then clears the tools, the shown
 * status, the host's request and the viewer's attempt. The other functions are steps of that path
 * or act on a single tool. What is running lives in `net_`, and what the views show is copied to
 * `status_`.
 */
#include "connect/teardown.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/thread.h"
#include "base/text.h"
#include "connect/host_start.h"
#include "connect/viewer_flow.h"
#include "net/send.h"
#include "session/file_transfer.h"
#include "session/handshake.h"

namespace jx {

namespace {

// Bye and the terminal's close text must reach the peer even while its video holds the send
// lock, so they wait for it briefly; never longer than this.
constexpr int kFarewellWaitMs = 200;

// The send result is ignored on purpose: a goodbye that cannot be delivered must not hold up the
// teardown.
void send_farewell(Clock& clock, const TransportSender& sender, WireMessage message) {
  (void)send_message_within(sender, std::move(message), clock, kFarewellWaitMs);
}

}  // namespace

void ConnectionManager::take_terminal_events() {
  if (!net_.tools.terminal_bridge) return;
  // The view starts with the present values and is written back whole, so what the events leave
  // alone keeps its value.
  TerminalView view{net_.tools.terminal_connected, status_.terminal_port, status_.terminal_status};
  apply_terminal_events(*net_.tools.terminal_bridge, view);
  net_.tools.terminal_connected = view.connected;
  status_.terminal_port = view.port;
  status_.terminal_status = std::move(view.status);
}

void ConnectionManager::open_local_terminal() {
  // A returned text replaces the status line; without one the old line stays.
  if (std::optional<std::string> status = start_local_terminal_program(status_.terminal_port)) {
    status_.terminal_status = std::move(*status);
  }
}

void ConnectionManager::add_forward(std::string_view target, std::string_view local_port) {
  ViewerSessionSlot* viewer = net_.viewer();
  // Without a viewer session the call below still runs, with a null sender and no permissions, and
  // its status text is shown.
  const TransportSender* sender = viewer ? &viewer->session->sender() : nullptr;
  std::optional<HostPermissions> permissions;
  if (viewer) permissions = viewer->session->peer_permissions();
  ForwardStatus status = add_port_forward(sender, permissions, target, local_port,
                                          net_.tools.tunnel_bases, net_.tools.forwards);
  status_.forward_status = std::move(status.text);
  status_.forward_status_ok = status.ok;
  net_.tools.forward_status_tunnel = status.tunnel_id_base;
  // Has to follow the assignments above: it looks for the stored tunnel id in the new list and
  // clears a success line whose forward is not there.
  publish_forward_list();
}

void ConnectionManager::close_forward(uint32_t tunnel_id_base) {
  ViewerSessionSlot* viewer = net_.viewer();
  // The forward is closed even when no viewer session is left; the sender is then null.
  close_port_forward(net_.tools.forwards, tunnel_id_base, viewer ? &viewer->session->sender() : nullptr, *net_.clock);
  publish_forward_list();
}

std::string host_session_end_text(bool viewer_said_bye, bool connection_closed) {
  // A bye takes precedence when both flags are set, so a connection closed after a goodbye is not
  // reported as lost.
  if (viewer_said_bye) return format_text("{}：{}", {kSessionEndedText, kPeerSaidBye});
  if (connection_closed) return format_text("{}：{}", {kSessionEndedText, kDataChannelLost});
  return std::string(kSessionEndedText);
}

void retire_viewer_session(std::unique_ptr<ViewerSession> session) {
  if (!session) return;
  // Stopping happens here and not on the background thread, so the session starts to end at once.
  session->stop();
  std::shared_ptr<ViewerSession> shared(std::move(session));
  // When no thread starts, `shared` is released here, waiting.
  (void)spawn_background("jx-view-end", [shared]() mutable { shared.reset(); });
}

void ConnectionManager::reset_connect_attempt() {
  net_.attempt.password.clear();
  net_.attempt.request_password.clear();
  net_.attempt.remembered_relay.reset();
  net_.attempt.saved_answer.reset();
  net_.attempt.resume_deadline_ms.reset();
  net_.attempt.resume_attempted = false;
  // Needs the attempt's request id, which is zeroed only at the end.
  if (net_.signal.pool) net_.signal.pool->release_reservation(net_.attempt.request_id);
  if (net_.signal.registration && net_.signal.registration->connect_pending) {
    net_.signal.registration.reset();  // dropping the job stops it
    // The dropped registration may have been the only one under way, so a retry is made due
    // immediately.
    status_.signal.retry_at_ms = net_.clock->monotonic_ms();
  }
  net_.attempt.advance(attempt_event::Dropped{});
  net_.attempt.direct_approval_pending = false;
  net_.attempt.request_id = 0;
}

void clear_dial_state(NetTask& net) {
  net.host_request.handshakes.clear();
  // A connection held for the open dialog is closed explicitly, before the Cleared event below
  // changes the stage that holds it.
  if (host_stage::Shown* shown = net.host_request.at<host_stage::Shown>(); shown && shown->held_connection) {
    shown->held_connection->transport.close();
  }
  // The reservation is looked up while the request is still being served, which is why this also
  // precedes the event.
  if (const ServedRequest* request = net.host_request.serving(); request && net.signal.pool) {
    net.signal.pool->release_reservation(request->session_id);
  }
  net.host_request.advance(host_event::Cleared{});
}

void ConnectionManager::disconnect_session() {
  // Raised before anything else, so work for the current host request can begin to stop during the
  // steps below.
  if (const StopFlag* stop = net_.host_request.stop()) (*stop)->store(true);
  net_.attempt.request_password.clear();
  net_.facilities->file_transfer_hub().clear_link();

  // Emptying the slot first means that functions called from here on find no active session, while
  // the local variable keeps the old one alive for its goodbye.
  ActiveSession session = std::exchange(net_.session, std::monostate{});
  if (HostSessionSlot* host = std::get_if<HostSessionSlot>(&session)) {
    // Bye goes out before the stop flag and the close, while the transport is still in use.
    send_farewell(*net_.clock, host->session.transport, WireMessage::Bye{});
    if (host->stop) host->stop->store(true);
    // Stops the session and ends its terminal and tunnels without waiting for them here.
    close_host_terminal_and_forwards(host->session);
    net_.facilities->capture_exclusion()->set_enabled(false);
  } else if (ViewerSessionSlot* viewer = std::get_if<ViewerSessionSlot>(&session)) {
    // The sender belongs to the session, so the goodbye must precede the next line, which gives
    // the session away.
    send_farewell(*net_.clock, viewer->session->sender(), WireMessage::Bye{});
    retire_viewer_session(std::move(viewer->session));
  }

  drop_viewer_tools();
  status_.session_info.reset();
  status_.connect_stage = ConnectStage{};
  clear_dial_state(net_);
  // Releases the viewer attempt's own reservation; the call before it released the one of the
  // served host request.
  reset_connect_attempt();
}

void ConnectionManager::drop_viewer_tools() {
  net_.tools.terminal_bridge.reset();
  // Dropping a forward stops its listener and releases its port.
  net_.tools.forwards.clear();
  net_.tools.terminal_connected = false;
  notify(ConnectionNotice::kTerminalClosed);
  status_.terminal_port = 0;
  status_.forward_list.clear();
}

void send_viewer_command(NetTask& net, Control command) {
  // Without a viewer session the command is dropped silently.
  if (ViewerSessionSlot* viewer = net.viewer()) viewer->session->send_command(std::move(command));
}

bool device_reachable_via_signal(bool has_request, uint64_t session_id, const SignalPool* pool) {
  return has_request && pool && pool->find_node_for_session(session_id).has_value();
}

void ConnectionManager::close_terminal_bridge() {
  if (net_.tools.terminal_bridge) {
    if (ViewerSessionSlot* viewer = net_.viewer()) {
      // Sent before the bridge is destroyed, since the message is built from it; without a viewer
      // the bridge is just dropped.
      send_terminal_closed(*net_.tools.terminal_bridge, viewer->session->sender());
    }
    net_.tools.terminal_bridge.reset();
  }
  net_.tools.terminal_connected = false;
  notify(ConnectionNotice::kTerminalClosed);
  status_.terminal_port = 0;
  // Unlike drop_viewer_tools(), this also removes the terminal's status text.
  status_.terminal_status.clear();
}

void ConnectionManager::publish_forward_list() {
  // The `jx::` prefix is required, because the member function of the same name hides the free
  // one.
  status_.forward_list = jx::publish_forward_list(net_.tools.forwards);
  // "已打通" speaks of one forward: once that forward has ended (closed, or gone with its
  // session) the line goes too. Refusals stay until the next add.
  if (!status_.forward_status_ok) return;
  const bool open = std::any_of(status_.forward_list.begin(), status_.forward_list.end(),
                                [&](const ForwardRow& row) { return row.tunnel_id_base == net_.tools.forward_status_tunnel; });
  if (open) return;
  status_.forward_status.clear();
  status_.forward_status_ok = false;
  // Reset together with the text and flag, so no ended tunnel stays linked to the status line.
  net_.tools.forward_status_tunnel = 0;
}

void handle_tool_messages(NetTask& net) {
  ViewerSessionSlot* viewer = net.viewer();
  if (!viewer) return;
  // The bridge pointer is null while no terminal is open; the call is still made for the sake of
  // the forwards.
  route_tool_messages(viewer->session->tool_messages(), net.tools.terminal_bridge.get(), net.tools.forwards,
                      kToolMessagesPerPass);
}

}  // namespace jx
