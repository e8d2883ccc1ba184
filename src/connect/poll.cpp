/*
 * Drives the connections one pass at a time. `poll` stamps the time of the pass, handles what is
 * due by the clock, then takes results from signalling, handshakes and relays before it looks
 * after the running session and the stage timeout. The state lives in `net_` and `status_`, which
 * the steps share, so their order matters. `idle` and `session_tick_due` read the same state to
 * decide whether a pass from outside the window's frames is worth making.
 */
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

// Logs a gap of more than 1000 ms since the previous pass, so 2500 ms reads as 2.5; the first pass
// has nothing to compare with. The time is stored on every pass because `session_tick_due`
// measures from it.
void log_stall(NetTask& net, int64_t now) {
  if (net.last_poll_ms && now - *net.last_poll_ms > kStallThresholdMs) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<float>(now - *net.last_poll_ms) / 1000.0f);
    log_line(std::string("界面停顿 ") + seconds + " 秒");
  }
  net.last_poll_ms = now;
}

// Empties the queue in one pass. Once it reports itself disconnected the receiver is dropped,
// which also lets `repaint_hint` fall back to the slow rate.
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
      // Logged before the address is moved out of the event; the other order would log a
      // moved-from string. The same holds for the UPnP case below.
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

// Gives no hint during a session, whose upkeep gets the repaint handle itself. Otherwise work
// under way asks for a frame after 100 ms, and a quiet program after 900 ms.
void ConnectionManager::repaint_hint(RepaintHandle& repaint) const {
  if (net_.has_session()) return;
  const bool in_flight = (net_.host_request.serving() && net_.host_request.serving()->relay_pairing) || !net_.host_request.handshakes.empty() || net_.attempt.dialling() ||
                         net_.signal.nat_results || net_.attempt.racing();
  repaint.request_repaint_after(in_flight || net_.host_request.wait() ? kBusyRepaintMs : kIdleRepaintMs);
}


void ConnectionManager::session_upkeep_and_end(RepaintHandle& repaint, bool ui_frame) {
  if (net_.viewer()) {
    if (std::optional<SessionEnd> end = viewer_session_upkeep(repaint, ui_frame)) {
      end_viewer_session(*end);
    }
  } else if (net_.host()) {
    if (watch_host_session(net_, repaint, ui_frame)) end_host_session();
  }
}


// A failed connect stage counts as idle, but a waiting signal retry does not: `poll` is what acts
// on its deadline, so the passes must go on until then.
bool ConnectionManager::idle() const {
  return !net_.lan.data_listener && !net_.signal.pool && !net_.signal.registration && !status_.signal.retry_at_ms &&
         !net_.has_session() && !net_.host_request.pending() && !net_.host_request.accepted() && !net_.host_request.wait() &&
         (status_.connect_stage.none() || status_.connect_stage.failed());
}

// `woken` skips the 90 ms gap but not the idle test. Window passes stamp the same time, so a pass
// 40 ms ago holds back a tick that was not woken.
bool ConnectionManager::session_tick_due(int64_t now_ms, bool woken) const {
  if (idle()) return false;
  return woken || !net_.last_poll_ms || now_ms - *net_.last_poll_ms >= kTickMinGapMs;
}

void ConnectionManager::poll(RepaintHandle& repaint, bool ui_frame) {
  const int64_t now = net_.clock->monotonic_ms();
  log_stall(net_, now);
  if (now - codes_.created_ms >= kCodeRotationMs) regenerate_temp_codes();
  if (ui_frame) {
    open_data_port_and_probe_nat(net_);
    start_lan_discovery_if_due();
    refresh_lan_devices();
  }
  if (status_.signal.retry_at_ms && now >= *status_.signal.retry_at_ms) {
    // Cleared before the reload, so one deadline causes one reload and a new deadline set during
    // it is not wiped.
    status_.signal.retry_at_ms.reset();
    reload_signal_pool_if_changed();
  }
  run_host_request_steps();
  take_registration_result();
  poll_signal_pool();
  ask_for_resume_if_due();
  start_direct_race_if_due();
  take_nat_reports(net_);
  take_accepted_sockets();
  take_host_handshake_result();
  take_proof_result();
  advance_viewer_connect();
  take_host_relay_result();
  if (ui_frame) repaint_hint(repaint);
  session_upkeep_and_end(repaint, ui_frame);
  take_parked_grant();
  take_terminal_events();
  publish_forward_list();
  check_stage_timeout();
}

}  // namespace jx
