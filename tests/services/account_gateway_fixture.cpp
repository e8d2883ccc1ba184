/*
 * Runs the account gateway used by the tests as a child process and turns a worker's events into
 * short texts. A test sends the gateway command lines, each confirmed by "ok", runs a request
 * against its origin and then reads the printed request lines back. The worker's events travel
 * through a channel into a vector, and describe gives each a text that can be compared.
 */
#include "account_gateway_fixture.h"

#include <optional>

namespace jx::testing {

Result<std::unique_ptr<AccountGateway>> AccountGateway::start() {
  std::unique_ptr<AccountGateway> gateway(new AccountGateway());
  if (auto spawned = gateway->spawn({JX_TEST_ACCOUNT_GATEWAY_PATH}); !spawned.ok()) return spawned.error();
  std::optional<std::string> ready = gateway->wait_event(starts_with("ready "));
  if (!ready) return Error("the test gateway did not start");
  // The port follows the six characters of the prefix: from "ready 8123" the rest is 8123.
  gateway->port_ = static_cast<uint16_t>(std::stoi(ready->substr(6)));
  return gateway;
}

bool AccountGateway::command(std::string_view line) {
  std::optional<std::string> answer =
      command_and_wait(line, [](std::string_view l) { return l == "ok"; });
  return answer.has_value();
}

std::vector<std::string> AccountGateway::requests(std::string_view part) {
  // A request's line is printed before it is answered; the answer to "sync" comes after it.
  (void)command("sync");
  return events([&](std::string_view l) { return l.starts_with("request ") && l.find(part) != std::string_view::npos; });
}

bool AccountGateway::wait_request(std::string_view part, size_t from) {
  return wait_event([&](std::string_view l) { return l.starts_with("request ") && l.find(part) != std::string_view::npos; },
                    from)
      .has_value();
}

std::vector<AccountEvent> run_request_events(const AccountWorkerEnv& env, std::string_view origin,
                                             AccountRequest request, StopFlag cancel) {
  // The request runs to its end on this thread before the first receive, so the channel must take
  // all its events without making the sender wait. That is what the bound of 0 gives here.
  auto [tx, rx] = make_channel<AccountEvent>(0);
  account_request_thread(env, std::string(origin), request, std::move(tx), std::move(cancel));
  std::vector<AccountEvent> out;
  for (Received<AccountEvent> got = rx.try_recv(); got.ok(); got = rx.try_recv()) out.push_back(std::move(*got.value));
  return out;
}

std::string describe(const AccountEvent& event) {
  struct Visitor {
    std::string operator()(const LoginPrompt& p) const { return "prompt " + p.user_code; }
    // 1 means that a token is stored, 0 that none is.
    std::string operator()(const account_event::LoggedIn& l) const { return std::string("in ") + (l.stored ? "1" : "0"); }
    std::string operator()(const DeviceList& d) const { return "devices " + d.account + " " + std::to_string(d.devices.size()); }
    std::string operator()(const TailscaleList& t) const {
      return std::string("tailnet ") + (t.configured ? "1 " : "0 ") + std::to_string(t.devices.size());
    }
    std::string operator()(const account_event::Finished& f) const { return f.error ? "finished: " + *f.error : "finished"; }
  };
  return std::visit(Visitor{}, event);
}

std::vector<std::string> describe(const std::vector<AccountEvent>& events) {
  std::vector<std::string> out;
  for (const AccountEvent& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace jx::testing
