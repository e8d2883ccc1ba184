#pragma once
// The relay usage controller: at most one query a minute while the signal link is registered,
// each a job of its own on the controller's workers (queries may overlap when one is slow), and
// at most one report taken in per frame, replacing the last one whole. UI thread, under the
// application lock.

#include <cstddef>
#include <memory>

#include "app/app_workers.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "model/connection_status.h"
#include "model/ui_state.h"
#include "services/relay_usage.h"

namespace jx {

inline constexpr int64_t kRelayUsageSpacingMs = 60'000;

class RelayUsageController : public FeatureController {
 public:
  RelayUsageController() : FeatureController("relay-usage") {}

  // Starts a query when one is due and the link `signal` is online, then takes at most one report
  // into `ui.relay_usage`. `clock` must outlive the controller's workers (the runtime's).
  void run_steps(UiState& ui, const SignalChip& signal, Clock& clock, const std::shared_ptr<RepaintHandle>& repaint,
                 const RelayUsageLimits& limits = {});
  // Queries still running.
  size_t running() const { return workers()->running().size(); }

 private:
  Sender<RelayUsageReport> reports_tx_;
  Receiver<RelayUsageReport> reports_rx_ = make_reports();

  Receiver<RelayUsageReport> make_reports() {
    auto [tx, rx] = make_channel<RelayUsageReport>(0);
    reports_tx_ = std::move(tx);
    return std::move(rx);
  }
};

}  // namespace jx
