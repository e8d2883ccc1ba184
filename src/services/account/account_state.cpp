/*
 * Starts the panel's single background request and waits for it at exit. The worker gets its own
 * copies of the environment and origin, and reports back through the channel.
 */
#include "services/account/account_state.h"

#include "base/text.h"

namespace jx {

void start_account_request(AccountState& state, AccountRequest request) {
  if (state.account_worker) return;
  state.account_status.clear();
  auto [tx, rx] = make_channel<AccountEvent>(0);
  state.account_cancel = make_stop_flag();
  StopFlag stop = make_stop_flag();
  AccountWorkerEnv env = state.env;
  // The job body ignores its StopFlag argument; the request code sees this flag through env.stops
  // instead.
  env.stops.push_back(stop);
  std::string origin(trim_unicode(state.account_origin));
  StopFlag cancel = state.account_cancel;
  Result<Job<bool>> job = Job<bool>::start(
      "jx-account",
      [env = std::move(env), origin = std::move(origin), request, tx = std::move(tx), cancel](const StopFlag&) mutable {
        account_request_thread(std::move(env), std::move(origin), request, std::move(tx), cancel);
        return true;
      },
      stop);
  state.account_worker = std::move(rx);
  if (!job.ok()) {
    // Dropping the receiver lets another request start.
    state.account_worker.reset();
    state.account_status = job.error().text;
    return;
  }
  state.account_job = std::move(job).value();
}

void join_account_worker(AccountState& state) {
  if (state.account_job.active()) state.account_job.join();
}

}  // namespace jx
