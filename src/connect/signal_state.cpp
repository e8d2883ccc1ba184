#include "connect/signal_state.h"

#include <utility>
#include <variant>

#include "base/log.h"
#include "connect/viewer_flow.h"

namespace jx {

void start_signal_registration(NetTask& net, UiState& ui, std::optional<uint64_t> pending) {
  if (!net.signal.connector || !net.signal.profile) return;
  Result<Job<RegistrationOutcome>> job =
      net.signal.connector->start_registration(*net.signal.profile, ui.own_id, ui.own_name);
  if (!job.ok()) {
    apply_signal_connect_result(net, ui, Error(job.error().text));
    return;
  }
  net.signal.registration = RegistrationJob{pending.has_value(), pending.value_or(0), std::move(job).value()};
}

void apply_signal_connect_result(NetTask& net, UiState& ui, RegistrationOutcome result) {
  if (result.ok()) {
    net.signal.pool = std::move(result).value();
    net.signal.registration_failures = 0;
  } else {
    ui.status_text = result.error().text;
  }
}

void take_registration_result(NetTask& net, UiState& ui) {
  if (!net.signal.registration) return;
  RegistrationJob& job = *net.signal.registration;
  if (!job.job.finished()) return;
  std::optional<RegistrationOutcome> taken = job.job.take();
  const bool connect_pending = job.connect_pending;
  const uint64_t request_id = job.request_id;
  net.signal.registration.reset();
  RegistrationOutcome result = taken ? std::move(*taken) : RegistrationOutcome(Error(kRegistrationThreadLost));

  if (connect_pending && request_id == net.attempt.request_id && !ui.connect_stage.none()) {
    const bool was_active = ui.connect_stage.active();
    apply_signal_connect_result(net, ui, std::move(result));
    if (!was_active) return;
    if (!net.signal.pool) {
      fail_connect_attempt(net, ui, std::string(ui.status_text));
    } else {
      request_connect_by_id(net, ui);
    }
    return;
  }
  apply_signal_connect_result(net, ui, std::move(result));
}

void request_connect_by_id(NetTask& net, UiState&) {
  // The node-side connect request belongs to the signal pool; without one nothing is sent and
  // the stage time-out ends the attempt.
  if (!net.signal.pool) return;
}

void reload_signal_pool_if_changed(NetTask&, UiState&) {
  // Reconnecting the nodes is the signal pool's work; without a connector there is nothing to
  // reload.
}

void take_signal_events(NetTask& net, UiState& ui) {
  if (!net.signal.pool) return;
  for (SignalEvent& event : net.signal.pool->take_events(kSignalEventsPerPass)) {
    handle_signal_event(net, ui, std::move(event));
  }
}

void handle_signal_event(NetTask& net, UiState& ui, SignalEvent event) {
  if (AnswerBack* answer = std::get_if<AnswerBack>(&event)) {
    handle_connect_answer(net, ui, std::move(*answer));
  } else if (DataPortAck* ack = std::get_if<DataPortAck>(&event)) {
    if (net.attempt.pending_race) net.attempt.data_port_reply = ack->candidates;
  }
  // Requests for this host and relay grants are served by the signal and relay steps that
  // handle them; until those exist they are dropped here.
}

}  // namespace jx
