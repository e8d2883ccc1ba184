/*
 * Moves one incoming request between its stages and reads the parts of the current one.
 * advance_host_request consumes the old state and an event and returns the next state, handing the
 * ServedRequest on so that its jobs and used-window mark survive the change. The accessors go
 * through part_of, which gives null where a stage lacks the part, so callers test a pointer
 * instead of the stage. Those pointers lead into the stored state and must be fetched again after
 * an advance.
 */
#include "connect/host_request.h"

#include <type_traits>

#include "connect/host_start.h"
#include "connect/shell_actions.h"

namespace jx {
namespace {

// The part `pick` finds in the current stage, or null in a stage without it.
template <typename Part, typename State, typename Pick>
Part* part_of(State& state, Pick pick) {
  return std::visit(
      [&](auto& stage) -> Part* {
        if constexpr (std::is_invocable_v<Pick, decltype(stage)>) {
          return pick(stage);
        } else {
          return nullptr;
        }
      },
      state);
}

// The trailing return types make a pick non-invocable for a stage without the member, which
// part_of turns into null. With a deduced type the missing member would stop the build instead.
constexpr auto kRequest = [](auto& stage) -> decltype(&stage.request) { return &stage.request; };
constexpr auto kAcceptance = [](auto& stage) -> decltype(&stage.accepted) { return &stage.accepted; };
constexpr auto kWait = [](auto& stage) -> decltype(&*stage.wait) { return stage.wait ? &*stage.wait : nullptr; };
constexpr auto kStop = [](auto& stage) -> decltype(&stage.stop) { return &stage.stop; };

}  // namespace

// Branches that ignore an event return std::move(current): the lambda holds it by reference, so a
// plain return would copy.
HostRequestState advance_host_request(HostRequestState current, HostRequestEvent event) {
  using namespace host_event;
  return std::visit(
      [&](auto& happened) -> HostRequestState {
        using E = std::decay_t<decltype(happened)>;
        // No stage is checked here; whatever `current` still holds is destroyed with it.
        if constexpr (std::is_same_v<E, SignalRequest>) {
          host_stage::Shown shown;
          shown.request.session_id = happened.session_id;
          shown.request.requester_id = std::move(happened.requester_id);
          shown.request.requester_name = std::move(happened.requester_name);
          shown.request.password_hint = std::move(happened.password_hint);
          shown.request.via_signal = true;
          shown.request.bound_key = happened.bound_key;
          shown.pending = std::move(happened.shown);
          return shown;
        } else if constexpr (std::is_same_v<E, LanRequest>) {
          // When a request is already served, `happened.held` is destroyed with the event, so a
          // caller that needs the connection must check the stage first.
          if (!std::holds_alternative<host_stage::Idle>(current)) return std::move(current);
          host_stage::Shown shown;
          shown.request.session_id = happened.session_id;
          shown.request.requester_id = std::move(happened.requester_id);
          shown.request.requester_name = std::move(happened.requester_name);
          shown.pending = std::move(happened.shown);
          shown.held_connection = std::move(happened.held);
          return shown;
        } else if constexpr (std::is_same_v<E, Accepted>) {
          host_stage::Shown* shown = std::get_if<host_stage::Shown>(&current);
          // The id check stops a late answer from accepting another request: with session 8 shown,
          // Accepted for 7 changes nothing. An empty requester_id is refused because it would
          // become the accepted device_id.
          if (!shown || shown->request.session_id != happened.session_id || shown->request.requester_id.empty()) {
            return std::move(current);
          }
          // Starting has no place for `held_connection`: it goes with the old state unless the
          // caller moved it out before this event.
          host_stage::Starting starting;
          starting.accepted.device_id = shown->request.requester_id;
          starting.accepted.accepted_at_ms = happened.now_ms;
          starting.accepted.session_id = happened.session_id;
          starting.accepted.permissions = happened.permissions;
          starting.accepted.trust = happened.trust;
          starting.wait = HostWait{HostWait::Kind::kDirect, shown->pending.device_id, shown->pending.device_name,
                                   std::string(kHostWaitDirect), std::nullopt, happened.now_ms};
          starting.stop = make_stop_flag();
          starting.request = std::move(shown->request);
          return starting;
        } else if constexpr (std::is_same_v<E, SessionStarted>) {
          if (host_stage::Starting* starting = std::get_if<host_stage::Starting>(&current)) {
            return host_stage::Serving{std::move(starting->request), std::move(starting->accepted),
                                       std::move(starting->stop)};
          }
          if (host_stage::ResumeWindow* window = std::get_if<host_stage::ResumeWindow>(&current)) {
            // The ended session set the old flag.
            return host_stage::Serving{std::move(window->request), std::move(window->accepted), make_stop_flag()};
          }
          return std::move(current);
        } else if constexpr (std::is_same_v<E, SessionEnded>) {
          host_stage::Serving* serving = std::get_if<host_stage::Serving>(&current);
          // An end outside Serving also gives Idle, not an unchanged stage. A session's first end
          // with a deadline opens the window; after a resume, the next end finds resume_used set
          // and gives Idle despite a deadline.
          if (!serving || !happened.resume_deadline_ms || serving->request.resume_used) return host_stage::Idle{};
          host_stage::ResumeWindow window;
          // Built before the request is moved out below, since it reads the id and name from it.
          window.wait = HostWait{HostWait::Kind::kResume, serving->request.requester_id,
                                 serving->request.requester_id.empty() ? std::string() : serving->request.requester_name,
                                 std::string(kHostWaitResume), std::nullopt, happened.now_ms};
          window.deadline_ms = *happened.resume_deadline_ms;
          window.request = std::move(serving->request);
          window.request.resume_used = true;
          window.accepted = std::move(serving->accepted);
          window.stop = std::move(serving->stop);
          return window;
        } else if constexpr (std::is_same_v<E, ResumeUnproven>) {
          host_stage::ResumeWindow* window = std::get_if<host_stage::ResumeWindow>(&current);
          if (!window) return std::move(current);
          host_stage::Shown shown;
          // The old acceptance is not carried over, so accepted() is null until a new Accepted
          // event.
          shown.request = std::move(window->request);
          // Must come before `happened.shown` is moved. A request left without an id could not be
          // accepted.
          shown.request.requester_id = happened.shown.device_id;
          shown.request.bound_key.reset();  // only the dialog's answer admits this connection
          shown.pending = std::move(happened.shown);
          shown.held_connection = std::move(happened.held);
          return shown;
        } else {
          // A new event type without its own branch fails to compile here instead of clearing the
          // request.
          static_assert(std::is_same_v<E, Cleared>);
          return host_stage::Idle{};
        }
      },
      event);
}

// Null only in Idle, so a request that is merely shown or waiting is returned too.
ServedRequest* HostRequest::serving() { return part_of<ServedRequest>(state, kRequest); }
const ServedRequest* HostRequest::serving() const { return part_of<const ServedRequest>(state, kRequest); }

const PendingRequest* HostRequest::pending() const {
  const host_stage::Shown* shown = at<host_stage::Shown>();
  return shown ? &shown->pending : nullptr;
}
PendingRequest* HostRequest::pending() {
  host_stage::Shown* shown = at<host_stage::Shown>();
  return shown ? &shown->pending : nullptr;
}
const AcceptedRequest* HostRequest::accepted() const { return part_of<const AcceptedRequest>(state, kAcceptance); }
AcceptedRequest* HostRequest::accepted() { return part_of<AcceptedRequest>(state, kAcceptance); }
const HostWait* HostRequest::wait() const { return part_of<const HostWait>(state, kWait); }
HostWait* HostRequest::wait() { return part_of<HostWait>(state, kWait); }

// The stage and acceptance stay, so accepted() and resume_deadline() still answer while wait() is
// null.
void HostRequest::drop_wait() {
  if (host_stage::Starting* starting = at<host_stage::Starting>()) starting->wait.reset();
  if (host_stage::ResumeWindow* window = at<host_stage::ResumeWindow>()) window->wait.reset();
}

const StopFlag* HostRequest::stop() const { return part_of<const StopFlag>(state, kStop); }

std::optional<int64_t> HostRequest::resume_deadline() const {
  if (const host_stage::ResumeWindow* window = at<host_stage::ResumeWindow>()) return window->deadline_ms;
  return std::nullopt;
}

}  // namespace jx
