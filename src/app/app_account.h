#pragma once
// The account controller: the one account request that may run, its events taken into the
// pages' `AccountView`, the cancel of a waiting sign-in, and the worker's place in the ordered
// exit. UI thread, under the application lock (its `Workers` are shared with the exit).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_workers.h"
#include "base/channel.h"
#include "base/repaint.h"
#include "model/account.h"
#include "services/account/client.h"

namespace jx {

class AccountController : public FeatureController {
 public:
  AccountController() : FeatureController("account") {}
  // What every request runs with; set once at the application's creation (tests replace the
  // credential store here).
  AccountWorkerEnv& env() { return env_; }
  // A stored origin was read at start: the first page with account content checks the session.
  void set_check_due(bool due) { check_due_ = due; }

  // Before a page with account content is drawn: starts the due session check, then takes the
  // worker's events into `view` without waiting.
  void take_events(AccountView& view, std::string_view origin_text,
                   const std::shared_ptr<RepaintHandle>& repaint);
  // Starts `request` for the trimmed origin unless one runs. A thread that cannot start ends the
  // request at once with the system's text as its status.
  void start(AccountView& view, AccountRequest request, std::string_view origin_text,
             const std::shared_ptr<RepaintHandle>& repaint);
  // Ends a waiting sign-in like its "取消登录".
  void cancel_login() const;

 private:
  AccountWorkerEnv env_;
  std::optional<Receiver<AccountEvent>> events_;  // present exactly while a request runs
  StopFlag cancel_ = make_stop_flag();
  bool check_due_ = false;
};

}  // namespace jx
