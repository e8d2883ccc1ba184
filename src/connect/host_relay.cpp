#include "connect/host_relay.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/peer_text.h"
#include "base/text.h"
#include "connect/incoming.h"
#include "connect/route_history.h"
#include "connect/signal_state.h"
#include "connect/teardown.h"
#include "net/relay_pairing.h"
#include "session/handshake.h"

namespace jx {
namespace {

// Body of "jx-host-relay": meets the viewer at the relay, then authenticates it as for a direct
// connection. A result nobody takes any more is dropped, which closes its connection.
HostRelayOutcome pair_host_via_relay(const std::string& relay_addr, const std::string& relay_token,
                                     const std::string& password, uint64_t pairing_number, uint64_t session_id,
                                     const HostEnvironment& host_environment, Clock& clock) {
  Result<Transport> paired = pair_via_relay(relay_addr, pairing_number, relay_token, false, kHostRelayConnectSeconds, clock);
  if (!paired.ok()) return std::move(paired).error();
  ScreenSize size;
  {
    size = host_environment.with_defaults().make_capturer()->screen_size();
  }
  Transport transport = std::move(paired).value();
  auto result = host_handshake(transport, true, session_id, password, static_cast<uint32_t>(std::max(size.width, 0)),
                               static_cast<uint32_t>(std::max(size.height, 0)), kHostRelayHandshakeSeconds, clock);
  if (!result.ok()) {
    transport.close();
    return std::move(result).error();
  }
  return HostRelaySuccess{std::move(transport), result->codec};
}

void report_relay_failure(ConnectionStatus& status, HostWait* wait, std::string_view error) {
  log_line(format_text(kHostRelayFailedLog, {error}));
  status.status_text = format_text(kHostRelayFailedStatus, {error});
  if (wait) wait->detail = std::string(error);
}

bool is_resume_token(std::string_view detail) {
  return detail.size() >= kResumeTokenPrefix.size() && detail.starts_with(kResumeTokenPrefix);
}

}  // namespace

bool ConnectionManager::first_wait_for_viewer() const {
  const host_stage::Starting* starting = net_.host_request.at<host_stage::Starting>();
  return starting && starting->wait && starting->wait->kind == HostWait::Kind::kDirect && !starting->accepted.revoked &&
         !net_.has_session();
}

void ConnectionManager::stop_first_wait(std::string_view text) {
  clear_dial_state(net_);
  status_.status_text = std::string(text);
  log_line(text);
  toast(text);
}

void ConnectionManager::note_relay_refusal(const RelayGrant& grant) {
  ServedRequest* request = net_.host_request.serving();
  // In a resume window the viewer asks again; only the first wait for it ends this way.
  if (!request || request->session_id != grant.session_id || !first_wait_for_viewer()) return;
  std::string text = format_text(kRelayUnavailable, {escape_peer_text(grant.detail)});
  log_line(format_text(kHostRelayRefusedLog, {text}));
  request->relay_refusal = std::make_pair(std::move(text), net_.now_ms() + kRelayRefusalGraceMs);
}

void ConnectionManager::end_wait_after_relay_refusal() {
  ServedRequest* request = net_.host_request.serving();
  if (!request || !request->relay_refusal) return;
  if (!first_wait_for_viewer()) {
    request->relay_refusal.reset();
    return;
  }
  // The viewer may still be on its way: a pairing, a proof or a direct handshake runs.
  if (request->relay_pairing || request->proof || !net_.host_request.handshakes.empty()) return;
  if (net_.now_ms() < request->relay_refusal->second) return;
  const std::string text = std::move(request->relay_refusal->first);
  stop_first_wait(text);
}

void ConnectionManager::start_host_relay_pairing(RelayGrant grant) {
  if (!grant.for_host) return;
  // A refused grant carries the node's reason in `detail`, never an address to pair with.
  if (!grant.granted) {
    note_relay_refusal(grant);
    return;
  }
  ServedRequest* request = net_.host_request.serving();
  const bool for_active = request && request->session_id == grant.session_id;
  if (for_active && !request->resume_used && is_resume_token(grant.detail) && net_.host()) {
    request->parked_grant = std::make_pair(std::move(grant), net_.now_ms() + kParkedGrantMs);
    return;
  }
  if (net_.has_session() || !net_.host_request.wait() || !for_active || request->relay_pairing) return;
  if (net_.policy_mode() == WirePolicyKind::kForcedRelay && grant.relay_addr != net_.signal.profile->policy.address) {
    net_.host_request.wait()->detail = std::string(kHostRelayDiffersFromLock);
    net_.route.stage = std::string(kRouteLockedRelayCheck);
    snapshot_route_diagnostics(net_.route);
    return;
  }
  std::string password = !request->password_hint.empty() ? request->password_hint : codes_.one_time_password;
  uint64_t pairing_number = grant.session_id;
  if (!net_.host_request.resume_deadline()) {
    if (!grant.detail.empty()) return;  // a resume token outside a resume window
  } else {
    std::optional<ResumeCredentials> credentials = parse_resume_token(password, grant.detail);
    if (!credentials) return;
    pairing_number = credentials->pairing_number;
    password = std::move(credentials->keyed_text);
  }
  // Said only once the grant is known to lead to a pairing: an abandoned one leaves no trace.
  log_line(format_text(kHostRelayJoinLog, {std::to_string(grant.session_id)}));
  net_.host_request.wait()->status = std::string(kHostRelayPairingStatus);
  Result<Job<HostRelayOutcome>> job = Job<HostRelayOutcome>::start(
      "jx-host-relay", [relay = std::move(grant.relay_addr), token = std::move(grant.relay_token),
                        password = std::move(password), pairing_number, session_id = grant.session_id,
                        environment = net_.host_environment_with_clipboard(), clock = net_.clock](const StopFlag&) {
        return pair_host_via_relay(relay, token, password, pairing_number, session_id, environment, *clock);
      });
  if (!job.ok()) {
    // Reported like a thread that ended without a result; the request keeps waiting.
    report_relay_failure(status_, net_.host_request.wait(), kHostRelayThreadLost);
    return;
  }
  request->relay_pairing = std::move(job).value();
  request->relay_refusal.reset();  // the viewer got a relay after all
}

void ConnectionManager::take_host_relay_result() {
  end_wait_after_relay_refusal();
  ServedRequest* request = net_.host_request.serving();
  if (request == nullptr) return;
  std::optional<Job<HostRelayOutcome>>& job = request->relay_pairing;
  if (!job || !job->finished()) return;
  std::optional<HostRelayOutcome> taken = job->take();
  job.reset();
  HostRelayOutcome outcome = taken ? std::move(*taken) : HostRelayOutcome(Error(std::string(kHostRelayThreadLost)));
  if (!outcome.ok()) {
    report_relay_failure(status_, net_.host_request.wait(), outcome.error().text);
    // The relay held this side longer than a viewer waits there: the viewer has given up.
    if (outcome.error().kind == ErrorKind::kNotFound && first_wait_for_viewer()) stop_first_wait(kHostViewerNeverCame);
    return;
  }
  HostRelaySuccess success = std::move(outcome).value();
  log_line(format_text(kHostRelayConnectedLog, {route_tag_label(success.transport.route_tag())}));
  accept_incoming_connection(std::move(success.transport), success.codec);
}

void ConnectionManager::take_parked_grant() {
  ServedRequest* request = net_.host_request.serving();
  if (net_.has_session() || !request || !request->parked_grant) return;
  auto [grant, deadline_ms] = std::move(*request->parked_grant);
  request->parked_grant.reset();
  if (net_.now_ms() < deadline_ms) start_host_relay_pairing(std::move(grant));
}

}  // namespace jx
