#pragma once
// The controllers of the services list's outside programs: Tailscale (the login and refresh
// runs, and the refresh of this machine's tailnet addresses) and RustDesk (the client's start).
// Each is an `OutsideFeature`: it owns its jobs on its own workers, takes their reports in when
// the frame polls it, publishes its row and carries out its row's `action::Service` commands.
// UI thread, under the application lock.

#include <memory>
#include <optional>
#include <string>

#include "app/app_workers.h"
#include "app/outside_feature.h"
#include "base/channel.h"
#include "base/repaint.h"
#include "model/outside_services.h"
#include "services/outside_programs.h"
#include "services/tailscale.h"

namespace jx {

// What a Tailscale report asks of the window.
struct TailscaleUpdate {
  std::optional<std::string> open_url;  // the sign-in page to open in the browser
  bool show_window = false;             // a login ended with the client running
  bool repaint = false;                 // something shown changed
};

class TailscaleController final : public OutsideFeature {
 public:
  TailscaleController() : OutsideFeature("tailscale") {}

  // Runs on the runtime's clock and programs; this machine's tailnet addresses refresh on this
  // controller's workers and take the runs' reports.
  void attach(Runtime& runtime) override;
  // One report of the run per frame: the sign-in page to open, the window to show.
  OutsideEffects poll(const OutsideFrame& frame) override;
  void publish(ServiceRows& rows) const override { rows.tailscale = row_; }
  // "登录 Tailscale" and "刷新设备".
  std::optional<OutsideEffects> run(const UiAction& action, const OutsideFrame& frame) override;

  // The login run's pace (tests shorten it).
  TailscaleLoginTiming& timing() { return timing_; }
  // The row as the views show it; only this controller writes it.
  const TailscaleRow& row() const { return row_; }
  // Starts a login (`login`) or a plain refresh run unless one runs: the row shows the run's first
  // status line and its buttons stay grey until it ends. A thread that cannot start leaves the
  // system's text as the status.
  void start(bool login, const OutsidePrograms& programs, std::shared_ptr<RepaintHandle> repaint);
  // Takes at most one report of the run into the row (status, peers) and the address cache.
  TailscaleUpdate take_report(TailscaleAddressCache& addresses);
  // Lets `addresses` refresh on this controller's workers.
  void serve_address_refresh(TailscaleAddressCache& addresses) const;

 private:
  std::optional<Receiver<TailscaleLoginEvent>> run_;  // present exactly while a run goes on
  TailscaleLoginTiming timing_;
  TailscaleRow row_;
  const OutsidePrograms* programs_ = nullptr;  // the runtime's, read at each start
  std::shared_ptr<TailscaleAddressCache> addresses_;
};

class RustDeskController final : public OutsideFeature {
 public:
  RustDeskController() : OutsideFeature("rustdesk") {}

  void attach(Runtime& runtime) override;
  // The start's outcome, as a toast.
  OutsideEffects poll(const OutsideFrame& frame) override;
  void publish(ServiceRows& rows) const override { rows.rustdesk = row_; }
  // The row's start button.
  std::optional<OutsideEffects> run(const UiAction& action, const OutsideFrame& frame) override;

  // The row as the views show it; only this controller writes it.
  const RustDeskRow& row() const { return row_; }
  // Starts the client for `id` (empty: no peer) unless a start runs; the button stays grey until
  // the start reports. A thread that cannot start gives the toast "无法启动 RustDesk：{}", which
  // is returned for the caller to show.
  std::optional<std::string> start(std::string id, const OutsidePrograms& programs, std::shared_ptr<RepaintHandle> repaint);
  // Takes the start's outcome: a failure or a start that ended without one gives the returned
  // toast.
  std::optional<std::string> take_report();
  // For a test: the start's report channel as a stand-in start hands it over.
  void adopt_for_testing(Receiver<Status> receiver);

 private:
  std::optional<Receiver<Status>> start_;  // present exactly while a start runs
  RustDeskRow row_;
  const OutsidePrograms* programs_ = nullptr;  // the runtime's, read at each start
};

}  // namespace jx
