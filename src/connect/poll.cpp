#include "connect/poll.h"

#include <cstdio>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "connect/data_port.h"
#include "connect/device_key_proof.h"
#include "connect/host_relay.h"
#include "connect/host_start.h"
#include "connect/incoming.h"
#include "connect/lan_discovery.h"
#include "connect/shell_actions.h"
#include "connect/signal_state.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"

namespace jx {

namespace {

void log_stall(NetTask& net, int64_t now) {
  if (net.last_poll_ms && now - *net.last_poll_ms > kStallThresholdMs) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<float>(now - *net.last_poll_ms) / 1000.0f);
    log_line(std::string("界面停顿 ") + seconds + " 秒");
  }
  net.last_poll_ms = now;
}

void take_nat_reports(NetTask& net) {
  if (!net.signal.nat_results) return;
  for (;;) {
    Received<NatEvent> received = net.signal.nat_results->try_recv();
    if (received.status == RecvStatus::kDisconnected) {
      net.signal.nat_results.reset();
      return;
    }
    if (!received.ok()) return;
    if (auto* ipv6 = std::get_if<Ipv6Candidate>(&*received.value)) {
      log_line(format_text(kNatIpv6Log, {ipv6->address}));
      net.signal.ipv6_candidate = std::move(ipv6->address);
    } else if (auto* upnp = std::get_if<UpnpMapping>(&*received.value)) {
      log_line(format_text(kNatUpnpLog, {upnp->address}));
      net.signal.upnp_candidate = std::move(upnp->address);
    } else if (auto* stun = std::get_if<StunMapping>(&*received.value); stun && stun->address) {
      // Without an address no server answered: there is nothing to report.
      log_line(format_text(kNatStunLog, {*stun->address}));
    }
  }
}

void repaint_hint(const NetTask& net, const UiState& ui, RepaintHandle& repaint) {
  if (net.has_session()) return;
  const bool in_flight = net.host_request.relay_pairing || !net.host_request.handshakes.empty() || net.attempt.dial ||
                         net.signal.nat_results || net.attempt.pending_race;
  repaint.request_repaint_after(in_flight || ui.host_wait ? kBusyRepaintMs : kIdleRepaintMs);
}

void session_upkeep_and_end(NetTask& net, UiState& ui, RepaintHandle& repaint, bool ui_frame) {
  if (net.viewer()) {
    if (std::optional<SessionEnd> end = viewer_session_upkeep(net, ui, repaint, ui_frame)) {
      end_viewer_session(net, ui, *end);
    }
  } else if (net.host()) {
    if (watch_host_session(net, repaint, ui_frame)) end_host_session(net, ui);
  }
}

}  // namespace

bool connection_manager_idle(const NetTask& net, const UiState& ui) {
  return !net.lan.data_listener && !net.signal.pool && !net.signal.registration && !ui.signal_retry_at_ms &&
         !net.has_session() && !ui.pending_request && !ui.accepted_request && !ui.host_wait &&
         ui.decision == HostDecision::kNone && (ui.connect_stage.none() || ui.connect_stage.failed());
}

bool session_tick_due(const NetTask& net, const UiState& ui, int64_t now_ms) {
  if (connection_manager_idle(net, ui)) return false;
  return !net.last_poll_ms || now_ms - *net.last_poll_ms >= kTickMinGapMs;
}

void poll_network(NetTask& net, UiState& ui, RepaintHandle& repaint, bool ui_frame) {
  const int64_t now = net.clock->monotonic_ms();
  log_stall(net, now);                                                   // 1
  if (now - ui.codes_created_at_ms >= kCodeRotationMs) regenerate_temp_codes(ui);  // 2
  if (ui_frame) {                                                        // 3
    open_data_port_and_probe_nat(net);
    start_lan_discovery_if_due(net, ui);
    refresh_lan_devices(net, ui);
  }
  if (ui.signal_retry_at_ms && now >= *ui.signal_retry_at_ms) {          // 4
    ui.signal_retry_at_ms.reset();
    reload_signal_pool_if_changed(net, ui);
  }
  run_host_request_steps(net, ui);                                       // 5
  take_registration_result(net, ui);                                     // 6
  poll_signal_pool(net, ui);                                             // 7
  start_direct_race_if_due(net, ui);                                     // 8
  take_nat_reports(net);                                                 // 9
  take_accepted_sockets(net, ui);                                        // 10
  take_host_handshake_result(net, ui);                                   // 11
  take_proof_result(net, ui);                                            // 12
  advance_viewer_connect(net, ui);                                       // 13
  take_host_relay_result(net, ui);                                       // 14
  if (ui_frame) repaint_hint(net, ui, repaint);                          // 15
  session_upkeep_and_end(net, ui, repaint, ui_frame);                    // 16, 17
  take_parked_grant(net, ui);                                            // 18
  take_terminal_events(net, ui);                                         // 19
  publish_forward_list(net, ui);                                         // 20
  check_stage_timeout(net, ui);                                          // 21
}

}  // namespace jx
