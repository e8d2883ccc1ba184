#pragma once
// The relay usage controller, an outside feature: at most one query a minute while the signal
// link is registered, each a job of its own on the controller's workers (queries may overlap when
// one is slow), and at most one report taken in per frame, replacing the last one whole, which it
// publishes for the usage page. It has no actions. UI thread, under the application lock.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_workers.h"
#include "app/outside_feature.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "model/connection_status.h"
#include "model/outside_services.h"
#include "services/relay_usage.h"

namespace jx {

inline constexpr int64_t kRelayUsageSpacingMs = 60'000;

class RelayUsageController final : public OutsideFeature {
 public:
  RelayUsageController() : OutsideFeature("relay-usage") {}

  // Queries run on the runtime's clock.
  void attach(Runtime& runtime) override;
  // The steps below for this device and the frame's signal chip.
  OutsideEffects poll(const OutsideFrame& frame) override;
  void publish(ServiceRows& rows) const override { rows.relay_usage = report_; }
  std::optional<OutsideEffects> run(const UiAction&, const OutsideFrame&) override { return std::nullopt; }

  // Starts a query for this device (`device_id`) when one is due and the link `signal` is online,
  // then takes at most one report into `report()`. `clock` must outlive the controller's workers
  // (the runtime's).
  void run_steps(std::string_view device_id, const SignalChip& signal, Clock& clock,
                 const std::shared_ptr<RepaintHandle>& repaint, const RelayUsageLimits& limits = {});
  // The last report taken in, as the usage page shows it; only this controller writes it.
  const RelayUsageReport& report() const { return report_; }
  // When the last query started (monotonic milliseconds of the steps' clock); none yet: empty.
  std::optional<int64_t> last_query_ms() const { return queried_at_ms_; }
  // Queries still running.
  size_t running() const { return workers()->running().size(); }
  // The bounds and port of the queries `poll` starts (tests point them at a server of their own).
  RelayUsageLimits& limits() { return limits_; }
  // For a test: forgets the last report, so that the next one shows as received.
  void forget_report_for_testing() { report_ = RelayUsageReport{}; }

 private:
  Clock* clock_ = nullptr;  // the runtime's
  RelayUsageLimits limits_;
  RelayUsageReport report_;
  std::optional<int64_t> queried_at_ms_;
  Sender<RelayUsageReport> reports_tx_;
  Receiver<RelayUsageReport> reports_rx_ = make_reports();

  Receiver<RelayUsageReport> make_reports() {
    auto [tx, rx] = make_channel<RelayUsageReport>(0);
    reports_tx_ = std::move(tx);
    return std::move(rx);
  }
};

}  // namespace jx
