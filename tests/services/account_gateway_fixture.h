#pragma once
// The test account gateway (tools/test_account_gateway) as a child process, and the worker set-up
// the account tests share. Thread-safe.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "services/account/client.h"
#include "support/tool_process.h"

namespace jx::testing {

class AccountGateway : public ToolProcess {
 public:
  static Result<std::unique_ptr<AccountGateway>> start();

  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Writes one command line and waits for its "ok"; false on "error" or no answer.
  bool command(std::string_view line);
  // The "request ..." lines of every request answered so far whose text contains `part`.
  std::vector<std::string> requests(std::string_view part = "");
  size_t line_count() const { return event_count(); }
  // Waits until a request line at index `from` or later contains `part`.
  bool wait_request(std::string_view part, size_t from = 0);

 private:
  AccountGateway() = default;
  uint16_t port_ = 0;
};

// Every event of one request, run on the calling thread (Finished last).
std::vector<AccountEvent> run_request_events(const AccountWorkerEnv& env, std::string_view origin,
                                             AccountRequest request, StopFlag cancel = make_stop_flag());

// A short readable form of an event for comparisons: "prompt CODE", "in 1", "devices NAME N",
// "tailnet C N", "finished" or "finished: TEXT".
std::string describe(const AccountEvent& event);
std::vector<std::string> describe(const std::vector<AccountEvent>& events);

}  // namespace jx::testing
