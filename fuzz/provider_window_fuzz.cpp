// Addresses a page can ask for, against the asset scheme and the navigation rule: every answer
// carries the four headers, only a GET for host "assets" can succeed, the inflater never fails
// on a packed asset, and the rule never records an origin for CrossDesk or a second one for
// Osmium.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/provider_assets.h"
#include "services/provider_window_policy.h"

namespace {

// The host a URL names: what follows the first "://" up to a path, query or fragment, without
// user information ("user@", even an empty one) and port. "x://@assets/…" names "assets".
std::string_view named_host(std::string_view uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view authority = uri.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool get = input.ConsumeBool();
  const std::string first = input.ConsumeRandomLengthString(300);
  const std::string second = input.ConsumeRemainingBytesAsString();

  const jx::ProviderAssetResponse answer = jx::serve_provider_asset(get ? "GET" : "POST", first);
  if (answer.headers.size() != 4 || answer.status == 500) std::abort();
  if (answer.status == 200 && (!get || named_host(first) != "assets")) std::abort();
  if (answer.status != 200 && !answer.body.empty()) std::abort();

  jx::ProviderNavigation crossdesk{jx::ProviderWindowId::kCrossDesk, std::nullopt};
  jx::provider_navigation_allowed(crossdesk, first);
  jx::provider_navigation_allowed(crossdesk, second);
  if (crossdesk.recorded_origin) std::abort();

  jx::ProviderNavigation osmium{jx::ProviderWindowId::kOsmium, std::nullopt};
  jx::provider_navigation_allowed(osmium, first);
  const std::optional<std::string> recorded = osmium.recorded_origin;
  jx::provider_navigation_allowed(osmium, second);
  if (recorded && osmium.recorded_origin != recorded) std::abort();
  if (osmium.recorded_origin && osmium.recorded_origin->rfind("https://", 0) != 0) std::abort();
  return 0;
}
