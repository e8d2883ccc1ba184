// The account controller: its requests on its workers, their events taken into its report.

#include "app/app_account.h"

#include <algorithm>

#include "app/opener.h"
#include "app/runtime.h"
#include "views/account_panel.h"
#include "base/files.h"
#include "base/text.h"

namespace jx {

// Starts the one check left by attach(), then drains the running request's events into view_.
// Dropping events_ once take_account_events returns true is what lets start() accept another
// request.
void AccountController::take_events(std::string_view origin_text, const std::shared_ptr<RepaintHandle>& repaint) {
  if (std::exchange(check_due_, false)) start(AccountRequest::kCheckSession, origin_text, repaint);
  if (events_ && take_account_events(view_, *events_)) events_.reset();
}

void AccountController::start(AccountRequest request, std::string_view origin_text,
                              const std::shared_ptr<RepaintHandle>& repaint) {
  // A held receiver marks a request in progress; a second one is dropped and the shown status
  // stays.
  if (events_) return;
  view_.status.clear();
  auto [tx, rx] = make_channel<AccountEvent>(0);
  // A new flag for each request, so cancelling an earlier login cannot stop this one.
  cancel_ = make_stop_flag();
  StopFlag stop = make_stop_flag();
  // Works on a copy, so the stop flag added below does not pile up in env_.stops.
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
  // On failure events_ stays empty, so the next request is not blocked.
  if (!started.ok()) {
    view_.status = started.error().text;
    return;
  }
  events_ = std::move(rx);
  view_.running = true;
}

// Only raises the flag; events_ stays held until take_events() sees the request's end.
void AccountController::cancel_login() const { cancel_->store(true); }

void AccountController::attach(Runtime& runtime) {
  Result<std::string> origin = read_file(data_dir() / kAccountOriginFile);
  stored_origin_ = origin.ok() ? origin.value() : std::string();
  // An unreadable or empty origin file means no session check; otherwise it waits for the first
  // take_events().
  check_due_ = !stored_origin_.empty();
  env_.store = make_keyring_credential_store();
  // The sign-in page opens through the runtime's opener, watched for a failing start.
  env_.open_url = [opener = runtime.shell.opener](const std::string& url) -> Result<void> {
    if (!opener->open_watched(url, kBrowserWatchMs).ok()) return Error(kBrowserFailed);
    return Ok{};
  };
  env_.data_dir = data_dir();
  env_.ca_file = runtime.https.ca_file;
  // 12 s a call, unless the runtime's HTTPS settings were given a limit of their own (tests).
  env_.time_limit_ms = runtime.https.time_limit_ms == HttpsSettings{}.time_limit_ms ? kGatewayCallLimitMs
                                                                                   : runtime.https.time_limit_ms;
  env_.stops = {runtime.stop};
  env_.clock = runtime.clock;
}

OutsideEffects AccountController::poll(const OutsideFrame& frame) {
  // The account's events reach the pages that show the account, before they draw.
  if (frame.views && frame.main_pages_drawn && page_shows_account(frame.ui, *frame.views)) {
    // While no page shows the account, events wait in the channel and a due check does not start.
    take_events(frame.views->account_origin, frame.repaint);
  }
  return {};
}

// Empty effects mean the action was handled here; nullopt means it is not an account action.
std::optional<OutsideEffects> AccountController::run(const UiAction& action, const OutsideFrame& frame) {
  if (const auto* request = std::get_if<action::Account>(&action)) {
    start(request->request, request->origin, frame.repaint);
    return OutsideEffects{};
  }
  if (std::holds_alternative<action::CancelAccountLogin>(action)) {
    cancel_login();
    return OutsideEffects{};
  }
  return std::nullopt;
}

}  // namespace jx
