// The relay usage query inside the frame update. UI thread, under the application lock; the
// query itself runs as a job of the runtime and never blocks the frame.

#include "app/app.h"

namespace jx {

namespace {
constexpr int64_t kRelayUsageSpacingMs = 60'000;
}  // namespace

void App::run_relay_usage_steps() {
  // 22. Start a query at most once a minute, only while a signal link is registered.
  const int64_t now = runtime.clock->monotonic_ms();
  const bool due = !ui.relay_usage_queried_at_ms || now - *ui.relay_usage_queried_at_ms >= kRelayUsageSpacingMs;
  const SignalChip& signal = connection.status().signal;
  if (signal.online && !signal.address.empty() && due) {
    ui.relay_usage_queried_at_ms = now;
    runtime.relay_usage.start(signal.address, ui.own_id, *runtime.clock, {}, repaint_handle);
  }
  // 23. At most one report per frame, replacing the last one whole.
  if (std::optional<RelayUsageReport> report = runtime.relay_usage.take()) ui.relay_usage = *report;
}

}  // namespace jx
