/*
 * Decides which direct connections reach this host and what becomes of a request waiting for the
 * local user. take_accepted_sockets starts handshake jobs for queued sockets;
 * take_host_handshake_result collects the finished ones and passes a success either to
 * accept_incoming_connection, when it belongs to the request being served, or to
 * admit_one_time_password_connection, which puts a new request before the user. decide carries out
 * the user's answer, and run_host_request_steps ends what was left waiting. They share
 * net_.host_request, whose stage pointers must be fetched again after advance or clear_dial_state.
 */
#include "connect/incoming.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/text.h"
#include "base/thread.h"
#include "connect/device_key_proof.h"
#include "connect/data_listener.h"
#include "connect/host_start.h"
#include "connect/password_throttle.h"
#include "connect/shell_actions.h"
#include "connect/teardown.h"
#include "crypto/derive.h"
#include "net/send.h"
#include "net/wire_message.h"
#include "proto/endpoint.h"
#include "session/handshake.h"

namespace jx {
namespace {

// Compares all bytes with no early exit, so the time taken does not show where two digests first
// differ.
bool digests_equal(const Key32& a, const Key32& b) {
  uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// Body of "jx-hs-host": wraps the socket, reads the screen size and runs the host handshake.
// Reports once; a result nobody takes any more is dropped, which closes its connection.
HostHandshakeOutcome host_handshake_job(Socket socket, bool check_session, uint64_t session_id, std::string password,
                                        const HostEnvironment& host_environment, Clock& clock) {
  const RouteTag route = route_tag_for_peer(socket.fd());
  auto transport = open_transport(std::move(socket), route, clock);
  if (!transport.ok()) return std::move(transport).error();
  ScreenSize size;
  {
    size = host_environment.with_defaults().make_capturer()->screen_size();
  }
  // Negative sizes are raised to 0 first, because casting -1 to uint32_t would announce a width of
  // 4,294,967,295.
  auto result = host_handshake(*transport, check_session, session_id, password,
                               static_cast<uint32_t>(std::max(size.width, 0)),
                               static_cast<uint32_t>(std::max(size.height, 0)), kHostDataPortWaitSeconds, clock);
  if (!result.ok()) {
    transport->close();
    return std::move(result).error();
  }
  return HostHandshakeSuccess{std::move(transport).value(), std::move(result).value()};
}

void submit_answer(NetTask& net, uint64_t session_id, bool accepted, std::string reason, bool via_signal) {
  if (!net.signal.pool) return;
  // A lost node drops the answer; the viewer's own time-out then ends its attempt.
  net.signal.pool->submit(WireMessage{Answer{session_id, accepted, std::move(reason), via_signal}});
}

}  // namespace

// The LAN path: a connection that proved the current one-time password becomes a request the
// local user must approve. Any failed condition closes it silently.
void ConnectionManager::admit_one_time_password_connection(HostHandshakeSuccess success) {
  const Auth& auth = success.result.auth;
  const int64_t now = net_.now_ms();
  // Whole seconds are compared: codes 599,999 ms old count as 599 and still admit, codes 600,000
  // ms old do not.
  const bool codes_fresh = (now - codes_.created_ms) / 1000 <= kTempCodeMaxAgeSeconds;
  // Only a host that serves no request takes one: a request accepted while this handshake ran
  // keeps its place.
  if (net_.host_request.active() || net_.has_session() || !codes_fresh ||
      !digests_equal(derive_auth_digest(codes_.one_time_password, auth.session_id), auth.digest)) {
    success.transport.close();
    return;
  }
  // This connection uses up the password. Fresh codes replace it before the request is shown, so
  // another handshake that proved the same password fails the digest check above.
  regenerate_temp_codes();
  // Built before the transport is moved into the held connection below.
  const std::string requester_id = std::string(kLanRequesterPrefix) + success.transport.peer_addr();
  PendingRequest shown{requester_id, auth.device_name, std::string(kLanKindLabel), now, auth.session_id, false, HostPermissions{}, false};
  net_.host_request.advance(host_event::LanRequest{auth.session_id, requester_id, auth.device_name,
                                                  HeldConnection{std::move(success.transport), success.result.codec},
                                                  std::move(shown)});
  notify(ConnectionNotice::kShowWindow);
}

RouteTag route_tag_for_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return RouteTag::kLocal;
  IpAddress address;
  if (peer.ss_family == AF_INET) {
    Ipv4Address v4;
    std::memcpy(v4.octets.data(), &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
    address = v4;
  } else if (peer.ss_family == AF_INET6) {
    Ipv6Address v6;
    std::memcpy(v6.octets.data(), &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, 16);
    address = v6;
  } else {
    return RouteTag::kLocal;
  }
  switch (classify_ip_scope(address)) {
    case IpScope::kLocal:
      return RouteTag::kLocal;
    case IpScope::kPublic:
      return RouteTag::kPublic;
    case IpScope::kOverlay:
      return RouteTag::kTailscale;
  }
  return RouteTag::kLocal;
}

void ConnectionManager::expire_pending_request() {
  const PendingRequest* pending = net_.host_request.pending();
  // A request exactly 180,000 ms old is kept; at 180,001 ms it is declined through
  // answer_incoming.
  if (!pending || net_.now_ms() - pending->arrived_at_ms <= kPendingRequestExpiryMs) return;
  answer_incoming(false);
  toast(kRequestTimedOutToast);
}

void drop_messages_sent_before_approval(Transport& transport) {
  const size_t dropped = transport.inbound().remove_if([](const Frame& frame) {
    switch (frame.kind) {
      case MessageKind::kInput:
      case MessageKind::kClipboard:
      case MessageKind::kFileOffer:
      case MessageKind::kFileChunk:
      case MessageKind::kFileAck:
      case MessageKind::kTerminal:
      case MessageKind::kTunnel:
      case MessageKind::kSunshineStream:
        return true;
      default:
        return false;
    }
  });
  if (dropped > 0) log_line(format_text(kEarlyMessagesDroppedLog, {std::to_string(dropped)}));
}

void ConnectionManager::withdraw_closed_request() {
  const host_stage::Shown* shown = net_.host_request.at<host_stage::Shown>();
  if (!shown || !shown->held_connection || !shown->held_connection->transport.closed()) return;
  log_line(kRequestWithdrawnLog);
  clear_dial_state(net_);
}

// Carries out the user's answer for one session ID. An acceptance for anything but the request on
// screen is ignored, so a late click cannot approve a different request. A refusal goes on even
// when that request is no longer shown, and is sent to the node if a pool exists.
void ConnectionManager::decide(uint64_t session_id, bool accept, const HostPermissions& permissions, bool trust) {
  host_stage::Shown* shown = net_.host_request.at<host_stage::Shown>();
  const bool for_shown = shown && shown->request.session_id == session_id;
  if (accept && !for_shown) return;
  std::optional<HeldConnection> held;
  bool via_signal = false;
  if (for_shown) {
    // Moved out first, because advance and clear_dial_state end the Shown stage; shown must not be
    // read after either of them.
    held = std::move(shown->held_connection);
    via_signal = shown->request.via_signal;
  }
  if (accept) {
    net_.host_request.advance(host_event::Accepted{session_id, permissions, trust, net_.now_ms()});
    if (!net_.host_request.at<host_stage::Starting>()) {
      clear_dial_state(net_);  // a request without a requester cannot be served
      if (held) held->transport.close();
      return;
    }
  }
  if (held) {
    if (accept) {
      // The purge must come before the connection is handed on, or the session could act on input
      // queued before the user agreed.
      drop_messages_sent_before_approval(held->transport);
      accept_incoming_connection(std::move(held->transport), held->codec);
    } else {
      // The viewer's session already runs and waits for this answer: Bye tells it the request
      // was declined rather than lost (what it sends goes out before the connection closes).
      (void)send_message(held->transport.sender(), WireMessage::Bye{});
      clear_dial_state(net_);
      held->transport.close();
    }
    return;
  }
  // The request came through a signal node: the answer goes back the same way.
  if (!accept && net_.host_request.serves(session_id)) clear_dial_state(net_);
  if (!net_.signal.pool) return;
  if (accept) {
    submit_answer(net_, session_id, true, "", via_signal);
    return;
  }
  submit_answer(net_, session_id, false, std::string(kPeerRejectedReason), false);
}

void ConnectionManager::expire_host_wait() {
  const int64_t now = net_.now_ms();
  const HostWait* wait = net_.host_request.wait();
  const bool wait_expired = wait && now - wait->started_at_ms > kHostWaitExpiryMs;
  // A wait the user dropped ends its request here.
  const bool waiting_stage = net_.host_request.at<host_stage::Starting>() || net_.host_request.at<host_stage::ResumeWindow>();
  if (!net_.has_session() && waiting_stage && (!wait || wait_expired)) clear_dial_state(net_);
  // Tested through the saved flag, since the wait pointer may be stale after clear_dial_state.
  if (wait_expired) {
    net_.host_request.drop_wait();
    status_.status_text = std::string(kHostWaitTimedOut);
  }
}

// The order matters: a request whose connection has closed is withdrawn first, so
// expire_pending_request does not answer it and report a time-out for a viewer already gone.
void ConnectionManager::run_host_request_steps() {
  withdraw_closed_request();
  expire_pending_request();
  expire_host_wait();
  expire_resume_window();
}

void ConnectionManager::take_accepted_sockets() {
  if (!net_.lan.data_listener) return;
  DataListener& listener = *net_.lan.data_listener;
  // Sockets wait in the listener's queue, oldest first, while every handshake place is taken; a
  // handshake that has ended frees its place even before its result is taken.
  auto running = [&] {
    return static_cast<size_t>(std::count_if(net_.host_request.handshakes.begin(), net_.host_request.handshakes.end(),
                                             [](HostRequest::Handshake& h) { return !h.job.finished(); }));
  };
  // Counted afresh on each turn: with three unfinished jobs one more socket is started, and the
  // rest stay queued until a job ends. A socket refused below takes no place, so the loop moves on
  // to the next.
  while (running() < kMaxHostHandshakes) {
    auto received = listener.sockets.try_recv();
    if (!received.ok()) return;
    Socket socket = std::move(*received.value);

    const WirePolicyKind policy = net_.policy_mode();
    if (policy == WirePolicyKind::kForcedRelay) continue;
    // Under kLockedSignal a direct connection is taken just for a request already active, so the
    // one-time password alone cannot open one.
    if (policy == WirePolicyKind::kLockedSignal && !net_.host_request.active()) continue;
    // Nothing new is taken during a resume window, a session, or a request still awaiting the
    // user's answer. An active request lets a connection in while its host wait lasts, which is
    // when its viewer is expected.
    if (net_.attempt.resume_deadline_ms || net_.host_request.resume_deadline() || net_.has_session() ||
        net_.host_request.pending() || (net_.host_request.active() && !net_.host_request.wait())) {
      log_line_limited(*net_.clock, kHostBusyLog, kHostBusyLog);
      continue;
    }
    std::string source = source_address(socket.fd());

    const ServedRequest* request = net_.host_request.serving();
    // The served request's own password comes first; without one, the current one-time password is
    // used. The job gets its own copies of the password and session ID, so it does not read net_
    // from its thread.
    std::string password = request && !request->password_hint.empty() ? request->password_hint : codes_.one_time_password;
    const bool check_session = request != nullptr;
    const uint64_t session_id = request ? request->session_id : 0;
    auto shared = std::make_shared<Socket>(std::move(socket));
    Result<Job<HostHandshakeOutcome>> job = Job<HostHandshakeOutcome>::start(
        "jx-hs-host", [shared, check_session, session_id, password = std::move(password),
                       environment = net_.host_environment_with_clipboard(), clock = net_.clock](const StopFlag&) mutable {
          return host_handshake_job(std::move(*shared), check_session, session_id, std::move(password), environment,
                                    *clock);
        },
        make_stop_flag(), net_.wake_poll);
    if (!job.ok()) {
      log_line_limited(*net_.clock, kDirectRefusedLog, format_text(kDirectRefusedLog, {kHandshakeThreadLost}));
      continue;
    }
    net_.host_request.handshakes.push_back(HostRequest::Handshake{std::move(source), std::move(job).value()});
  }
}

void ConnectionManager::take_host_handshake_result() {
  append_audit_summary_if_due(net_.lan.refusal_audit, *net_.clock, kDirectRefusedAudit);
  std::vector<HostRequest::Handshake>& running = net_.host_request.handshakes;
  // There is no increment after an erase, because the next element has moved to index i. The entry
  // leaves the list before its result is acted on, so the steps called from here no longer find it
  // there.
  for (size_t i = 0; i < running.size();) {
    if (!running[i].job.finished()) {
      ++i;
      continue;
    }
    HostRequest::Handshake done = std::move(running[i]);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    std::optional<HostHandshakeOutcome> taken = done.job.take();
    HostHandshakeOutcome outcome = taken ? std::move(*taken) : HostHandshakeOutcome(Error(kHandshakeThreadLost));
    SourceThrottle* failures = net_.lan.data_listener ? net_.lan.data_listener->failures.get() : nullptr;
    if (!outcome.ok()) {
      log_line_limited(*net_.clock, kDirectRefusedLog, format_text(kDirectRefusedLog, {outcome.error().text}));
      const bool audited =
          append_audit_log_limited(net_.lan.refusal_audit, *net_.clock, done.source, kDirectRefusedAudit, outcome.error().text);
      // A wrong password is shown to the host's user as often as it is audited.
      if (audited && outcome.error().kind == ErrorKind::kAuthentication) toast(kPasswordRefusedNotice);
      if (failures && failures->record_failure(done.source, net_.now_ms())) {
        log_line_limited(*net_.clock, kSourceSlowedLog, format_text(kSourceSlowedLog, {done.source, std::to_string(kSourceSlowdownMs)}));
      }
      continue;
    }
    // Recorded for the handshake alone; the connection may still be turned down below.
    if (failures) failures->record_success(done.source);
    HostHandshakeSuccess success = std::move(outcome).value();
    // The match is made on the state now, not on what held when the job started. While session 7
    // is served, a result for 7 goes on, and a result for 8 takes the one-time-password path,
    // which closes it as long as a request is active.
    if (net_.host_request.serves(success.result.auth.session_id)) {
      accept_incoming_connection(std::move(success.transport), success.result.codec);
      continue;
    }
    admit_one_time_password_connection(std::move(success));
  }
}

// The last gate before a session: the connection is closed when there is no acceptance in force,
// when a session already runs, or when a key proof is under way for this request.
void ConnectionManager::accept_incoming_connection(Transport transport, uint8_t codec) {
  const ServedRequest* request = net_.host_request.serving();
  const AcceptedRequest* accepted = net_.host_request.accepted();
  if (!accepted || accepted->revoked || net_.has_session() || (request && request->proof)) {
    transport.close();
    return;
  }
  // A resumed connection proves the approved viewer's device key before anything else.
  const bool resuming = net_.host_request.resume_deadline().has_value();
  // The session starts at once when no key has to be checked. A resumed connection, a request
  // bound to a key, and a viewer accepted with trust go through the key proof first.
  if (!resuming && !(request && request->bound_key) && !accepted->trust) {
    start_host_session(std::move(transport), codec);
    return;
  }
  start_device_key_proof(std::move(transport), codec);
}

}  // namespace jx
