#include "app/app_relay_usage.h"

#include <optional>
#include <string>

#include "app/runtime.h"

namespace jx {

void RelayUsageController::run_steps(std::string_view device_id, const SignalChip& signal, Clock& clock,
                                     const std::shared_ptr<RepaintHandle>& repaint, const RelayUsageLimits& limits) {
  // 22. Start a query at most once a minute, only while a signal link is registered. A query
  // whose thread cannot start is dropped like a failed one.
  const int64_t now = clock.monotonic_ms();
  const bool due = !queried_at_ms_ || now - *queried_at_ms_ >= kRelayUsageSpacingMs;
  if (signal.online && !signal.address.empty() && due) {
    queried_at_ms_ = now;
    JobReports<RelayUsageReport> reports(reports_tx_, repaint);
    (void)workers()->start("jx-relay-usage", [reports, address = signal.address, id = std::string(device_id), clock = &clock,
                                              limits](const StopFlag& stop) mutable {
      if (std::optional<RelayUsageReport> report = query_relay_usage(address, id, stop, *clock, limits)) {
        reports.send(*report);
      }
    });
  }
  // 23. At most one report per frame, replacing the last one whole.
  Received<RelayUsageReport> got = reports_rx_.try_recv();
  if (got.ok()) report_ = std::move(*got.value);
}

void RelayUsageController::attach(Runtime& runtime) { clock_ = runtime.clock; }

OutsideEffects RelayUsageController::poll(const OutsideFrame& frame) {
  if (clock_) run_steps(frame.ui.own_id, frame.ui.connection.signal, *clock_, frame.repaint, limits_);
  return {};
}

}  // namespace jx
