#pragma once
// The account gateway's JSON records (the records the panel shows are in model/account.h).
// Plain values; the readers are pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "model/account.h"

namespace jx {

inline constexpr std::string_view kGatewayDataInvalid = "网关返回的数据格式无效";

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
