#pragma once
// The account panel's state: what the GUI keeps of the account between frames and the one
// running request. GUI thread only, under the application lock; the worker shares only the
// channel (it sends) and the cancel flag (the GUI sets it).

#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/job.h"
#include "base/thread.h"
#include "services/account/client.h"
#include "services/account/records.h"

namespace jx {

inline constexpr std::string_view kAccountWorkerLost = "账号请求意外结束，请重试";

struct AccountState {
  // Present exactly while a request runs.
  std::optional<Receiver<AccountEvent>> account_worker;
  Job<bool> account_job;  // the running (or last) worker, "jx-account"
  std::string account_origin;  // as typed; bound to the origin field
  std::string account_status;  // error text of the last finished request
  std::optional<DeviceList> account_devices;
  std::optional<TailscaleList> account_tailnet;
  std::optional<LoginPrompt> account_prompt;
  StopFlag account_cancel = make_stop_flag();
  bool has_account_origin = false;  // a session check is due (cleared when it starts)
  bool account_logged_in = false;
  // A request a view asked for in this frame; the frame update starts it after the drawing.
  std::optional<AccountRequest> requested;
  // Addresses a view asked to open in the default browser in this frame.
  std::vector<std::string> open_requests;
  // What the requests run with (set once by the application object).
  AccountWorkerEnv env;
};

// Starts `request` unless one runs: clears the status, makes a new channel and cancel flag and
// starts "jx-account" with the trimmed origin. A thread that cannot start finishes the request
// at once with the system's text as its status.
void start_account_request(AccountState& state, AccountRequest request);

// Sets the stop flag of a running worker and waits for it (at exit).
void join_account_worker(AccountState& state);

}  // namespace jx
