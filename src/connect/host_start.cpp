/*
 * Turns an admitted viewer connection into a running screen-sharing session, watches it, and takes
 * it down again. The host request's stage decides what may start: a connection is served from
 * Starting or from an open ResumeWindow, and the session then runs under Serving with that stage's
 * stop flag. When it ends, the request either moves into a resume window or is cleared. A
 * challenge sent at the start and checked at the end ties a later resume to the same viewer's
 * device key.
 */
#include "connect/host_start.h"

#include <exception>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/random.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"
#include "crypto/derive.h"
#include "crypto/device_proof.h"
#include "model/lan_requester.h"
#include "net/send.h"
#include "session/file_transfer.h"
#include "session/session_tools_impl.h"
#include "store/recent.h"

namespace jx {
namespace {

void close_transport(Transport& transport) { transport.close(); }

}  // namespace

std::string_view codec_name(uint8_t codec) { return codec == kCodecH264 ? "H.264" : "JPEG"; }

TransportSender clone_session_link(const TransportSender& link) { return link; }

void close_host_terminal_and_forwards(const HostSession& session) {
  if (session.stop) session.stop->store(true);
  auto tools = std::dynamic_pointer_cast<HostTools>(session.tools);
  if (!tools) return;
  // Closing the shell and the tunnels waits for their threads; that never happens under the
  // application lock.
  auto close = [tools] {
    // The closure holds its own share of the tools, so they outlive the session slot, which
    // end_host_session empties right after this call.
    tools->terminal().close();
    tools->tunnels().close_all();
  };
  if (!spawn_background("jx-host-close", close).ok()) close();
}

void ConnectionManager::start_host_session(Transport transport, uint8_t codec) {
  if (net_.has_session()) {
    log_line(kSessionAlreadyRunningLog);
    close_transport(transport);
    return;
  }
  const host_stage::Starting* starting = net_.host_request.at<host_stage::Starting>();
  const host_stage::ResumeWindow* window = net_.host_request.at<host_stage::ResumeWindow>();
  const AcceptedRequest* accepted = net_.host_request.accepted();
  // accepted is read only once one of the two stages is known to hold. A revoked acceptance or a
  // missing host wait refuses the connection in both stages.
  if ((!starting && !window) || accepted->revoked || !net_.host_request.wait()) {
    close_transport(transport);
    return;
  }
  const int64_t now = net_.now_ms();
  if (starting) {
    // Whole seconds are compared, so 39,999 ms after acceptance gives 39 and passes, while 40,000
    // ms gives 40 and is refused.
    if ((now - accepted->accepted_at_ms) / 1000 > kAcceptedConnectSeconds || starting->stop->load()) {
      close_transport(transport);
      return;
    }
  } else if (now >= window->deadline_ms) {
    close_transport(transport);
    return;
  }
  // The stage changes here, so starting, window and accepted must not be used past this line; the
  // code below reads from Serving instead.
  net_.host_request.advance(host_event::SessionStarted{});
  const host_stage::Serving& serving = *net_.host_request.at<host_stage::Serving>();

  const HostPermissions permissions = serving.accepted.permissions;
  const RouteTag route = transport.route_tag();
  const ServedRequest& request = serving.request;
  std::string device_id = !request.requester_id.empty() ? request.requester_id : serving.accepted.device_id;
  std::string name = request.requester_name;
  if (name.empty()) name = std::string(kUnknownRequester);
  const std::string route_label(route_tag_label(route));
  const StopFlag stop = serving.stop;

  log_line(format_text(kStartSharingLog, {route_label, codec_name(codec)}));
  append_audit_log(kStartSharingAudit, format_text("{} ({})", {name, requester_shown_id(device_id)}));
  net_.facilities->capture_exclusion()->set_enabled(true);

  // Works on a copy of the environment: parts already supplied are kept and gaps are filled for
  // this session, so the stored one stays as it was.
  HostEnvironment environment = net_.host_environment;
  if (!environment.clipboard) environment.clipboard = net_.facilities->clipboard();
  if (!environment.capture_exclusion) environment.capture_exclusion = net_.facilities->capture_exclusion();
  if (!environment.tools) environment.tools = make_host_session_tools(stop, net_.facilities->file_transfer_hub(), *net_.clock);
  HostSession session =
      spawn_host_session_threads(std::move(transport), codec, stop, permissions, std::move(environment));
  // Without the files permission the hub gets no link to this session. The link comes from
  // session.transport, because the local transport was moved away above, and before the session is
  // moved into its slot.
  if (permissions.files) net_.facilities->file_transfer_hub().set_link(clone_session_link(session.transport));
  net_.session = HostSessionSlot{std::move(session), stop};
  challenge_first_session();

  status_.connect_stage = ConnectStage{};
  if (Status saved = add_recent_connection(device_id, name, route_label, *net_.clock); !saved.ok()) {
    toast(format_text(kRecentNotSavedToast, {saved.error().text}));
  }
  notify(ConnectionNotice::kRecentChanged);
  SessionInfo info;
  info.peer_name = name;
  info.peer_id = lan_requester_address(device_id).value_or(device_id);
  info.since_ms = now;
  info.route_label = route_label;
  status_.session_info = std::move(info);
}

void ConnectionManager::challenge_first_session() {
  ServedRequest* request = net_.host_request.serving();
  HostSessionSlot* host = net_.host();
  if (!request || !host || request->approved_key || request->session_challenge) return;
  // The viewer answers while the session runs; the answer is checked only if a resume needs it.
  const Key32 challenge = random_32_bytes();
  if (send_payload(host->session.transport, static_cast<uint8_t>(MessageKind::kControl),
                   control_to_bytes(Control{Control::ProofChallenge{challenge}}))
          .ok()) {
    // Stored after a successful send, so a challenge that did not go out leaves the request
    // without one and remember_session_proof then learns no key.
    request->session_challenge = challenge;
  }
}

// Turns the viewer's answer to the challenge into approved_key. The signature must cover a digest
// of the challenge, this host's ID and the session ID, so an answer made for another host or
// session does not verify. Nothing changes when there is no challenge, no answer, or a key
// already.
void ConnectionManager::remember_session_proof() {
  ServedRequest* request = net_.host_request.serving();
  HostSessionSlot* host = net_.host();
  if (!request || !host || request->approved_key || !request->session_challenge || !host->session.device_proof) return;
  const std::optional<Control::DeviceProof> proof = host->session.device_proof->get();
  if (!proof) return;
  const Key32 binding = paired_host_digest(*request->session_challenge, own_id_, request->session_id);
  if (verify_device_proof(proof->public_key, proof->proof_signature, binding)) request->approved_key = proof->public_key;
}

bool watch_host_session(NetTask& net, RepaintHandle& repaint, bool ui_frame) {
  HostSessionSlot* host = net.host();
  if (!host) return false;
  // Read once, so that the repaint choice and the result agree even if another thread sets the
  // flag in between.
  const bool ended = host->stop->load();
  // The session's end and what it changes on screen reach the window without these frames; the
  // transfer rows move only with frames, so they come often while a transfer is under way,
  // whichever poll finds one (the viewer starts it).
  if (!ended && net.facilities->file_transfer_hub().records().running()) {
    repaint.request_repaint_after(kTransferRepaintMs);
  } else if (!ended && ui_frame) {
    repaint.request_repaint_after(kIdleRepaintMs);
  }
  if (net.signal.pool && net.host_request.active()) net.signal.pool->stamp_route(*net.host_request.active());
  return ended;
}

// True when the request came through signalling, the pool is gone, and a registration exists or a
// retry is scheduled. end_host_session then opens a resume window although the viewer has no route
// to this host yet.
bool ConnectionManager::request_route_returns() const {
  const ServedRequest* request = net_.host_request.serving();
  // The new registration carries the served request's route over (apply_signal_connect_result).
  return request && request->via_signal && !net_.signal.pool && (net_.signal.registration || status_.signal.retry_at_ms);
}

void ConnectionManager::end_host_session() {
  HostSessionSlot* host = net_.host();
  if (!host) return;
  const bool peer_ended = host->session.peer_ended && host->session.peer_ended->load();
  const bool connection_closed = host->session.transport.closed();
  // A session that could not run whole ends for good, with its reason.
  const std::string start_failure = host->session.start_failure;
  const bool reachable = device_reachable_via_signal(net_.host_request.active().has_value(),
                                                     net_.host_request.active().value_or(0), net_.signal.pool.get());
  const bool route_returns = !reachable && request_route_returns();
  const host_stage::Serving* serving = net_.host_request.at<host_stage::Serving>();
  // A resume needs a session that started whole, a request that has not used its resume, no end by
  // the viewer, an acceptance still in force, and a signal route that works or is coming back. So
  // a connection that drops while the node is reachable can resume, but once resume_used is set
  // the next drop is final.
  const bool resume = start_failure.empty() && serving && !serving->request.resume_used && !peer_ended &&
                      !serving->accepted.revoked && (reachable || route_returns);

  // Must run before the slot is emptied and the stage advances: it reads the proof from the
  // session and stores the key in the served request.
  if (resume) remember_session_proof();
  net_.facilities->capture_exclusion()->set_enabled(false);
  net_.facilities->file_transfer_hub().clear_link();
  close_host_terminal_and_forwards(host->session);
  net_.session = std::monostate{};
  status_.session_info.reset();
  status_.connect_stage = ConnectStage{};

  if (resume) {
    net_.host_request.advance(host_event::SessionEnded{net_.now_ms() + kHostResumeWindowMs, net_.now_ms()});
    if (route_returns) log_line(kHostResumeAwaitsNodeLog);
    return;
  }
  clear_dial_state(net_);
  reset_connect_attempt();
  if (!start_failure.empty()) {
    log_line_timestamped(format_text(kSessionCouldNotRunText, {start_failure}));
    toast(format_text(kSessionCouldNotRunText, {start_failure}));
    return;
  }
  toast(host_session_end_text(peer_ended, connection_closed));
}

void ConnectionManager::expire_resume_window() {
  // The viewer's window (viewer_resume.cpp) closes at the same step.
  if (net_.attempt.resume_deadline_ms && net_.now_ms() >= *net_.attempt.resume_deadline_ms) {
    reset_connect_attempt();
    if (status_.connect_stage.active()) fail_connect_attempt(kResumeWindowClosed);
  }
  const host_stage::ResumeWindow* window = net_.host_request.at<host_stage::ResumeWindow>();
  if (!window) return;
  // A revoked acceptance closes the window at once, without waiting for the deadline.
  if (net_.now_ms() < window->deadline_ms && !window->accepted.revoked) return;
  clear_dial_state(net_);
  reset_connect_attempt();
  if (status_.connect_stage.active()) fail_connect_attempt(kHostResumeWindowClosed);
}

}  // namespace jx
