#include "connect/device_key_proof.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "base/thread.h"
#include "connect/host_start.h"
#include "connect/shell_actions.h"
#include "connect/teardown.h"
#include "crypto/derive.h"
#include "crypto/device_proof.h"
#include "net/send.h"
#include "store/trust.h"

namespace jx {
namespace {

// Longest single wait on the inbound channel, so that a moved clock is noticed promptly.
constexpr int64_t kProofPollSliceMs = 50;

}  // namespace

// Ends the request after the proof ended without an answer: its acceptance and wait go with it.
void ConnectionManager::drop_unproven_request() {
  log_line(kProofThreadLostLog);
  clear_dial_state(net_);
}

bool ConnectionManager::request_window_open() const {
  const AcceptedRequest* accepted = net_.host_request.accepted();
  if (!accepted || accepted->revoked || !net_.host_request.wait()) return false;
  const int64_t now = net_.clock->monotonic_ms();
  if (const host_stage::ResumeWindow* window = net_.host_request.at<host_stage::ResumeWindow>()) {
    return now < window->deadline_ms;
  }
  return net_.host_request.at<host_stage::Starting>() && (now - accepted->accepted_at_ms) / 1000 <= kAcceptedConnectSeconds;
}

std::string ConnectionManager::requester_id() const {
  const ServedRequest* request = net_.host_request.serving();
  return request && !request->requester_id.empty() ? request->requester_id : net_.host_request.accepted()->device_id;
}

ProofResult run_device_key_proof(Transport transport, std::string_view own_id, uint64_t session_id, uint8_t codec,
                                 Clock& clock) {
  ProofResult result;
  result.codec = codec;
  const Key32 challenge = random_32_bytes();
  // The wait counts from before the challenge leaves: an answer can never come before its limit
  // is set.
  const int64_t deadline_ms = clock.monotonic_ms() + kDeviceProofWaitMs;
  const bool sent =
      send_payload(transport.sender(), static_cast<uint8_t>(MessageKind::kControl),
                   control_to_bytes(Control{Control::ProofChallenge{challenge}}))
          .ok();
  const Key32 binding = paired_host_digest(challenge, own_id, session_id);
  // The viewer's session runs already: what it sent meanwhile as control messages (Ready, its
  // picture request, pings) is the session's, and goes back in front of the inbound queue in its
  // order. Other kinds sent before the viewer was proven are dropped, as before an approval.
  std::vector<Frame> for_the_session;
  while (sent) {
    const int64_t left_ms = deadline_ms - clock.monotonic_ms();
    if (left_ms <= 0) break;
    Received<Frame> frame = transport.inbound().recv_for(std::chrono::milliseconds(std::min(left_ms, kProofPollSliceMs)));
    if (frame.status == RecvStatus::kDisconnected) break;
    if (!frame.ok()) continue;
    if (clock.monotonic_ms() >= deadline_ms) break;
    if (frame.value->kind != MessageKind::kControl) continue;
    std::optional<Control> control;
    if (frame.value->body.size() <= kMaxProofControlBytes) {
      if (Result<Control> parsed = parse_control(frame.value->body); parsed.ok()) control = std::move(parsed).value();
    }
    if (control && std::holds_alternative<Control::EndSession>(control->value)) break;
    if (const auto* proof = control ? std::get_if<Control::DeviceProof>(&control->value) : nullptr) {
      result.verified = verify_device_proof(proof->public_key, proof->proof_signature, binding);
      if (result.verified) result.key = proof->public_key;
      break;
    }
    for_the_session.push_back(std::move(*frame.value));
  }
  transport.inbound().put_back(std::move(for_the_session));
  result.transport = std::move(transport);
  return result;
}

void ConnectionManager::ask_again_for_resumed_connection(ProofResult result) {
  const ServedRequest* request = net_.host_request.serving();
  const std::string device_id = requester_id();
  log_line(kResumeUnprovenLog);
  append_audit_log(kResumeUnprovenAudit, device_id);
  // The earlier approval covered the viewer that proved the approved key, not this connection:
  // it ends here, and the local user decides about this connection as about a new request. The
  // window has done its work; the request keeps its one window, so no second one opens later.
  const HostPermissions earlier_rights = net_.host_request.accepted()->permissions;
  std::string name = request->requester_name.empty() ? std::string(kUnknownRequester) : request->requester_name;
  PendingRequest shown{device_id, std::move(name), std::string(kResumeUnprovenKindLabel),
                       net_.now_ms(), request->session_id, false, earlier_rights, false};
  net_.host_request.advance(
      host_event::ResumeUnproven{HeldConnection{std::move(result.transport), result.codec}, std::move(shown)});
  notify(ConnectionNotice::kShowWindow);
}

void ConnectionManager::start_device_key_proof(Transport transport, uint8_t codec) {
  ServedRequest* request = net_.host_request.serving();
  if (request == nullptr || !net_.host_request.accepted()) {
    // No request to prove the connection for: it could never start a session.
    transport.close();
    return;
  }
  auto shared = std::make_shared<Transport>(std::move(transport));
  Result<Job<ProofResult>> job = Job<ProofResult>::start(
      "jx-device-proof", [shared, own_id = own_id_, session_id = net_.host_request.accepted()->session_id,
                          codec, clock = net_.clock](const StopFlag&) mutable {
        return run_device_key_proof(std::move(*shared), own_id, session_id, codec, *clock);
      });
  if (!job.ok()) {
    shared->close();
    drop_unproven_request();
    return;
  }
  request->proof = std::move(job).value();
}

void ConnectionManager::take_proof_result() {
  ServedRequest* request = net_.host_request.serving();
  if (request == nullptr) return;
  std::optional<Job<ProofResult>>& job = request->proof;
  if (!job || !job->finished()) return;
  std::optional<ProofResult> taken = job->take();
  job.reset();
  if (!taken) {
    drop_unproven_request();
    return;
  }
  ProofResult result = std::move(*taken);
  if (!request_window_open()) {
    result.transport.close();
    return;
  }
  const bool resuming = net_.host_request.resume_deadline().has_value();
  if (resuming) {
    const bool same_viewer = result.verified && request->approved_key && result.key == *request->approved_key;
    if (!same_viewer) {
      ask_again_for_resumed_connection(std::move(result));
      return;
    }
  }
  const std::string device_id = requester_id();
  if (!request->bound_key) {
    // Trust on first use: the local user turned trust on for this request, so a key the viewer
    // proves now is bound to the device ID the request names. A resumed connection of a request
    // without trust comes here too and binds nothing.
    if (result.verified && (!resuming || net_.host_request.accepted()->trust) &&
        bind_trusted_device_key(device_id, result.key).ok()) {
      request->bound_key = result.key;
      append_audit_log(kKeyBoundAudit, device_id);
    }
    if (result.verified) request->approved_key = result.key;
    start_host_session(std::move(result.transport), result.codec);
    return;
  }
  const Key32 bound = *request->bound_key;
  const std::optional<Key32> stored = find_trusted_device(device_id);
  const std::optional<HostPermissions> rights = trusted_device_permissions(device_id);
  if (result.verified && result.key == bound && stored == bound && rights == net_.host_request.accepted()->permissions) {
    request->approved_key = bound;
    start_host_session(std::move(result.transport), result.codec);
    return;
  }
  append_audit_log(kKeyRejectedAudit, device_id);
  toast(kKeyRejectedToast);
  clear_dial_state(net_);
  result.transport.close();
}

}  // namespace jx
