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
  // Makes `shown` the manager's status, the host side's request, decision and wait included.
  static void show(ConnectionManager& manager, const ConnectionStatus& shown) {
    manager.status_ = shown;
    manager.net_.host_request.pending = shown.pending_request;
    manager.net_.host_request.accepted = shown.accepted_request;
    manager.net_.host_request.wait = shown.host_wait;
  }

  // Makes `session_id` the served host request (anything served before is dropped), asked for by
  // `requester_id` named `requester_name`.
  static host_stage::Serving& serve(HostRequest& host, uint64_t session_id, std::string requester_id = {},
                                    std::string requester_name = {}) {
    host_stage::Serving& request = host.stage.emplace<host_stage::Serving>();
    request.session_id = session_id;
    request.requester_id = std::move(requester_id);
    request.requester_name = std::move(requester_name);
    return request;
  }
  // The served host request, or an empty one when none is served (for checks).
  static const host_stage::Serving& served(const HostRequest& host) {
    static const host_stage::Serving none;
    const host_stage::Serving* request = host.serving();
    return request != nullptr ? *request : none;
  }
};

}  // namespace jx
