// The connection manager's reactions to the events a signal pool pass returned: the host's
// intake of requests that arrive through a node, the viewer's answer and relay grant, the
// host's candidate reply, and lost nodes.

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/peer_text.h"
#include "base/text.h"
#include "connect/data_listener.h"
#include "connect/host_relay.h"
#include "connect/host_start.h"
#include "connect/incoming.h"
#include "connect/route_history.h"
#include "connect/password_throttle.h"
#include "connect/shell_actions.h"
#include "connect/signal_state.h"
#include "connect/teardown.h"
#include "connect/viewer_dial.h"
#include "connect/viewer_flow.h"
#include "net/socket.h"
#include "session/direct_dial.h"
#include "store/security.h"
#include "store/trust.h"

namespace jx {
namespace {

void submit_answer(NetTask& net, uint64_t session_id, bool accepted, std::string_view reason) {
  if (net.signal.pool) net.signal.pool->submit(Answer{session_id, accepted, std::string(reason), false});
}

}  // namespace

// The host intake of a request that came through a node. The password is checked here and
// kept for the handshake; it is never logged or audited.
void ConnectionManager::take_incoming(const Incoming& incoming) {
  // The requester's ID and name come from the node: escaped once, used escaped everywhere.
  const std::string device_id = escape_peer_text(incoming.requester_id);
  const std::string name = escape_peer_text(incoming.requester_name);
  // A flood of requests writes one line of each kind a second.
  log_line_limited(*net_.clock, kIncomingLog, format_text(kIncomingLog, {name}));
  const std::string audit_detail = format_text("{} ({})", {name, device_id});
  const std::optional<HostPermissions> trusted = trusted_device_permissions(device_id);
  if (trusted) log_line_limited(*net_.clock, kTrustedRequesterLog, format_text(kTrustedRequesterLog, {name}));
  // A refused request is audited within the limits on outside-driven lines, per requester and
  // overall; a request the host goes on to serve always is. True when it was audited.
  auto refuse = [&](std::string_view reason) {
    const bool audited =
        append_audit_log_limited(net_.signal.request_audit, *net_.clock, device_id, kIncomingAudit, audit_detail);
    submit_answer(net_, incoming.session_id, false, reason);
    return audited;
  };

  const bool busy = net_.has_session() || net_.host_request.pending() || net_.host_request.wait() || status_.connect_stage.active();
  if (busy) {
    refuse(kHostBusy);
    return;
  }
  const int64_t now = net_.now_ms();
  if (password_locked(net_.signal.password_throttle, device_id, now)) {
    refuse(kWrongPassword);
    return;
  }
  const std::string_view typed = trim_unicode(incoming.password);
  const bool temp_code = !typed.empty() && check_temp_code(codes_, net_.now_ms(), typed);
  const bool correct = temp_code || (!typed.empty() && verify_security_password(typed));
  if (!correct) {
    if (record_password_failure(net_.signal.password_throttle, device_id, now)) {
      log_line_limited(*net_.clock, kPasswordLockLog, format_text(kPasswordLockLog, {device_id, std::to_string(kPasswordLockMs / 1000)}));
    }
    // The refusal is audited and shown to the host's user with the request, within its limits.
    if (refuse(kWrongPassword)) {
      append_audit_log(kRejectAudit, format_text("{}：{}", {audit_detail, kWrongPassword}));
      log_line(kPasswordRefusedNotice);
      toast(kPasswordRefusedNotice);
    }
    return;
  }
  record_password_success(net_.signal.password_throttle, device_id);
  append_audit_log(kIncomingAudit, audit_detail);

  if (temp_code) regenerate_temp_codes();  // a temporary code admits one request only
  clear_dial_state(net_);
  const bool may_be_trusted = incoming.platform != Platform::kWeb;
  const std::optional<Key32> bound_key = trusted && may_be_trusted ? find_trusted_device(device_id) : std::nullopt;
  // The password stays untrimmed, as the viewer derives its key from it.
  PendingRequest shown{device_id, name, std::string(platform_display_name(incoming.platform)), now,
                      incoming.session_id, may_be_trusted, trusted && may_be_trusted ? *trusted : HostPermissions{}, false};
  net_.host_request.advance(
      host_event::SignalRequest{incoming.session_id, device_id, name, incoming.password, bound_key, std::move(shown)});
  // From here until the request ends, its route is never given up to make room for others.
  keep_served_route(net_);

  if (bound_key) {
    decide(incoming.session_id, true, *trusted, true);
    if (HostWait* wait = net_.host_request.wait()) wait->status = std::string(kVerifyingTrustedKey);
    return;
  }
  notify(ConnectionNotice::kShowWindow);
  if (net_.signal.repaint) net_.signal.repaint->request_repaint_after(0);
}

void ConnectionManager::take_viewer_relay_grant(const RelayGrant& grant) {
  if (!status_.connect_stage.active() || !net_.attempt.advance(attempt_event::RelayGranted{grant.session_id})) return;
  if (!grant.granted) {
    const std::string refusal = format_text(kRelayUnavailable, {escape_peer_text(grant.detail)});
    if (ask_for_resume_again(refusal)) return;  // the host may be registering again
    if (!retry_saved_answer()) fail_connect_attempt(refusal);
    return;
  }
  if (net_.attempt.designated_relay && *net_.attempt.designated_relay != grant.relay_addr) {
    fail_connect_attempt(kRelayDiffersFromPolicy);
    return;
  }
  net_.route.stage = kRouteRelayConnect;
  net_.route.relay = grant.relay_addr;
  status_.connect_stage = ConnectStage::make_active(net_.attempt.target_name, std::string(kStageViaRelay), net_.now_ms());

  uint64_t pairing_number = grant.session_id;
  std::string secret = net_.attempt.password;
  if (net_.attempt.resume_deadline_ms) {
    std::optional<ResumeCredentials> credentials = parse_resume_token(net_.attempt.request_password, grant.detail);
    if (!credentials) {
      fail_connect_attempt(kResumeContextInvalid);
      return;
    }
    pairing_number = credentials->pairing_number;
    secret = std::move(credentials->keyed_text);
  }
  // A thread that cannot start leaves no dial; the stage time-out ends the attempt.
  std::optional<Job<DialResult>> dial = start_relay_connect(grant.relay_addr, grant.relay_token, std::move(secret),
                                                            own_name_, pairing_number, grant.session_id, *net_.clock,
                                                            net_.wake_poll);
  if (dial) net_.attempt.advance(attempt_event::DialStarted{std::move(*dial), /*direct=*/false});
}

// Whether a data-port query may be answered: the host serves a request that came through a
// node and that its user (or its trust record) accepted.
bool ConnectionManager::accepted_signal_request() const {
  const ServedRequest* request = net_.host_request.serving();
  const AcceptedRequest* accepted = net_.host_request.accepted();
  return request && request->via_signal && accepted && !accepted->revoked && accepted->session_id == request->session_id;
}

void ConnectionManager::fail_active_connect(std::string_view text) {
  if (!status_.connect_stage.active() || net_.attempt.dial_is_address) return;
  if (keep_resume_through_node_loss(text)) return;  // asked again once a node link is back
  reset_connect_attempt();
  fail_connect_attempt(text);
}

std::string host_candidate_reply(const NetTask& net, std::string_view observed_address) {
  const uint16_t port = net.lan.data_listener ? net.lan.data_listener->port : kDefaultDataPort;
  std::vector<std::string> list;
  auto add = [&list](std::string text) {
    if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  };
  auto with_port = [port](std::string_view ip) -> std::string {
    std::optional<SocketAddress> address = SocketAddress::from_ip(trim_unicode(ip), port);
    return address ? address->to_string() : std::string();
  };
  if (net.signal.local_ipv4) {
    if (std::optional<std::string> local = net.signal.local_ipv4()) add(*local + ":" + std::to_string(port));
  }
  add(net.signal.ipv6_candidate.value_or(std::string()));
  add(net.signal.upnp_candidate.value_or(std::string()));
  add(with_port(!observed_address.empty() ? observed_address : std::string_view(net.signal.observed_address.value_or(""))));
  if (net.signal.overlay_addresses) {
    for (const std::string& address : net.signal.overlay_addresses()) add(with_port(address));
  }
  if (port != 0 && !list.empty()) list.emplace_back(kDirectRaceLabel);
  std::string joined;
  for (const std::string& item : list) {
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  return joined;
}

void ConnectionManager::handle_signal_event(SignalEvent event) {
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Registered>) {
          if (value.observed_address && !value.observed_address->empty()) net_.signal.observed_address = value.observed_address;
        } else if constexpr (std::is_same_v<T, Incoming>) {
          take_incoming(value);
        } else if constexpr (std::is_same_v<T, AnswerBack>) {
          handle_connect_answer(std::move(value));
        } else if constexpr (std::is_same_v<T, RelayGrant>) {
          if (value.for_host) {
            start_host_relay_pairing(std::move(value));
          } else {
            take_viewer_relay_grant(value);
          }
        } else if constexpr (std::is_same_v<T, DataPortQueryEvent>) {
          // Only a host serving an accepted node request tells its addresses; any other query is
          // dropped and the asking viewer's 0.4-s wait covers it.
          if (!accepted_signal_request() || !net_.signal.pool) return;
          net_.signal.pool->submit(DataPortAck{value.query.query_text, host_candidate_reply(net_, value.observed_address)});
          // The viewer races for a direct connection after all: a relay refused before ends nothing.
          net_.host_request.serving()->relay_refusal.reset();
        } else if constexpr (std::is_same_v<T, RequestLinkLost>) {
          fail_active_connect(escape_peer_text(value.text));
        } else if constexpr (std::is_same_v<T, DataPortAck>) {
          // Only a running race takes it; a late or stray reply is dropped.
          net_.attempt.advance(attempt_event::DataPortReplied{std::move(value.candidates)});
        } else if constexpr (std::is_same_v<T, Disconnected>) {
          const std::string text = escape_peer_text(value.text);
          status_.signal.online = false;
          status_.status_text = text;
          status_.signal.error_text = text;  // the status chip tells it while no node is registered
          drop_signal_pool(net_);
          schedule_signal_retry(net_.signal.registration_failures, status_, net_.now_ms());
          fail_active_connect(text);
        }
        // QueryAck: the pool consumed what it needed.
      },
      event);
}

}  // namespace jx
