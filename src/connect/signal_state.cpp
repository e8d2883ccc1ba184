#include "connect/signal_state.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/peer_text.h"
#include "base/text.h"
#include "connect/data_port.h"
#include "connect/route_history.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"
#include "store/node_profiles.h"

namespace jx {
namespace {

// The profile in the form the registration caches it: validated when it validates.
NodeProfile comparable_profile(const NodeProfile& profile) {
  Result<NodeProfile> valid = validate_node_profile(profile);
  return valid.ok() ? std::move(valid).value() : profile;
}

SignalSelection selection_of(const NodeProfile& profile) {
  SignalSelection selection;
  switch (profile.policy.kind) {
    case WirePolicyKind::kLockedSignal:
      selection.addresses = {profile.policy.address};
      selection.parallel = false;
      break;
    case WirePolicyKind::kOrdered:
      selection.addresses = profile.signals;
      selection.parallel = false;
      break;
    case WirePolicyKind::kAutomatic:
    case WirePolicyKind::kForcedRelay:
      selection.addresses = profile.signals;
      selection.parallel = true;
      break;
  }
  return selection;
}

}  // namespace

void ConnectionManager::start_signal_and_data_port() {
  NetTask& net = net_;
  if (net.signal.pool || net.signal.registration) return;
  status_.signal.retry_at_ms.reset();
  status_.signal.online = false;
  status_.signal.started_at_ms = net.now_ms();
  status_.signal.address = net.signal.address;
  open_data_port_and_probe_nat(net);
  start_signal_registration(std::nullopt);
}

void ConnectionManager::start_signal_registration(std::optional<uint64_t> pending) {
  NetTask& net = net_;
  SignalRegistrationInputs inputs;
  inputs.hello = Hello{own_id_, own_name_, Platform::kWindows, std::string(kHelloVersion)};
  status_.signal.online = false;
  status_.signal.retry_at_ms.reset();
  net.route.stage = kRouteSignalRegistration;

  Result<NodeProfile> loaded = active_node_profile();
  if (!loaded.ok()) {
    net.signal.profile.reset();
    apply_signal_connect_result(Error(loaded.error().text));
    status_.signal.retry_at_ms.reset();  // a missing profile is not retried on its own
    return;
  }
  Result<NodeProfile> valid = validate_node_profile(loaded.value());
  if (!valid.ok()) {
    apply_signal_connect_result(Error(valid.error().text));
    return;
  }
  NodeProfile profile = std::move(valid).value();
  inputs.selection = selection_of(profile);
  net.signal.address = inputs.selection.addresses.empty() ? std::string() : inputs.selection.addresses.front();
  net.route.signal = net.signal.address;
  status_.signal.address = net.signal.address;
  inputs.automatic = profile.policy.kind == WirePolicyKind::kAutomatic;
  inputs.relay_allowed = profile.policy.kind != WirePolicyKind::kForcedRelay;
  inputs.repaint = net.signal.repaint;
  inputs.data_dir = data_dir();
  inputs.directory_options.https = net.signal.https;
  inputs.directory_options.program_stop = net.signal.program_stop;
  inputs.directory_options.fetches = net.facilities->directory_fetches();
  inputs.dial_threads = net.facilities->node_dial_threads();
  inputs.clock = net.clock;
  net.signal.profile = std::move(profile);

  SignalRegistrationBody body = net.signal.register_body ? net.signal.register_body : SignalRegistrationBody(register_signal_pool);
  Result<Job<RegistrationOutcome>> job = Job<RegistrationOutcome>::start(
      "jx-signal-register", [inputs = std::move(inputs), body = std::move(body)](const StopFlag& stop) {
        RegistrationOutcome outcome = body(inputs, stop);
        // The result is sent right after this returns; the session tick takes it should this
        // repaint come too early.
        if (inputs.repaint) inputs.repaint->request_repaint_after(0);
        return outcome;
      });
  if (!job.ok()) {
    apply_signal_connect_result(Error(format_text(kSignalThreadStartFailed, {job.error().text})));
    return;
  }
  net.signal.registration = RegistrationJob{pending.has_value(), pending.value_or(0), std::move(job).value()};
}

void ConnectionManager::apply_signal_connect_result(RegistrationOutcome result) {
  NetTask& net = net_;
  net.signal.registration.reset();
  status_.signal.started_at_ms.reset();
  if (result.ok()) {
    std::unique_ptr<SignalPool> pool = std::move(result).value();
    net.signal.address = pool->node_text();
    status_.signal.address = net.signal.address;
    status_.signal.online = true;
    status_.status_text.clear();
    status_.signal.error_text.clear();
    net.signal.registration_failures = 0;
    drop_signal_pool(net);
    net.signal.pool = std::move(pool);
    // The request the host still serves (its session, or the wait for the viewer or its resume)
    // keeps its route through the new registration: the resume grant for it comes that way.
    if (const host_stage::Serving* request = net.host_request.serving(); request && request->via_signal) {
      net.signal.pool->carry_route(request->session_id);
    }
    return;
  }
  // Registration errors may quote a node's words: they reach the log and the screen escaped.
  const std::string text = escape_peer_text(result.error().text);
  snapshot_route_diagnostics(net.route);
  status_.signal.online = false;
  status_.status_text = text;
  status_.signal.error_text = text;
  if (net.signal.registration_failures < UINT32_MAX) ++net.signal.registration_failures;
  log_line(format_text(kSignalFailedLog, {std::to_string(net.signal.registration_failures), text}));
  schedule_signal_retry(net.signal.registration_failures, status_, net.now_ms());
}

int64_t signal_retry_delay_ms(uint32_t failures) {
  const uint32_t shift = std::min<uint32_t>(std::max<uint32_t>(failures, 1) - 1, 3);
  return int64_t{6'000} << shift;
}

void schedule_signal_retry(uint32_t failures, ConnectionStatus& status, int64_t now) {
  const int64_t delay = signal_retry_delay_ms(failures);
  status.signal.retry_at_ms = now + delay;
  log_line(format_text(kSignalRetryLog, {std::to_string(delay / 1000)}));
}

void ConnectionManager::take_registration_result() {
  NetTask& net = net_;
  if (!net.signal.registration) return;
  RegistrationJob& job = *net.signal.registration;
  if (!job.job.finished()) return;
  std::optional<RegistrationOutcome> taken = job.job.take();
  const bool connect_pending = job.connect_pending;
  const uint64_t request_id = job.request_id;
  net.signal.registration.reset();
  RegistrationOutcome result = taken ? std::move(*taken) : RegistrationOutcome(Error(kRegistrationThreadLost));

  if (connect_pending && request_id == net.attempt.request_id && !status_.connect_stage.none()) {
    const bool was_active = status_.connect_stage.active();
    apply_signal_connect_result(std::move(result));
    if (!was_active) return;
    if (!net.signal.pool) {
      fail_connect_attempt(std::string(status_.status_text));
    } else {
      request_connect_by_id();
    }
    return;
  }
  apply_signal_connect_result(std::move(result));
}

void ConnectionManager::request_connect_by_id() {
  NetTask& net = net_;
  net.route.stage = kRouteQueryOrApproval;
  if (!net.signal.pool) return;
  std::optional<std::string> preferred;
  if (net.policy_mode() == WirePolicyKind::kAutomatic) {
    if (auto last = find_last_route_for_device(net.route, net.attempt.target_id); last && !last->first.empty()) {
      preferred = last->first;
    }
  }
  net.signal.pool->set_preferred_node(std::move(preferred));
  net.attempt.advance(attempt_event::AnswerAwaited{});
  if (status_.connect_stage.active()) status_.connect_stage.started_at_ms = net.now_ms();
  // The password crosses the node as the wire requires; it is never logged.
  net.signal.pool->submit(ConnectReq{net.attempt.request_id, net.attempt.target_id, own_name_, Platform::kWindows,
                                     true, net.attempt.password});
}

bool signal_profile_changed(const NetTask& net, const Result<NodeProfile>& loaded) {
  if (!loaded.ok() || !net.signal.profile) return loaded.ok() || net.signal.profile.has_value();
  return !(comparable_profile(loaded.value()) == *net.signal.profile);
}

void ConnectionManager::reload_signal_pool_if_changed() {
  NetTask& net = net_;
  // Noted first: ending the session below also drops a registration a connect waits for.
  const bool connect_waiting = net.signal.registration && net.signal.registration->connect_pending &&
                               net.signal.registration->request_id == net.attempt.request_id &&
                               status_.connect_stage.active();
  if (signal_profile_changed(net, active_node_profile())) disconnect_session();
  if (connect_waiting) fail_connect_attempt(kProfileChangedUnderConnect);
  net.signal.registration.reset();
  drop_signal_pool(net);
  start_signal_and_data_port();
}

void drop_signal_pool(NetTask& net) {
  // The pool's destructor raises its cancel flag and stops its links without joining.
  std::unique_ptr<SignalPool> pool = std::move(net.signal.pool);
  pool.reset();
}

void keep_served_route(NetTask& net) {
  if (!net.signal.pool) return;
  const host_stage::Serving* request = net.host_request.serving();
  if (request && request->via_signal) {
    net.signal.pool->stamp_route(request->session_id);
  } else {
    net.signal.pool->unstamp_route();
  }
}

void ConnectionManager::poll_signal_pool() {
  NetTask& net = net_;
  append_audit_summary_if_due(net.signal.request_audit, *net.clock, kIncomingAudit);
  if (!net.signal.pool) return;
  // Before the pass: the routes it adds make room around the served request's.
  keep_served_route(net);
  std::vector<SignalEvent> events = net.signal.pool->poll();
  if (!net.signal.pool->link_addresses().empty()) status_.signal.address = net.signal.pool->node_text();
  for (SignalEvent& event : events) handle_signal_event(std::move(event));
}

uint32_t signal_latency_ms(const NetTask& net) { return net.signal.pool ? net.signal.pool->first_link_rtt_ms() : 0; }

}  // namespace jx
