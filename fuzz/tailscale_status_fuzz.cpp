// The Tailscale client's "status --json" output is an outside program's bytes, and the peer
// names in it are chosen by whoever runs those devices. Any bytes end in a status within the
// reader's limits (escaped short names and state, a few addresses per device, a plain login
// address) or its one error text; what it hands on keeps its promises: a login address only with
// the login site's prefix, addresses and peers only while "Running", every address in the overlay
// ranges, peers sorted by name. The fuzzer's per-input time limit catches a reading that does not
// end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/peer_text.h"
#include "services/tailscale.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const jx::Result<jx::TailscaleStatus> status = jx::parse_tailscale_status(json);
  if (!status.ok()) {
    check(status.error().text == jx::kTailscaleStatusUnreadable);
    return 0;
  }
  auto escaped_and_short = [](const std::string& text) {
    return jx::escape_peer_text(text, jx::kTailscaleTextChars) == text;
  };
  check(escaped_and_short(status->backend_state));
  check(status->addresses.size() <= jx::kTailscaleAddressesPerDevice);
  if (status->backend_state != "Running") check(status->addresses.empty() && status->peers.empty());
  for (const jx::IpAddress& address : status->addresses) check(jx::classify_ip_scope(address) == jx::IpScope::kOverlay);
  for (const jx::TailscalePeer& peer : status->peers) {
    check(!peer.name.empty() && escaped_and_short(peer.name));
    check(jx::classify_ip_scope(peer.address) == jx::IpScope::kOverlay);
  }
  check(std::is_sorted(status->peers.begin(), status->peers.end(),
                       [](const jx::TailscalePeer& a, const jx::TailscalePeer& b) { return a.name < b.name; }));
  if (status->auth_url) {
    const std::string& url = *status->auth_url;
    check(url.starts_with(jx::kTailscaleLoginPrefix) && url.size() <= jx::kTailscaleLoginUrlMaxBytes);
    check(std::none_of(url.begin(), url.end(), [](char c) { return c <= 0x20 || c >= 0x7f; }));
  }
  return 0;
}
