// The account controller and the application object's set-up of it from the runtime.

#include "app/app_account.h"

#include <algorithm>

#include "app/app.h"
#include "base/files.h"
#include "base/text.h"

namespace jx {

void AccountController::take_events(AccountView& view, std::string_view origin_text,
                                    const std::shared_ptr<RepaintHandle>& repaint) {
  if (std::exchange(check_due_, false)) start(view, AccountRequest::kCheckSession, origin_text, repaint);
  if (events_ && take_account_events(view, *events_)) events_.reset();
}

void AccountController::start(AccountView& view, AccountRequest request, std::string_view origin_text,
                              const std::shared_ptr<RepaintHandle>& repaint) {
  if (events_) return;
  view.status.clear();
  auto [tx, rx] = make_channel<AccountEvent>(0);
  cancel_ = make_stop_flag();
  StopFlag stop = make_stop_flag();
  AccountWorkerEnv env = env_;
  env.repaint = repaint;
  env.stops.push_back(stop);
  Status started = workers()->start(
      "jx-account",
      [env = std::move(env), origin = std::string(trim_unicode(origin_text)), request, tx = std::move(tx),
       cancel = cancel_](const StopFlag&) mutable {
        account_request_thread(std::move(env), std::move(origin), request, std::move(tx), cancel);
      },
      stop);
  if (!started.ok()) {
    view.status = started.error().text;
    return;
  }
  events_ = std::move(rx);
  view.running = true;
}

void AccountController::cancel_login() const { cancel_->store(true); }

void init_account_panel(App& app) {
  app.views.account_origin = app.shell.account_origin;
  app.account.set_check_due(app.shell.has_account_origin);
  AccountWorkerEnv& env = app.account.env();
  env.store = make_keyring_credential_store();
  // The sign-in page opens through the runtime's opener, watched for a failing start.
  env.open_url = [opener = app.runtime.shell.opener](const std::string& url) -> Result<void> {
    if (!opener->open_watched(url, kBrowserWatchMs).ok()) return Error(kBrowserFailed);
    return Ok{};
  };
  env.data_dir = data_dir();
  env.ca_file = app.runtime.https.ca_file;
  // 12 s a call, unless the runtime's HTTPS settings were given a limit of their own (tests).
  env.time_limit_ms = app.runtime.https.time_limit_ms == HttpsSettings{}.time_limit_ms ? kGatewayCallLimitMs
                                                                                       : app.runtime.https.time_limit_ms;
  env.stops = {app.runtime.stop};
  env.clock = app.runtime.clock;
}

}  // namespace jx
