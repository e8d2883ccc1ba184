#pragma once
// The account controller, an outside feature: the one account request that may run, its events
// taken into its report (`AccountView`, which it publishes for the account pages) while a page
// with account content is drawn, the cancel of a waiting sign-in, and the worker's place in the
// ordered exit. UI thread, under the application lock (its `Workers` are shared with the exit).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_workers.h"
#include "app/outside_feature.h"
#include "base/channel.h"
#include "base/repaint.h"
#include "model/account.h"
#include "services/account/client.h"

namespace jx {

class AccountController final : public OutsideFeature {
 public:
  AccountController() : OutsideFeature("account") {}

  // What every request runs with, from the runtime: the keyring, the opener watched for a failing
  // start, the data folder, the HTTPS trust and limit, the stop flag and the clock. Reads the
  // origin stored by the last sign-in; when there is one, the session check is due.
  void attach(Runtime& runtime) override;
  // On a frame that draws a page with account content: the due session check, then the worker's
  // events.
  OutsideEffects poll(const OutsideFrame& frame) override;
  void publish(ServiceRows& rows) const override { rows.account = view_; }
  // An account request and "取消登录".
  std::optional<OutsideEffects> run(const UiAction& action, const OutsideFrame& frame) override;

  // What every request runs with (tests replace the credential store here).
  AccountWorkerEnv& env() { return env_; }
  // A stored origin was read at start: the first page with account content checks the session.
  void set_check_due(bool due) { check_due_ = due; }
  // The origin stored by the last sign-in, as read at `attach`; empty when none.
  const std::string& stored_origin() const { return stored_origin_; }
  // The report as the account pages show it; only this controller writes it.
  const AccountView& report() const { return view_; }

  // Starts the due session check, then takes the worker's events into the report without
  // waiting.
  void take_events(std::string_view origin_text, const std::shared_ptr<RepaintHandle>& repaint);
  // Starts `request` for the trimmed origin unless one runs. A thread that cannot start ends the
  // request at once with the system's text as its status.
  void start(AccountRequest request, std::string_view origin_text, const std::shared_ptr<RepaintHandle>& repaint);
  // Ends a waiting sign-in like its "取消登录".
  void cancel_login() const;

 private:
  AccountWorkerEnv env_;
  AccountView view_;
  std::string stored_origin_;
  std::optional<Receiver<AccountEvent>> events_;  // present exactly while a request runs
  StopFlag cancel_ = make_stop_flag();
  bool check_due_ = false;
};

}  // namespace jx
