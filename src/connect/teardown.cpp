#include "connect/teardown.h"

#include <string>

#include "base/log.h"
#include "base/thread.h"
#include "connect/process_defaults.h"
#include "net/send.h"
#include "session/file_transfer.h"

namespace jx {

namespace {

void open_local_terminal(UiState& ui) {
  if (std::optional<std::string> status = start_local_terminal_program(ui.terminal_port)) {
    ui.terminal_status = std::move(*status);
  }
}

void add_forward(NetTask& net, UiState& ui) {
  ViewerSessionSlot* viewer = net.viewer();
  const TransportSender* sender = viewer ? &viewer->session->sender() : nullptr;
  std::optional<HostPermissions> permissions;
  if (viewer) permissions = viewer->session->peer_permissions();
  ForwardStatus status = add_port_forward(sender, permissions, ui.forward_target_text, ui.forward_local_text,
                                          net.tunnel_bases, net.forwards);
  ui.forward_status = std::move(status.text);
  ui.forward_status_ok = status.ok;
  publish_forward_list(net, ui);
}

void close_forward(NetTask& net, UiState& ui) {
  ViewerSessionSlot* viewer = net.viewer();
  close_port_forward(net.forwards, ui.close_forward_id,
                     viewer ? &viewer->session->sender() : nullptr);
  publish_forward_list(net, ui);
}

void take_terminal_events(NetTask& net, UiState& ui) {
  if (!net.terminal_bridge) return;
  TerminalView view{ui.terminal_connected, ui.terminal_port, ui.terminal_status};
  apply_terminal_events(*net.terminal_bridge, view);
  ui.terminal_connected = view.connected;
  ui.terminal_port = view.port;
  ui.terminal_status = std::move(view.status);
}

}  // namespace

void retire_viewer_session(std::unique_ptr<ViewerSession> session) {
  if (!session) return;
  session->stop();
  std::shared_ptr<ViewerSession> shared(std::move(session));
  // When no thread starts, `shared` is released here, waiting.
  (void)spawn_background("jx-view-end", [shared]() mutable { shared.reset(); });
}

void reset_connect_attempt(NetTask& net, UiState& ui) {
  ui.password.clear();
  ui.request_password.clear();
  net.remembered_relay.reset();
  net.saved_answer.reset();
  net.resume_deadline_ms.reset();
  net.resume_attempted = false;
  if (net.pool) net.pool->release_reservation(ui.request_id);
  if (net.registration && net.registration->connect_pending) {
    net.registration->stop->store(true);
    net.registration.reset();
    ui.signal_retry_at_ms = default_clock().monotonic_ms();
  }
  net.dial_results.reset();
  net.phase = ConnectPhase::kIdle;
  net.pending_race.reset();
  net.data_port_reply.reset();
  net.direct_approval_pending = false;
  ui.request_id = 0;
}

void clear_dial_state(NetTask& net) {
  net.resume_deadline_ms.reset();
  net.resume_attempted = false;
  net.parked_grant.reset();
  if (net.held_connection) net.held_connection->transport.close();
  net.held_connection.reset();
  net.bound_key.reset();
  net.proof_results.reset();
  net.handshake_results.reset();
  net.host_relay_results.reset();
  std::optional<uint64_t> request = std::exchange(net.active_request, std::nullopt);
  if (request && net.pool) net.pool->release_reservation(*request);
  net.requester.reset();
  net.password_hint.clear();
  net.signal_request = false;
}

void disconnect_session(NetTask& net, UiState& ui) {
  if (ui.accepted_request) {
    ui.accepted_request->stop->store(true);
    ui.accepted_request.reset();
  }
  ui.request_password.clear();
  net.pending_race.reset();
  process_file_transfer_hub().clear_link();

  ActiveSession session = std::exchange(net.session, std::monostate{});
  if (HostSessionSlot* host = std::get_if<HostSessionSlot>(&session)) {
    (void)try_send_message(host->session.transport, WireMessage::Bye{});
    // Setting the stop flag ends the capture loop, which closes the terminal and every tunnel.
    if (host->stop) host->stop->store(true);
    if (host->session.stop) host->session.stop->store(true);
    process_capture_exclusion()->set_enabled(false);
  } else if (ViewerSessionSlot* viewer = std::get_if<ViewerSessionSlot>(&session)) {
    (void)try_send_message(viewer->session->sender(), WireMessage::Bye{});
    retire_viewer_session(std::move(viewer->session));
  }

  drop_viewer_tools(net, ui);
  ui.session_info.reset();
  ui.connect_stage = ConnectStage{};
  clear_dial_state(net);
  ui.host_wait.reset();
  ui.pending_request.reset();
  ui.decision = HostDecision::kNone;
  reset_connect_attempt(net, ui);
}

void drop_viewer_tools(NetTask& net, UiState& ui) {
  net.terminal_bridge.reset();
  // Dropping a forward stops its listener and releases its port.
  net.forwards.clear();
  ui.terminal_active = false;
  ui.terminal_connected = false;
  ui.terminal_port = 0;
  ui.forward_list.clear();
}

void send_viewer_command(NetTask& net, Control command) {
  if (ViewerSessionSlot* viewer = net.viewer()) viewer->session->send_command(std::move(command));
}

bool device_reachable_via_signal(bool has_request, uint64_t session_id, const std::shared_ptr<SignalPool>& pool) {
  return has_request && pool && pool->find_node_for_session(session_id).has_value();
}

void close_terminal_bridge(NetTask& net, UiState& ui) {
  if (net.terminal_bridge) {
    if (ViewerSessionSlot* viewer = net.viewer()) {
      send_terminal_closed(*net.terminal_bridge, viewer->session->sender());
    }
    net.terminal_bridge.reset();
  }
  ui.terminal_active = false;
  ui.terminal_connected = false;
  ui.terminal_port = 0;
  ui.terminal_status.clear();
}

void publish_forward_list(const NetTask& net, UiState& ui) { ui.forward_list = publish_forward_list(net.forwards); }

void handle_tool_messages(NetTask& net) {
  ViewerSessionSlot* viewer = net.viewer();
  if (!viewer) return;
  route_tool_messages(viewer->session->tool_messages(), net.terminal_bridge.get(), net.forwards,
                      kToolMessagesPerPass);
}

void run_local_tool_requests(NetTask& net, UiState& ui) {
  if (std::exchange(ui.open_terminal_requested, false)) open_local_terminal(ui);
  if (std::exchange(ui.close_terminal_requested, false)) close_terminal_bridge(net, ui);
  if (std::exchange(ui.add_forward_requested, false)) add_forward(net, ui);
  if (std::exchange(ui.close_forward_requested, false)) close_forward(net, ui);
  take_terminal_events(net, ui);
}

}  // namespace jx
