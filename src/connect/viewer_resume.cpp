#include "connect/viewer_resume.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "connect/viewer_flow.h"

namespace jx {

bool ConnectionManager::node_link_expected() const {
  return net_.signal.pool || net_.signal.registration || status_.signal.retry_at_ms;
}

bool ConnectionManager::open_viewer_resume_window(const SessionEnd& end) {
  if (!end.resume_allowed || net_.attempt.dial_is_address || net_.attempt.resume_attempted) return false;
  // The request went through a node. Without a link to one now, a registration is under way or
  // due: the resume request waits for it within the window.
  if (!node_link_expected()) return false;
  const int64_t now = net_.now_ms();
  net_.attempt.resume_attempted = true;
  net_.attempt.resume_deadline_ms = now + kResumeWindowMs;
  net_.attempt.resume_asked_ms.reset();
  net_.attempt.resume_ask_due_ms = now;
  net_.route.stage = kRouteResume;
  status_.connect_stage = ConnectStage::make_active(net_.attempt.target_name, std::string(kStageResume), now);
  net_.attempt.advance(attempt_event::RelayRequested{});
  if (!net_.signal.pool) log_line(kResumeAwaitsNodeLog);
  ask_for_resume_if_due();
  return true;
}

void ConnectionManager::ask_for_resume_if_due() {
  ViewerAttempt& attempt = net_.attempt;
  if (!attempt.resume_ask_due_ms) return;
  // A window that closed, a session that came back or a relay dial under way needs no request.
  if (!attempt.resume_deadline_ms || net_.has_session() || !status_.connect_stage.active() || attempt.dialling()) {
    attempt.resume_ask_due_ms.reset();
    return;
  }
  const int64_t now = net_.now_ms();
  if (now < *attempt.resume_ask_due_ms || !net_.signal.pool) return;
  attempt.resume_ask_due_ms.reset();
  if (attempt.resume_asked_ms) log_line(format_text(kResumeAskedAgainLog, {std::to_string(attempt.request_id)}));
  attempt.resume_asked_ms = now;
  // A pool registered since the request went out knows no route for it: the first link carries
  // the resume request, and whichever node answers for the session carries it from then on.
  net_.signal.pool->carry_route(attempt.request_id);
  attempt.advance(attempt_event::RelayRequested{});
  const std::string relay = attempt.designated_relay.value_or(net_.route.relay);
  net_.signal.pool->submit(WireMessage::ResumeRelayRequest{PinnedRelayRequest{attempt.request_id, attempt.target_id, relay}});
}

bool ConnectionManager::ask_for_resume_again(std::string_view reason) {
  ViewerAttempt& attempt = net_.attempt;
  if (!attempt.resume_deadline_ms || net_.has_session() || !status_.connect_stage.active() || attempt.dial_is_address) {
    return false;
  }
  log_line(format_text(kResumeNotYetLog, {reason}));
  const int64_t now = net_.now_ms();
  attempt.resume_ask_due_ms = std::max(now, attempt.resume_asked_ms.value_or(now) + kResumeAskPauseMs);
  // A grant for an earlier request that still comes is taken meanwhile.
  attempt.advance(attempt_event::RelayRequested{});
  net_.route.stage = kRouteResume;
  status_.connect_stage.text = kStageResume;
  return true;
}

bool ConnectionManager::keep_resume_through_node_loss(std::string_view text) {
  if (!net_.attempt.resume_deadline_ms || net_.has_session()) return false;
  // A relay dial under way needs no node; its end decides.
  if (net_.attempt.dialling()) return true;
  ask_for_resume_again(text);
  if (!net_.signal.pool) log_line(kResumeAwaitsNodeLog);
  return true;
}

}  // namespace jx
