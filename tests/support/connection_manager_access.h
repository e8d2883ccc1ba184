#pragma once
// Tests set up and inspect the connection manager's private state through this friend.

#include <cstdint>
#include <string>
#include <utility>

#include "connect/connection_manager.h"

namespace jx {

struct ConnectionManagerAccess {
  static NetTask& state(ConnectionManager& manager) { return manager.net_; }
  static ConnectionStatus& status(ConnectionManager& manager) { return manager.status_; }
  // Replaces the host's temporary codes (the status shows the new ones).
  static void set_codes(ConnectionManager& manager, TempCodes codes) {
    manager.status_.one_time_password = codes.one_time_password;
    manager.status_.assist_code = codes.assist_code;
    manager.codes_ = std::move(codes);
  }
  static TempCodes& codes(ConnectionManager& manager) { return manager.codes_; }
  // The LAN steps of a window frame's pass alone: the whole pass would also open the data port
  // and start the NAT probe and LAN discovery on this machine.
  static void start_lan_discovery_if_due(ConnectionManager& manager) { manager.start_lan_discovery_if_due(); }
  static void refresh_lan_devices(ConnectionManager& manager) { manager.refresh_lan_devices(); }
  // Single steps of the pass, driven one at a time (the whole pass would also run every other
  // step on the state a test set up).
  static void run_host_request_steps(ConnectionManager& manager) { manager.run_host_request_steps(); }
  static void take_accepted_sockets(ConnectionManager& manager) { manager.take_accepted_sockets(); }
  static void take_host_handshake_result(ConnectionManager& manager) { manager.take_host_handshake_result(); }
  static void accept_incoming_connection(ConnectionManager& manager, Transport transport, uint8_t codec) {
    manager.accept_incoming_connection(std::move(transport), codec);
  }
  static void start_host_session(ConnectionManager& manager, Transport transport, uint8_t codec) {
    manager.start_host_session(std::move(transport), codec);
  }
  static void end_host_session(ConnectionManager& manager) { manager.end_host_session(); }
  static void expire_resume_window(ConnectionManager& manager) { manager.expire_resume_window(); }
  static void start_host_relay_pairing(ConnectionManager& manager, RelayGrant grant) {
    manager.start_host_relay_pairing(std::move(grant));
  }
  static void take_host_relay_result(ConnectionManager& manager) { manager.take_host_relay_result(); }
  static void take_parked_grant(ConnectionManager& manager) { manager.take_parked_grant(); }
  static void take_proof_result(ConnectionManager& manager) { manager.take_proof_result(); }
  static void apply_signal_connect_result(ConnectionManager& manager, RegistrationOutcome result) {
    manager.apply_signal_connect_result(std::move(result));
  }
  static void poll_signal_pool(ConnectionManager& manager) { manager.poll_signal_pool(); }
  static void handle_signal_event(ConnectionManager& manager, SignalEvent event) {
    manager.handle_signal_event(std::move(event));
  }
  static void reset_connect_attempt(ConnectionManager& manager) { manager.reset_connect_attempt(); }
  // Makes `shown` the manager's status; the host side shows its request, or keeps its acceptance
  // and wait as the status has them.
  static void show(ConnectionManager& manager, const ConnectionStatus& shown) {
    manager.status_ = shown;
    HostRequest& host = manager.net_.host_request;
    if (shown.pending_request) {
      if (PendingRequest* pending = host.pending()) {
        *pending = *shown.pending_request;
        return;
      }
      host_stage::Shown& request = host.state.emplace<host_stage::Shown>();
      request.request.session_id = shown.pending_request->session_id;
      request.request.requester_id = shown.pending_request->device_id;
      request.request.requester_name = shown.pending_request->device_name;
      request.pending = *shown.pending_request;
      return;
    }
    if (!shown.accepted_request) {
      host.advance(host_event::Cleared{});
      return;
    }
    if (AcceptedRequest* accepted = host.accepted()) {
      *accepted = *shown.accepted_request;
      if (!shown.host_wait) host.drop_wait();
      if (HostWait* wait = host.wait(); wait && shown.host_wait) *wait = *shown.host_wait;
      return;
    }
    host_stage::Starting& starting = host.state.emplace<host_stage::Starting>();
    starting.request.session_id = shown.accepted_request->session_id;
    starting.request.requester_id = shown.accepted_request->device_id;
    starting.accepted = *shown.accepted_request;
    starting.wait = shown.host_wait;
    starting.stop = make_stop_flag();
  }

  // Makes `session_id` the request shown to the local user (anything served before is dropped),
  // asked for by `requester_id` named `requester_name`.
  static ServedRequest& serve(HostRequest& host, uint64_t session_id, std::string requester_id = {},
                              std::string requester_name = {}) {
    host_stage::Shown& shown = host.state.emplace<host_stage::Shown>();
    shown.pending.session_id = session_id;
    shown.pending.device_id = requester_id;
    shown.pending.device_name = requester_name;
    shown.request.session_id = session_id;
    shown.request.requester_id = std::move(requester_id);
    shown.request.requester_name = std::move(requester_name);
    return shown.request;
  }
  // The host's decision about request `session_id`, as the dialog or a trust record makes it.
  static void decide(ConnectionManager& manager, uint64_t session_id, bool accept, const HostPermissions& permissions = {},
                     bool trust = false) {
    manager.decide(session_id, accept, permissions, trust);
  }
  // Takes `host` through the flow's events to an accepted request `session_id` from `requester_id`
  // that waits for its viewer since `now_ms`.
  static AcceptedRequest& accept(HostRequest& host, uint64_t session_id, std::string requester_id,
                                 std::string requester_name = {}, int64_t now_ms = 0,
                                 const HostPermissions& permissions = {}, bool trust = false) {
    serve(host, session_id, std::move(requester_id), std::move(requester_name));
    host.advance(host_event::Accepted{session_id, permissions, trust, now_ms});
    return *host.accepted();
  }
  // Takes an accepted request through its session's start and interrupted end to its resume
  // window, open until `deadline_ms`.
  static void open_resume_window(HostRequest& host, int64_t deadline_ms, int64_t now_ms) {
    host.advance(host_event::SessionStarted{});
    host.advance(host_event::SessionEnded{deadline_ms, now_ms});
  }
  // Whether the shown request holds its LAN connection.
  static bool holds_connection(const HostRequest& host) {
    const host_stage::Shown* shown = host.at<host_stage::Shown>();
    return shown != nullptr && shown->held_connection.has_value();
  }
  // The open data port's number; 0 while none is open.
  static uint16_t data_port(const ConnectionManager& manager) { return manager.net_.lan.data_port; }
  // The served host request, or an empty one when none is served (for checks).
  static const ServedRequest& served(const HostRequest& host) {
    static const ServedRequest none;
    const ServedRequest* request = host.serving();
    return request != nullptr ? *request : none;
  }

  // Every signal registration of `manager` runs `body` in place of dialling the profile's nodes:
  // a test's fake node hands back its links.
  static void use_registration(ConnectionManager& manager, SignalRegistrationBody body) {
    manager.net_.signal.register_body = std::move(body);
  }
};

}  // namespace jx
