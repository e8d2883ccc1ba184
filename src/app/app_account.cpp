// The application object's side of the account panel: the requests' set-up from the runtime,
// and the requests and browser opens the views asked for in a frame.

#include <algorithm>

#include "app/app.h"
#include "base/files.h"
#include "base/log.h"
#include "services/account/account_state.h"

namespace jx {

void init_account_panel(App& app) {
  AccountState& account = app.views.account;
  account.account_origin = app.shell.account_origin;
  account.has_account_origin = app.shell.has_account_origin;
  AccountWorkerEnv& env = account.env;
  env.store = make_keyring_credential_store();
  env.open_url = open_url_with_xdg_open;
  env.data_dir = data_dir();
  env.ca_file = app.runtime.https.ca_file;
  // 12 s a call, unless the runtime's HTTPS settings were given a limit of their own (tests).
  env.time_limit_ms = app.runtime.https.time_limit_ms == HttpsSettings{}.time_limit_ms ? kGatewayCallLimitMs
                                                                                       : app.runtime.https.time_limit_ms;
  env.stops = {app.runtime.stop};
}

void run_account_requests(App& app) {
  AccountState& account = app.views.account;
  account.env.repaint = app.repaint_handle;
  if (std::optional<AccountRequest> request = std::exchange(account.requested, std::nullopt)) {
    start_account_request(account, *request);
  }
  for (std::string& url : std::exchange(account.open_requests, {})) {
    // The opener may watch the browser start for a while: never on the UI thread.
    (void)spawn_background("jx-open-url", [opener = account.env.open_url, url = std::move(url)] {
      if (opener) (void)opener(url);
    });
  }
}

}  // namespace jx
