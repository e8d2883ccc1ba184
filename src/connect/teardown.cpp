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

void send_farewell(Clock& clock, const TransportSender& sender, WireMessage message) {
  (void)send_message_within(sender, std::move(message), clock, kFarewellWaitMs);
}

}  // namespace

void ConnectionManager::take_terminal_events() {
  NetTask& net = net_;
  if (!net.tools.terminal_bridge) return;
  TerminalView view{net.tools.terminal_connected, status_.terminal_port, status_.terminal_status};
  apply_terminal_events(*net.tools.terminal_bridge, view);
  net.tools.terminal_connected = view.connected;
  status_.terminal_port = view.port;
  status_.terminal_status = std::move(view.status);
}

void ConnectionManager::open_local_terminal() {
  if (std::optional<std::string> status = start_local_terminal_program(status_.terminal_port)) {
    status_.terminal_status = std::move(*status);
  }
}

void ConnectionManager::add_forward(std::string_view target, std::string_view local_port) {
  NetTask& net = net_;
  ViewerSessionSlot* viewer = net.viewer();
  const TransportSender* sender = viewer ? &viewer->session->sender() : nullptr;
  std::optional<HostPermissions> permissions;
  if (viewer) permissions = viewer->session->peer_permissions();
  ForwardStatus status = add_port_forward(sender, permissions, target, local_port,
                                          net.tools.tunnel_bases, net.tools.forwards);
  status_.forward_status = std::move(status.text);
  status_.forward_status_ok = status.ok;
  net.tools.forward_status_tunnel = status.tunnel_id_base;
  publish_forward_list();
}

void ConnectionManager::close_forward(uint32_t tunnel_id_base) {
  NetTask& net = net_;
  ViewerSessionSlot* viewer = net.viewer();
  close_port_forward(net.tools.forwards, tunnel_id_base, viewer ? &viewer->session->sender() : nullptr, *net.clock);
  publish_forward_list();
}

std::string host_session_end_text(bool viewer_said_bye, bool connection_closed) {
  if (viewer_said_bye) return format_text("{}：{}", {kSessionEndedText, kPeerSaidBye});
  if (connection_closed) return format_text("{}：{}", {kSessionEndedText, kDataChannelLost});
  return std::string(kSessionEndedText);
}

void retire_viewer_session(std::unique_ptr<ViewerSession> session) {
  if (!session) return;
  session->stop();
  std::shared_ptr<ViewerSession> shared(std::move(session));
  // When no thread starts, `shared` is released here, waiting.
  (void)spawn_background("jx-view-end", [shared]() mutable { shared.reset(); });
}

void ConnectionManager::reset_connect_attempt() {
  NetTask& net = net_;
  net.attempt.password.clear();
  net.attempt.request_password.clear();
  net.attempt.remembered_relay.reset();
  net.attempt.saved_answer.reset();
  net.attempt.resume_deadline_ms.reset();
  net.attempt.resume_attempted = false;
  if (net.signal.pool) net.signal.pool->release_reservation(net.attempt.request_id);
  if (net.signal.registration && net.signal.registration->connect_pending) {
    net.signal.registration.reset();  // dropping the job stops it
    status_.signal.retry_at_ms = net.clock->monotonic_ms();
  }
  net.attempt.advance(attempt_event::Dropped{});
  net.attempt.direct_approval_pending = false;
  net.attempt.request_id = 0;
}

void clear_dial_state(NetTask& net) {
  net.attempt.resume_deadline_ms.reset();
  net.attempt.resume_attempted = false;
  net.host_request.handshakes.clear();
  if (host_stage::Serving* request = net.host_request.serving()) {
    if (request->held_connection) request->held_connection->transport.close();
    if (net.signal.pool) net.signal.pool->release_reservation(request->session_id);
  }
  net.host_request.advance(host_event::Cleared{});
}

void ConnectionManager::disconnect_session() {
  NetTask& net = net_;
  if (status_.accepted_request) {
    status_.accepted_request->stop->store(true);
    status_.accepted_request.reset();
  }
  net.attempt.request_password.clear();
  net.facilities->file_transfer_hub().clear_link();

  ActiveSession session = std::exchange(net.session, std::monostate{});
  if (HostSessionSlot* host = std::get_if<HostSessionSlot>(&session)) {
    send_farewell(*net.clock, host->session.transport, WireMessage::Bye{});
    if (host->stop) host->stop->store(true);
    // Stops the session and ends its terminal and tunnels without waiting for them here.
    close_host_terminal_and_forwards(host->session);
    net.facilities->capture_exclusion()->set_enabled(false);
  } else if (ViewerSessionSlot* viewer = std::get_if<ViewerSessionSlot>(&session)) {
    send_farewell(*net.clock, viewer->session->sender(), WireMessage::Bye{});
    retire_viewer_session(std::move(viewer->session));
  }

  drop_viewer_tools();
  status_.session_info.reset();
  status_.connect_stage = ConnectStage{};
  clear_dial_state(net);
  status_.host_wait.reset();
  status_.pending_request.reset();
  net_.host_request.decision = HostDecision::kNone;
  reset_connect_attempt();
}

void ConnectionManager::drop_viewer_tools() {
  NetTask& net = net_;
  net.tools.terminal_bridge.reset();
  // Dropping a forward stops its listener and releases its port.
  net.tools.forwards.clear();
  net.tools.terminal_connected = false;
  notify(ConnectionNotice::kTerminalClosed);
  status_.terminal_port = 0;
  status_.forward_list.clear();
}

void send_viewer_command(NetTask& net, Control command) {
  if (ViewerSessionSlot* viewer = net.viewer()) viewer->session->send_command(std::move(command));
}

bool device_reachable_via_signal(bool has_request, uint64_t session_id, const SignalPool* pool) {
  return has_request && pool && pool->find_node_for_session(session_id).has_value();
}

void ConnectionManager::close_terminal_bridge() {
  NetTask& net = net_;
  if (net.tools.terminal_bridge) {
    if (ViewerSessionSlot* viewer = net.viewer()) {
      send_terminal_closed(*net.tools.terminal_bridge, viewer->session->sender());
    }
    net.tools.terminal_bridge.reset();
  }
  net.tools.terminal_connected = false;
  notify(ConnectionNotice::kTerminalClosed);
  status_.terminal_port = 0;
  status_.terminal_status.clear();
}

void ConnectionManager::publish_forward_list() {
  NetTask& net = net_;
  status_.forward_list = jx::publish_forward_list(net.tools.forwards);
  // "已打通" speaks of one forward: once that forward has ended (closed, or gone with its
  // session) the line goes too. Refusals stay until the next add.
  if (!status_.forward_status_ok) return;
  const bool open = std::any_of(status_.forward_list.begin(), status_.forward_list.end(),
                                [&](const ForwardRow& row) { return row.tunnel_id_base == net.tools.forward_status_tunnel; });
  if (open) return;
  status_.forward_status.clear();
  status_.forward_status_ok = false;
  net.tools.forward_status_tunnel = 0;
}

void handle_tool_messages(NetTask& net) {
  ViewerSessionSlot* viewer = net.viewer();
  if (!viewer) return;
  route_tool_messages(viewer->session->tool_messages(), net.tools.terminal_bridge.get(), net.tools.forwards,
                      kToolMessagesPerPass);
}

}  // namespace jx
