// parse_endpoint on arbitrary text: a result has a port from 1 to 65535 and its own "host:port"
// text parses back to the same endpoint; IP literals classify without fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/endpoint.h"

namespace {

void check(const std::optional<jx::Endpoint>& endpoint) {
  if (!endpoint) return;
  if (endpoint->port == 0 || endpoint->host.empty()) std::abort();
  std::string text = endpoint->host + ":" + std::to_string(endpoint->port);
  auto again = jx::parse_endpoint(text, std::nullopt);
  if (!again || !(*again == *endpoint)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(jx::parse_endpoint(text, std::nullopt));
  check(jx::parse_endpoint(text, uint16_t{21118}));
  if (auto address = jx::parse_ip_address(text)) {
    auto scope = jx::classify_ip_scope(*address);
    if (static_cast<uint8_t>(scope) > 2) std::abort();
    auto again = jx::parse_ip_address(jx::format_ip_address(*address));
    if (!again || !(*again == *address)) std::abort();
  }
  return 0;
}
