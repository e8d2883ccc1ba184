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

}  // namespace

void ConnectionManager::repaint_hint(RepaintHandle& repaint) const {
  const NetTask& net = net_;
  if (net.has_session()) return;
  const bool in_flight = (net.host_request.serving() && net.host_request.serving()->relay_pairing) || !net.host_request.handshakes.empty() || net.attempt.dialling() ||
                         net.signal.nat_results || net.attempt.racing();
  repaint.request_repaint_after(in_flight || status_.host_wait ? kBusyRepaintMs : kIdleRepaintMs);
}


void ConnectionManager::session_upkeep_and_end(RepaintHandle& repaint, bool ui_frame) {
  NetTask& net = net_;
  if (net.viewer()) {
    if (std::optional<SessionEnd> end = viewer_session_upkeep(repaint, ui_frame)) {
      end_viewer_session(*end);
    }
  } else if (net.host()) {
    if (watch_host_session(net, repaint, ui_frame)) end_host_session();
  }
}


bool ConnectionManager::idle() const {
  const NetTask& net = net_;
  return !net.lan.data_listener && !net.signal.pool && !net.signal.registration && !status_.signal.retry_at_ms &&
         !net.has_session() && !status_.pending_request && !status_.accepted_request && !status_.host_wait &&
         net_.host_request.decision == HostDecision::kNone && (status_.connect_stage.none() || status_.connect_stage.failed());
}

bool ConnectionManager::session_tick_due(int64_t now_ms, bool woken) const {
  const NetTask& net = net_;
  if (idle()) return false;
  return woken || !net.last_poll_ms || now_ms - *net.last_poll_ms >= kTickMinGapMs;
}

void ConnectionManager::poll(RepaintHandle& repaint, bool ui_frame) {
  NetTask& net = net_;
  const int64_t now = net.clock->monotonic_ms();
  log_stall(net, now);                                                   // 1
  if (now - codes_.created_ms >= kCodeRotationMs) regenerate_temp_codes();  // 2
  if (ui_frame) {                                                        // 3
    open_data_port_and_probe_nat(net);
    start_lan_discovery_if_due();
    refresh_lan_devices();
  }
  if (status_.signal.retry_at_ms && now >= *status_.signal.retry_at_ms) {          // 4
    status_.signal.retry_at_ms.reset();
    reload_signal_pool_if_changed();
  }
  run_host_request_steps();                                       // 5
  take_registration_result();                                     // 6
  poll_signal_pool();                                             // 7
  ask_for_resume_if_due();                                        // 7, a viewer's resume request
  start_direct_race_if_due();                                     // 8
  take_nat_reports(net);                                                 // 9
  take_accepted_sockets();                                        // 10
  take_host_handshake_result();                                   // 11
  take_proof_result();                                            // 12
  advance_viewer_connect();                                       // 13
  take_host_relay_result();                                       // 14
  if (ui_frame) repaint_hint(repaint);                          // 15
  session_upkeep_and_end(repaint, ui_frame);                    // 16, 17
  take_parked_grant();                                            // 18
  take_terminal_events();                                         // 19
  publish_forward_list();                                         // 20
  check_stage_timeout();                                          // 21
}

}  // namespace jx
