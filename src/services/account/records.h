#pragma once
// The account gateway's JSON records and what the account worker reports to the panel.
// Plain values; the readers are pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace jx {

inline constexpr std::string_view kGatewayDataInvalid = "网关返回的数据格式无效";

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

// The answer to the start of a device-code login.
struct LoginStart {
  std::string user_code;
  std::string device_code;
  std::string verification_uri;
  uint64_t interval = 0;    // seconds between polls; 0 counts as 1
  uint64_t expires_in = 0;  // seconds until the codes expire
};

// The answer that ends a successful login.
struct LoginGrant {
  std::string access_token;
  std::string token_type;
  std::string scope;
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

// Record readers. Every listed key is required; a missing key, a key given twice or a value of
// another type refuses the whole text (kGatewayDataInvalid); unknown keys are ignored; a record
// may also be written as an array of exactly its values in table order.
Result<LoginStart> read_login_start(std::string_view text);
Result<LoginGrant> read_login_grant(std::string_view text);
Result<DeviceList> read_device_list(std::string_view text);
Result<TailscaleList> read_tailscale_list(std::string_view text);

// The token rule: 1 to 2560 bytes, each in 33..126.
bool is_acceptable_token(std::string_view token);
inline constexpr size_t kMaxTokenBytes = 2560;

}  // namespace jx
