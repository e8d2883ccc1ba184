// The Tailscale client's "status --json" output is an outside program's bytes, and the peer
// names in it are chosen by whoever runs those devices. Any bytes end in a status within the
// reader's limits (escaped short names and state, a few addresses per device, a plain login
// address) or its one error text; the fuzzer's per-input time limit catches a reading that does
// not end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/peer_text.h"
#include "services/tailscale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const jx::Result<jx::TailscaleStatus> status = jx::parse_tailscale_status(json);
  if (!status.ok()) {
    if (status.error().text != jx::kTailscaleStatusUnreadable) std::abort();
    return 0;
  }
  auto escaped_and_short = [](const std::string& text) {
    return jx::escape_peer_text(text, jx::kTailscaleTextChars) == text;
  };
  if (!escaped_and_short(status->backend_state)) std::abort();
  if (status->addresses.size() > jx::kTailscaleAddressesPerDevice) std::abort();
  for (const jx::TailscalePeer& peer : status->peers) {
    if (peer.name.empty() || !escaped_and_short(peer.name)) std::abort();
  }
  if (status->auth_url) {
    const std::string& url = *status->auth_url;
    if (!url.starts_with(jx::kTailscaleLoginPrefix) || url.size() > jx::kTailscaleLoginUrlMaxBytes) std::abort();
    if (std::any_of(url.begin(), url.end(), [](char c) { return c <= 0x20 || c >= 0x7f; })) std::abort();
  }
  return 0;
}
