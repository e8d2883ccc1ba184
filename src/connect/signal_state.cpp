/*
 * Keeps the manager connected to its signal nodes. A registration job builds the pool on its own
 * thread; a later pass collects the outcome, which either installs the pool or records the error
 * and sets the next retry time. A connect request that waited for the registration is matched by
 * its id and then continues or fails with it. While a pool exists, each poll protects the served
 * route, drains the pool's events and hands them to handle_signal_event(). A profile change tears
 * all this down and starts again.
 */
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
  // An invalid profile comes back unchanged, so a comparison with the cached one still gives an
  // answer.
  Result<NodeProfile> valid = validate_node_profile(profile);
  return valid.ok() ? std::move(valid).value() : profile;
}

// A locked policy ignores the profile's signal list and uses only the policy's own address. The
// other policies use the whole list, with `parallel` off only for the ordered one.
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
  // A repeated call changes nothing while a pool or a registration exists, so a restart has to
  // drop both first.
  if (net_.signal.pool || net_.signal.registration) return;
  status_.signal.retry_at_ms.reset();
  status_.signal.online = false;
  status_.signal.started_at_ms = net_.now_ms();
  status_.signal.address = net_.signal.address;
  open_data_port_and_probe_nat(net_);
  start_signal_registration(std::nullopt);
}

// `pending` is the id of the connect request waiting for this registration, if there is one. Each
// early exit except success goes through apply_signal_connect_result(), so a failure before the
// thread starts is shown and counted like a failed registration.
void ConnectionManager::start_signal_registration(std::optional<uint64_t> pending) {
  SignalRegistrationInputs inputs;
  inputs.hello = Hello{own_id_, own_name_, Platform::kWindows, std::string(kHelloVersion)};
  status_.signal.online = false;
  status_.signal.retry_at_ms.reset();
  net_.route.stage = kRouteSignalRegistration;

  Result<NodeProfile> loaded = active_node_profile();
  if (!loaded.ok()) {
    // With nothing cached, the next profile that loads counts as changed in
    // signal_profile_changed().
    net_.signal.profile.reset();
    apply_signal_connect_result(Error(loaded.error().text));
    status_.signal.retry_at_ms.reset();  // a missing profile is not retried on its own
    return;
  }
  Result<NodeProfile> valid = validate_node_profile(loaded.value());
  if (!valid.ok()) {
    // Unlike a missing profile, an invalid one keeps the retry that this call schedules.
    apply_signal_connect_result(Error(valid.error().text));
    return;
  }
  NodeProfile profile = std::move(valid).value();
  inputs.selection = selection_of(profile);
  // The first address stands for the whole selection until a pool is up and reports its own node
  // text.
  net_.signal.address = inputs.selection.addresses.empty() ? std::string() : inputs.selection.addresses.front();
  net_.route.signal = net_.signal.address;
  status_.signal.address = net_.signal.address;
  inputs.automatic = profile.policy.kind == WirePolicyKind::kAutomatic;
  inputs.relay_allowed = profile.policy.kind != WirePolicyKind::kForcedRelay;
  inputs.repaint = net_.signal.repaint;
  inputs.data_dir = data_dir();
  inputs.directory_options.https = net_.signal.https;
  inputs.directory_options.program_stop = net_.signal.program_stop;
  inputs.directory_options.fetches = net_.facilities->directory_fetches();
  inputs.dial_threads = net_.facilities->node_dial_threads();
  inputs.clock = net_.clock;
  // Cached in validated form, which is what signal_profile_changed() compares against. The move
  // has to follow the last read of `profile` above.
  net_.signal.profile = std::move(profile);

  SignalRegistrationBody body = net_.signal.register_body ? net_.signal.register_body : SignalRegistrationBody(register_signal_pool);
  // The job owns `inputs` and `body` and does not capture the manager, so its thread never reads
  // the manager's members directly.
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
  // The flag tells whether a connect waits; the id is merely 0 when none does.
  net_.signal.registration = RegistrationJob{pending.has_value(), pending.value_or(0), std::move(job).value()};
}

void ConnectionManager::apply_signal_connect_result(RegistrationOutcome result) {
  // Also reached before any job exists, when this reset does nothing.
  net_.signal.registration.reset();
  status_.signal.started_at_ms.reset();
  if (result.ok()) {
    std::unique_ptr<SignalPool> pool = std::move(result).value();
    // Read before the pool is moved into its slot below, after which the local pointer is empty.
    net_.signal.address = pool->node_text();
    status_.signal.address = net_.signal.address;
    status_.signal.online = true;
    status_.status_text.clear();
    status_.signal.error_text.clear();
    net_.signal.registration_failures = 0;
    drop_signal_pool(net_);
    net_.signal.pool = std::move(pool);
    // The request the host still serves (its session, or the wait for the viewer or its resume)
    // keeps its route through the new registration: the resume grant for it comes that way.
    if (const ServedRequest* request = net_.host_request.serving(); request && request->via_signal) {
      net_.signal.pool->carry_route(request->session_id);
    }
    return;
  }
  // Registration errors may quote a node's words: they reach the log and the screen escaped.
  const std::string text = escape_peer_text(result.error().text);
  snapshot_route_diagnostics(net_.route);
  status_.signal.online = false;
  status_.status_text = text;
  status_.signal.error_text = text;
  // Stops at the maximum, since wrapping to 0 would bring the delay back to 6 s.
  if (net_.signal.registration_failures < UINT32_MAX) ++net_.signal.registration_failures;
  log_line(format_text(kSignalFailedLog, {std::to_string(net_.signal.registration_failures), text}));
  schedule_signal_retry(net_.signal.registration_failures, status_, net_.now_ms());
}

int64_t signal_retry_delay_ms(uint32_t failures) {
  // Raising 0 to 1 first keeps the unsigned subtraction from wrapping. Three failures give shift
  // 2, so 6,000 becomes 24,000 ms; from four on the shift stays at 3, giving 48,000 ms.
  const uint32_t shift = std::min<uint32_t>(std::max<uint32_t>(failures, 1) - 1, 3);
  return int64_t{6'000} << shift;
}

void schedule_signal_retry(uint32_t failures, ConnectionStatus& status, int64_t now) {
  const int64_t delay = signal_retry_delay_ms(failures);
  status.signal.retry_at_ms = now + delay;
  log_line(format_text(kSignalRetryLog, {std::to_string(delay / 1000)}));
}

void ConnectionManager::take_registration_result() {
  if (!net_.signal.registration) return;
  RegistrationJob& job = *net_.signal.registration;
  if (!job.job.finished()) return;
  std::optional<RegistrationOutcome> taken = job.job.take();
  // Both values are copied out because the reset below destroys the job that `job` refers to.
  const bool connect_pending = job.connect_pending;
  const uint64_t request_id = job.request_id;
  net_.signal.registration.reset();
  // A finished job without a result is turned into an ordinary error, so it is retried like other
  // failures.
  RegistrationOutcome result = taken ? std::move(*taken) : RegistrationOutcome(Error(kRegistrationThreadLost));

  // The id check keeps a registration started for an earlier request from continuing or failing
  // the present attempt; its result is still applied at the end.
  if (connect_pending && request_id == net_.attempt.request_id && !status_.connect_stage.none()) {
    const bool was_active = status_.connect_stage.active();
    apply_signal_connect_result(std::move(result));
    // An attempt that is no longer active still leaves the pool installed, but is neither
    // continued nor failed.
    if (!was_active) return;
    if (!net_.signal.pool) {
      // The text is passed as a copy, so it stays intact even if status_text is rewritten during
      // the call.
      fail_connect_attempt(std::string(status_.status_text));
    } else {
      request_connect_by_id();
    }
    return;
  }
  apply_signal_connect_result(std::move(result));
}

void ConnectionManager::request_connect_by_id() {
  net_.route.stage = kRouteQueryOrApproval;
  if (!net_.signal.pool) return;
  std::optional<std::string> preferred;
  // Only the automatic policy favours the node that last led to this device.
  if (net_.policy_mode() == WirePolicyKind::kAutomatic) {
    if (auto last = find_last_route_for_device(net_.route, net_.attempt.target_id); last && !last->first.empty()) {
      preferred = last->first;
    }
  }
  // Passed on even when empty, so that an earlier request's preference is not left standing.
  net_.signal.pool->set_preferred_node(std::move(preferred));
  net_.attempt.advance(attempt_event::AnswerAwaited{});
  // The stage time restarts here, so time spent registering is not counted as waiting for the
  // answer.
  if (status_.connect_stage.active()) status_.connect_stage.started_at_ms = net_.now_ms();
  // The password crosses the node as the wire requires; it is never logged.
  net_.signal.pool->submit(ConnectReq{net_.attempt.request_id, net_.attempt.target_id, own_name_, Platform::kWindows,
                                     true, net_.attempt.password});
}

bool signal_profile_changed(const NetTask& net, const Result<NodeProfile>& loaded) {
  // When one side is missing, the answer is true if the other exists; with neither a loaded nor a
  // cached profile nothing has changed.
  if (!loaded.ok() || !net.signal.profile) return loaded.ok() || net.signal.profile.has_value();
  return !(comparable_profile(loaded.value()) == *net.signal.profile);
}

void ConnectionManager::reload_signal_pool_if_changed() {
  // Noted first: ending the session below also drops a registration a connect waits for.
  const bool connect_waiting = net_.signal.registration && net_.signal.registration->connect_pending &&
                               net_.signal.registration->request_id == net_.attempt.request_id &&
                               status_.connect_stage.active();
  // An unchanged profile leaves the session running, yet the pool and registration below are
  // rebuilt either way.
  if (signal_profile_changed(net_, active_node_profile())) disconnect_session();
  if (connect_waiting) fail_connect_attempt(kProfileChangedUnderConnect);
  net_.signal.registration.reset();
  drop_signal_pool(net_);
  start_signal_and_data_port();
}

void drop_signal_pool(NetTask& net) {
  // The pool's destructor raises its cancel flag and stops its links without joining.
  std::unique_ptr<SignalPool> pool = std::move(net.signal.pool);
  // The slot in `net` is already null here, so code that runs during the destructor finds no pool.
  pool.reset();
}

void keep_served_route(NetTask& net) {
  if (!net.signal.pool) return;
  const ServedRequest* request = net.host_request.serving();
  if (request && request->via_signal) {
    net.signal.pool->stamp_route(request->session_id);
  } else {
    // A request that did not come through a node has no route to protect, so the earlier mark is
    // removed.
    net.signal.pool->unstamp_route();
  }
}

void ConnectionManager::poll_signal_pool() {
  // Comes before the pool check, so a due summary is written even while no node is connected.
  append_audit_summary_if_due(net_.signal.request_audit, *net_.clock, kIncomingAudit);
  if (!net_.signal.pool) return;
  // Before the pass: the routes it adds make room around the served request's.
  keep_served_route(net_);
  // Events are collected first and handled after poll() has returned, because handling one may
  // drop the pool.
  std::vector<SignalEvent> events = net_.signal.pool->poll();
  // Without links the previously shown address stays.
  if (!net_.signal.pool->link_addresses().empty()) status_.signal.address = net_.signal.pool->node_text();
  for (SignalEvent& event : events) handle_signal_event(std::move(event));
}

uint32_t signal_latency_ms(const NetTask& net) { return net.signal.pool ? net.signal.pool->first_link_rtt_ms() : 0; }

}  // namespace jx
