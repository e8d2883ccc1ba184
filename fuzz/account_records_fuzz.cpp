// Fuzzes the readers of the account gateway's records and the origin rules. The first byte
// picks the reader; the rest is the input. Readers must never crash; an accepted origin must be
// a fixed point of the rules.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/account/origin.h"
#include "services/account/records.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: (void)jx::read_login_start(text); break;
    case 1: {
      if (auto grant = jx::read_login_grant(text); grant.ok() && jx::is_acceptable_token(grant->access_token)) {
        check(!grant->access_token.empty() && grant->access_token.size() <= jx::kMaxTokenBytes);
      }
      break;
    }
    case 2: (void)jx::read_device_list(text); break;
    case 3: (void)jx::read_tailscale_list(text); break;
    case 4: {
      if (auto origin = jx::normalize_gateway_origin(text); origin.ok()) {
        auto again = jx::normalize_gateway_origin(origin->origin);
        check(again.ok() && again->origin == origin->origin);
      }
      break;
    }
    default: (void)jx::url_origin(text); break;
  }
  return 0;
}
