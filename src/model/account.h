#pragma once
// The account as the program shows it: the requests the account worker runs, the records it
// reports, and what the pages read of the account between frames. Plain values; the intake runs
// on the UI thread under the application lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"

namespace jx {

inline constexpr std::string_view kAccountWorkerLost = "账号请求意外结束，请重试";

// One account action; the worker runs exactly one.
enum class AccountRequest : uint8_t {
  kCheckSession = 0,
  kLogin = 1,
  kRefreshDevices = 2,
  kLogout = 3,
  kLoadTailscaleDevices = 4,
};

struct AccountDevice {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  uint64_t last_seen = 0;  // carried as the gateway reports it, not interpreted
  bool operator==(const AccountDevice&) const = default;
};

struct DeviceList {
  std::string account;  // the account's display name
  std::vector<AccountDevice> devices;
  bool operator==(const DeviceList&) const = default;
};

struct TailscaleDevice {
  std::string id;
  std::string name;
  std::vector<std::string> addresses;
  std::string os;
  bool operator==(const TailscaleDevice&) const = default;
};

struct TailscaleList {
  bool configured = false;  // the administrator configured the read-only tailnet source
  std::vector<TailscaleDevice> devices;
  bool operator==(const TailscaleList&) const = default;
};

struct LoginPrompt {
  std::string user_code;
  std::string verification_uri;
  bool operator==(const LoginPrompt&) const = default;
};

namespace account_event {
struct LoggedIn {
  bool stored = false;
  bool operator==(const LoggedIn&) const = default;
};
struct Finished {
  std::optional<std::string> error;  // none: the request succeeded
  bool operator==(const Finished&) const = default;
};
}  // namespace account_event

// Worker to panel; a request ends with exactly one `Finished`.
using AccountEvent = std::variant<LoginPrompt, account_event::LoggedIn, DeviceList, TailscaleList,
                                  account_event::Finished>;

// What the account pages show: the last lists and prompt, the error text of the last finished
// request, whether the stored token was accepted, and whether a request runs.
struct AccountView {
  std::string status;
  std::optional<DeviceList> devices;
  std::optional<TailscaleList> tailnet;
  std::optional<LoginPrompt> prompt;
  bool logged_in = false;
  bool running = false;
  bool operator==(const AccountView&) const = default;
};

// Takes the worker's events into `view` without waiting, until the channel is empty, `Finished`
// arrives or the worker is gone (kAccountWorkerLost). True when the request ended; the prompt
// goes with it and `running` is cleared.
bool take_account_events(AccountView& view, Receiver<AccountEvent>& events);

}  // namespace jx
