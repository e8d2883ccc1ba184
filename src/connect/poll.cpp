#include "connect/poll.h"

#include <cstdio>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "connect/data_port.h"
#include "connect/host_start.h"
#include "connect/incoming.h"
#include "connect/lan_discovery.h"
#include "connect/services.h"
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

void take_registration_result(NetTask& net, UiState& ui) {
  if (!net.registration) return;
  Received<Result<std::shared_ptr<SignalPool>>> received = net.registration->results.try_recv();
  if (received.status == RecvStatus::kEmpty || received.status == RecvStatus::kTimeout) return;
  RegistrationJob job = std::move(*net.registration);
  net.registration.reset();
  Result<std::shared_ptr<SignalPool>> result =
      received.ok() ? std::move(*received.value) : Result<std::shared_ptr<SignalPool>>(Error(kRegistrationThreadLost));

  const auto apply = [&](Result<std::shared_ptr<SignalPool>> value) {
    if (net.signal_hooks.apply_signal_connect_result) {
      net.signal_hooks.apply_signal_connect_result(net, ui, std::move(value));
    } else if (value.ok()) {
      net.pool = std::move(value).value();
    } else {
      ui.status_text = value.error().text;
    }
  };
  if (job.connect_pending && job.request_id == ui.request_id && !ui.connect_stage.none()) {
    const bool was_active = ui.connect_stage.active();
    apply(std::move(result));
    if (!was_active) return;
    if (!net.pool) {
      fail_connect_attempt(net, ui, std::string(ui.status_text));
    } else if (net.signal_hooks.request_connect_by_id) {
      net.signal_hooks.request_connect_by_id(net, ui);
    }
    return;
  }
  apply(std::move(result));
}

void take_nat_reports(NetTask& net) {
  if (!net.nat_results) return;
  for (;;) {
    Received<NatReport> received = net.nat_results->try_recv();
    if (received.status == RecvStatus::kDisconnected) {
      net.nat_results.reset();
      return;
    }
    if (!received.ok()) return;
    NatReport& report = *received.value;
    switch (report.kind) {
      case NatReport::Kind::kIpv6:
        log_line(format_text(kNatIpv6Log, {report.address}));
        net.ipv6_candidate = std::move(report.address);
        break;
      case NatReport::Kind::kUpnp:
        log_line(format_text(kNatUpnpLog, {report.address}));
        net.upnp_candidate = std::move(report.address);
        break;
      case NatReport::Kind::kStun:
        log_line(format_text(kNatStunLog, {report.address}));
        break;
    }
  }
}

void repaint_hint(const NetTask& net, const UiState& ui, GuiContext& gui) {
  if (net.has_session()) return;
  const bool in_flight = net.host_relay_results || net.handshake_results || net.dial_results || net.nat_results ||
                         net.pending_race;
  gui.repaint()->request_repaint_after(in_flight || ui.host_wait ? kBusyRepaintMs : kIdleRepaintMs);
}

void session_upkeep_and_end(NetTask& net, UiState& ui, GuiContext& gui, bool ui_frame) {
  if (net.viewer()) {
    if (std::optional<SessionEnd> end = viewer_session_upkeep(net, ui, gui, ui_frame)) end_viewer_session(net, ui, *end);
  } else if (net.host()) {
    if (watch_host_session(net, *gui.repaint(), ui_frame)) end_host_session(net, ui);
  }
}

void take_parked_grant(NetTask& net, UiState& ui) {
  if (net.has_session() || !net.parked_grant) return;
  auto [grant, deadline_ms] = std::move(*net.parked_grant);
  net.parked_grant.reset();
  if (default_clock().monotonic_ms() < deadline_ms && net.signal_hooks.start_host_relay_pairing) {
    net.signal_hooks.start_host_relay_pairing(net, ui, std::move(grant));
  }
}

}  // namespace

bool connection_manager_idle(const NetTask& net, const UiState& ui) {
  return !net.data_listener && !net.pool && !net.registration && !ui.signal_retry_at_ms && !net.has_session() &&
         !ui.pending_request && !ui.host_wait && ui.decision == HostDecision::kNone &&
         (ui.connect_stage.none() || ui.connect_stage.failed());
}

bool session_tick_due(const NetTask& net, const UiState& ui, int64_t now_ms) {
  if (connection_manager_idle(net, ui)) return false;
  return !net.last_poll_ms || now_ms - *net.last_poll_ms >= kTickMinGapMs;
}

void poll_network(NetTask& net, UiState& ui, GuiContext& gui, bool ui_frame) {
  const int64_t now = default_clock().monotonic_ms();
  log_stall(net, now);                                                   // 1
  if (now - ui.codes_created_at_ms >= kCodeRotationMs) regenerate_temp_codes(ui);  // 2
  if (ui_frame) {                                                        // 3
    open_data_port_and_probe_nat(net);
    start_lan_discovery_if_due(net, ui);
    refresh_lan_devices(net, ui);
  }
  if (ui.signal_retry_at_ms && now >= *ui.signal_retry_at_ms) {          // 4
    ui.signal_retry_at_ms.reset();
    if (net.signal_hooks.reload_signal_pool_if_changed) net.signal_hooks.reload_signal_pool_if_changed(net, ui, gui);
  }
  run_host_request_steps(net, ui);                                       // 5
  take_registration_result(net, ui);                                     // 6
  if (net.pool && net.signal_hooks.poll_signal_pool) net.signal_hooks.poll_signal_pool(net, ui, gui);  // 7
  start_direct_race_if_due(net, ui);                                     // 8
  take_nat_reports(net);                                                 // 9
  take_accepted_sockets(net, ui);                                        // 10
  take_host_handshake_result(net, ui);                                   // 11
  if (net.signal_hooks.take_proof_results) net.signal_hooks.take_proof_results(net, ui);  // 12
  advance_viewer_connect(net, ui);                                       // 13
  if (net.signal_hooks.take_host_relay_results) net.signal_hooks.take_host_relay_results(net, ui);  // 14
  if (ui_frame) repaint_hint(net, ui, gui);                              // 15
  session_upkeep_and_end(net, ui, gui, ui_frame);                        // 16, 17
  take_parked_grant(net, ui);                                            // 18
  run_local_tool_requests(net, ui);                                      // 19
  publish_forward_list(net, ui);                                         // 20
  check_stage_timeout(net, ui);                                          // 21
}

}  // namespace jx
