// The Tailscale client's "status --json" output, as the program reads it to list the tailnet.
// Never a crash or hang; what it hands on keeps its promises: a login address only with the
// login site's prefix, addresses and peers only while "Running", every address in the overlay
// ranges, peers sorted by name.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/tailscale.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto status = jx::parse_tailscale_status(json);
  if (!status.ok()) return 0;
  if (status->auth_url) check(status->auth_url->starts_with(jx::kTailscaleLoginPrefix));
  if (status->backend_state != "Running") check(status->addresses.empty() && status->peers.empty());
  for (const jx::IpAddress& address : status->addresses) check(jx::classify_ip_scope(address) == jx::IpScope::kOverlay);
  for (const jx::TailscalePeer& peer : status->peers) {
    check(!peer.name.empty());
    check(jx::classify_ip_scope(peer.address) == jx::IpScope::kOverlay);
  }
  check(std::is_sorted(status->peers.begin(), status->peers.end(),
                       [](const jx::TailscalePeer& a, const jx::TailscalePeer& b) { return a.name < b.name; }));
  return 0;
}
