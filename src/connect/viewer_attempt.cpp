/*
 * Carries a connect attempt from stage to stage. A free function takes stage and event by value
 * and visits the event to pick the successor; a thin member feeds it the attempt's own stage and
 * stores what comes back. A pointer taken into the stage must not be used after an event.
 */
#include "connect/viewer_attempt.h"

#include <type_traits>
#include <utility>

#include "connect/net_task.h"

namespace jx {

AttemptStep advance_attempt(AttemptStage current, uint64_t request_id, AttemptEvent event) {
  using namespace attempt_stage;
  using namespace attempt_event;
  return std::visit(
      [&](auto& happened) -> AttemptStep {
        using E = std::decay_t<decltype(happened)>;
        if constexpr (std::is_same_v<E, AnswerAwaited>) {
          return {AwaitingAnswer{}, true};
        } else if constexpr (std::is_same_v<E, Answered>) {
          // A repeated answer is refused here, because the first one already left AwaitingAnswer
          // for Idle.
          if (!std::holds_alternative<AwaitingAnswer>(current) || happened.session_id != request_id) {
            return {std::move(current), false};
          }
          return {Idle{}, true};
        } else if constexpr (std::is_same_v<E, RelayRequested>) {
          return {AwaitingRelay{}, true};
        } else if constexpr (std::is_same_v<E, RelayGranted>) {
          if (!std::holds_alternative<AwaitingRelay>(current) || happened.session_id != request_id) {
            return {std::move(current), false};
          }
          return {Idle{}, true};
        } else if constexpr (std::is_same_v<E, RaceOpened>) {
          // The reply slot starts empty, so a reply to an earlier race cannot make this one due.
          return {Racing{std::move(happened.race), std::nullopt}, true};
        } else if constexpr (std::is_same_v<E, DataPortReplied>) {
          Racing* racing = std::get_if<Racing>(&current);
          if (racing == nullptr) return {std::move(current), false};
          racing->data_port_reply = std::move(happened.candidates);
          return {std::move(current), true};
        } else if constexpr (std::is_same_v<E, DialStarted>) {
          return {Dialling{std::move(happened.job), happened.direct}, true};
        } else if constexpr (std::is_same_v<E, DialEnded>) {
          if (!std::holds_alternative<Dialling>(current)) return {std::move(current), false};
          return {Idle{}, true};
        } else {
          static_assert(std::is_same_v<E, Dropped>);
          return {Idle{}, true};
        }
      },
      event);
}

bool race_due(const attempt_stage::Racing& racing, int64_t now_ms) {
  // Presence is what counts, so an empty reply also ends the wait. With a deadline of 10400, 10399
  // waits and 10400 is due.
  return racing.data_port_reply.has_value() || now_ms >= racing.race.deadline_ms;
}

bool ViewerAttempt::advance(AttemptEvent event) {
  // A refused event needs the write-back too, since stage was moved out for the call.
  AttemptStep step = advance_attempt(std::move(stage), request_id, std::move(event));
  stage = std::move(step.next);
  return step.taken;
}

}  // namespace jx
