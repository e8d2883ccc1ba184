#pragma once
// The stages of the viewer's connect attempt and the transitions between them. Each stage holds
// only what it needs; `advance_attempt` takes the current stage and an event and returns the next
// stage, or the current one unchanged when the event does not belong to it (a late answer, a
// grant or reply for another attempt, a reply after the race started). What the whole attempt
// shares (target, password, request id, relays) stays in `ViewerAttempt` (net_task.h).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/job.h"
#include "base/result.h"
#include "net/transport.h"
#include "proto/messages.h"

namespace jx {

// What a viewer dial thread reports.
struct DialSuccess {
  Transport transport;
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  uint8_t codec = kCodecH264;
  RouteTag route = RouteTag::kLocal;
};
using DialResult = Result<DialSuccess>;

// The direct race that waits for the host's data-port reply or its deadline.
struct PendingDirectRace {
  int64_t deadline_ms = 0;  // answer time + 400 ms
  uint64_t request_id = 0;
  std::vector<AnswerCandidate> candidates;  // as the answer brought them, uncut
};

namespace attempt_stage {

// Nothing is awaited: no attempt, or the flow is between two steps (a session may run).
struct Idle {};
// The connect request went out through a node; the host's answer is awaited.
struct AwaitingAnswer {};
// A relay was requested; its grant is awaited.
struct AwaitingRelay {};
// The host accepted: the race waits for the data-port reply (or its deadline) before it dials.
struct Racing {
  PendingDirectRace race;
  std::optional<std::string> data_port_reply;
};
// A dial thread runs; `direct` tells a direct or address dial from a relay dial.
struct Dialling {
  Job<DialResult> job;
  bool direct = false;
};

}  // namespace attempt_stage

using AttemptStage = std::variant<attempt_stage::Idle, attempt_stage::AwaitingAnswer, attempt_stage::AwaitingRelay,
                                  attempt_stage::Racing, attempt_stage::Dialling>;

namespace attempt_event {

// The connect request went out through a node, or a saved answer is replayed: an answer is awaited.
struct AnswerAwaited {};
// The host's answer to request `session_id` arrived.
struct Answered {
  uint64_t session_id = 0;
};
// A relay (any, pinned or for a resume) was requested for the attempt.
struct RelayRequested {};
// The node's relay grant for request `session_id` arrived.
struct RelayGranted {
  uint64_t session_id = 0;
};
// The host's answer opened a direct race.
struct RaceOpened {
  PendingDirectRace race;
};
// The host's data-port reply arrived.
struct DataPortReplied {
  std::string candidates;
};
// A dial thread started.
struct DialStarted {
  Job<DialResult> job;
  bool direct = false;
};
// The dial's result was taken, or the dial was given up.
struct DialEnded {};
// The attempt forgets what it awaited (a reset, a stale race).
struct Dropped {};

}  // namespace attempt_event

using AttemptEvent =
    std::variant<attempt_event::AnswerAwaited, attempt_event::Answered, attempt_event::RelayRequested,
                 attempt_event::RelayGranted, attempt_event::RaceOpened, attempt_event::DataPortReplied,
                 attempt_event::DialStarted, attempt_event::DialEnded, attempt_event::Dropped>;

// The next stage and whether the event was taken.
struct AttemptStep {
  AttemptStage next;
  bool taken = false;
};

// The transition for `event` in `current` of the attempt with the id `request_id`:
// - an awaited answer, a relay requested, a race opened or a dial started move on from any stage
//   (the flow starts them itself; the stage left behind, with its job, is dropped);
// - an answer is taken only while it is awaited and names this attempt, a relay grant likewise;
//   both lead to Idle, from where the flow picks the next step;
// - a data-port reply is taken only while racing (the latest one counts);
// - a dial's end is taken only while dialling and leads to Idle;
// - a drop leads to Idle from any stage.
// An event that is not taken returns `current` unchanged.
AttemptStep advance_attempt(AttemptStage current, uint64_t request_id, AttemptEvent event);

// Whether a race may dial now: the reply arrived or its deadline passed.
bool race_due(const attempt_stage::Racing& racing, int64_t now_ms);

}  // namespace jx
